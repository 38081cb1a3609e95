#include "SettingsWatcher.h"

#include <QDebug>
#include <QFileInfo>

#include <utility>

namespace {

constexpr int settleMs = 100;
constexpr int pollMs = 2000;

} // namespace

SettingsWatcher::SettingsWatcher(std::function<QStringList()> followSettings, QObject* parent)
    : QObject(parent), follow(std::move(followSettings))
{
    settle.setSingleShot(true);
    settle.setInterval(settleMs);
    poll.setInterval(pollMs);
    connect(&settle, &QTimer::timeout, this, &SettingsWatcher::check);
    connect(&poll, &QTimer::timeout, this, &SettingsWatcher::check);
    const auto changed = [this] {
        rewatch();
        settle.start();
    };
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, changed);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, changed);
}

void SettingsWatcher::watch(const QString& settingsFile)
{
    if (settingsFile == file)
        return;
    // Another file (the driver answered from another home): the old watches end.
    if (!watcher.files().isEmpty())
        watcher.removePaths(watcher.files());
    if (!watcher.directories().isEmpty())
        watcher.removePaths(watcher.directories());
    poll.stop();
    file = settingsFile;
    if (file.isEmpty())
        return;
    const QString folder = QFileInfo(file).absolutePath();
    if (!watcher.addPath(folder)) {
        qDebug() << "Cannot watch" << folder << "for settings changes; checking every" << pollMs << "ms";
        poll.start();
    }
    rewatch();
    // A change made before the watch began is not lost.
    settle.start();
}

// A watch follows a file, not its name: after a rename over it the new file has to be watched afresh.
void SettingsWatcher::rewatch()
{
    if (file.isEmpty())
        return;
    if (watcher.files().contains(file))
        watcher.removePath(file);
    if (QFileInfo::exists(file))
        watcher.addPath(file);
}

void SettingsWatcher::check()
{
    const QStringList changed = follow();
    if (!changed.isEmpty())
        emit applied(changed);
}
