// A private headless GNOME Shell for end-to-end tests: its own session bus (and an empty system bus where
// logind would be asked), runtime folder and home, the extensions of the test's choosing enabled before it
// starts (from the source tree, as the system's would be, so the shell never looks for updates of them).
// Everything is ended by its pid: the shell, the buses, and what the buses started for it.
#ifndef KORVO_TESTS_GNOMESHELLSESSION_H
#define KORVO_TESTS_GNOMESHELLSESSION_H

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class GnomeShellSession
{
public:
    GnomeShellSession() = default;
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    // Starts the shell with the extensions enabled (uuids; the test's own is always added) and waits until it
    // can be driven: unsafe mode on, the overview left. False, with the reason, when it cannot start here.
    bool start(const QStringList& extensions, QString* error);
    // Ends the shell by its pid and starts it again on the same buses, folders and extensions (its clients go
    // with it); false, with the reason, when it does not come up again.
    bool restart(QString* error);
    // Milliseconds from the shell's (latest) start until it could be driven.
    qint64 startMs() const { return started; }

    // What a client of the session gets: WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, a private
    // XDG_RUNTIME_DIR and HOME; no DISPLAY (the shell runs without X).
    QProcessEnvironment environment() const { return clientEnvironment; }
    // The test's own connection to the session bus.
    QDBusConnection bus() const;

    // Runs JavaScript in the shell; true with its result when it succeeded.
    bool eval(const QString& script, QString* result = nullptr) const;
    // Waits until a window of the process is mapped.
    bool waitForWindowOf(qint64 pid, int timeoutMs) const;
    // Gives the window of the process the focus, and waits until it has it.
    bool activate(qint64 pid, int timeoutMs) const;
    // The process of the focused window; 0 when none.
    qint64 focusedPid() const;
    // Runs gnome-extensions (enable, disable...) in the session; true when it succeeded.
    bool extensionsTool(const QStringList& args) const;

private:
    // Starts gnome-shell on the session set up and waits until it can be driven.
    bool startShell(QString* error);
    bool startBus(QProcess* daemon, const QString& socket, QString* address);

    QTemporaryDir runtime;
    QTemporaryDir home;
    QProcess sessionBus, systemBus, shell;
    QProcessEnvironment clientEnvironment;
    QString connectionName;
    qint64 started = 0;
};

#endif
