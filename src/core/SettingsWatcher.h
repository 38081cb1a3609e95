// Watches the settings file for changes made by anyone (the dialog, the helper, a script, an editor that
// rewrites the file in place or renames a new one over it) and has them applied.
#ifndef KORVO_SETTINGSWATCHER_H
#define KORVO_SETTINGSWATCHER_H

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class SettingsWatcher : public QObject
{
    Q_OBJECT
public:
    // follow applies the current settings when they changed and returns the changed keys.
    explicit SettingsWatcher(std::function<QStringList()> follow, QObject* parent = nullptr);

    // Starts watching file and its folder (a file replaced by a rename is a new file: the folder tells),
    // instead of the file watched so far; the same file again changes nothing.
    void watch(const QString& file);

signals:
    // After follow applied a change.
    void applied(const QStringList& changed);

private:
    void rewatch();
    void check();

    std::function<QStringList()> follow;
    QFileSystemWatcher watcher;
    QTimer settle; // one check after a burst of changes (a writer's temporary file, its rename)
    QTimer poll;   // where the system cannot watch the file
    QString file;
};

#endif
