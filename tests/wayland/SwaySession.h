// A private headless sway session for end-to-end tests: its own runtime folder and home, XWayland started at
// once, a config of the test's choosing. sway refuses to run as root, so tests start it as an unprivileged
// user (see runAsUnprivilegedUser). Everything is ended by its own pid: sway, and what it left behind with
// the session's runtime folder in its environment.
#ifndef KORVO_TESTS_SWAYSESSION_H
#define KORVO_TESTS_SWAYSESSION_H

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class SwaySession
{
public:
    SwaySession() = default;
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Starts sway with extraConfig appended to the test's config and waits until its IPC, its Wayland socket
    // and XWayland answer. False, with the reason, when it cannot start here.
    bool start(const QString& extraConfig, QString* error);
    // Kills the compositor (SIGKILL), as a crash or the end of a login session does.
    void kill();
    qint64 pid() const { return sway.processId(); }

    // The environment sway gives its clients: a private XDG_RUNTIME_DIR and HOME, WAYLAND_DISPLAY, DISPLAY
    // (XWayland), SWAYSOCK; no QT_QPA_PLATFORM or XDG_SESSION_TYPE.
    QProcessEnvironment environment() const { return clientEnvironment; }

    // Runs swaymsg with args; true when it succeeded.
    bool message(const QStringList& args, QByteArray* output = nullptr) const;
    // The first view of the tree for which the criteria (app_id, or window_properties.class) match, or an
    // empty object.
    QJsonObject findView(const QString& appId, const QString& windowClass) const;
    // Waits until such a view is mapped.
    bool waitForView(const QString& appId, const QString& windowClass, int timeoutMs) const;
    // Whether any view of the process is mapped.
    bool hasViewOf(qint64 pid) const;
    // The titles of the mapped views of the process.
    QStringList viewNamesOf(qint64 pid) const;
    // The process id of the focused view; 0 when none.
    qint64 focusedPid() const;

private:
    QTemporaryDir runtime;
    QTemporaryDir home;
    QProcess sway;
    QProcessEnvironment clientEnvironment;
};

// When the test runs as root: copies this test program and the named build outputs (with their own file
// names) into a folder any user can read, then runs the copy as nobody with KORVO_TEST_TOOLS_DIR naming it,
// and returns true with *exitCode set to its exit code. False (nothing run) when not root or setpriv is
// missing.
bool runAsUnprivilegedUser(int argc, char** argv, const QStringList& files, int* exitCode);

#endif
