// The program under test started as a user would, its log (stdout and stderr together) collected as it
// runs, and ended by its pid; and a session bus of the test's own. Shared by every suite that runs
// korvo-tuio as a whole program. Link the CMake target `program_test_support`.
#ifndef KORVO_TESTS_PROGRAMRUN_H
#define KORVO_TESTS_PROGRAMRUN_H

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpressionMatch>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Ends a child politely (SIGTERM), then by force (SIGKILL) after graceMs.
void endProcess(QProcess& process, int graceMs = 3000);

// env for a program without a display: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM, and runtimeDir as
// its XDG_RUNTIME_DIR.
QProcessEnvironment headlessEnvironment(QProcessEnvironment env, const QString& runtimeDir);

// Whether a process runs with arg among its arguments (e.g. a detached helper that was handed a path).
bool processRunsWithArgument(const QString& arg);

class ProgramRun
{
public:
    ProgramRun() = default;
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    // Ends the program if it still runs (endProcess).
    ~ProgramRun();

    // The built korvo-tuio, or its copy in KORVO_TEST_TOOLS_DIR when that is set (tests that run as another
    // user); the copy finds the driver library beside it.
    static QString programPath();

    void start(QProcessEnvironment env, const QStringList& args);

    // The first match of pattern in the log within timeoutMs; no match once the program has ended without
    // one.
    QRegularExpressionMatch match(const QString& pattern, int timeoutMs);
    bool waitForLog(const QString& pattern, int timeoutMs) { return match(pattern, timeoutMs).hasMatch(); }
    // How often pattern occurs in the log so far.
    int count(const QString& pattern);
    // After the program ended within timeoutMs: its exit code, or 128 + the signal that killed it. -1 while
    // it still runs.
    int waitForExit(int timeoutMs);

    qint64 pid() const { return process.processId(); }
    // Everything the program has logged so far.
    QString text();

    QProcess process;

private:
    QByteArray log;
};

// A session bus of the test's own (dbus-daemon on a socket in a private folder), ended by its pid.
class PrivateSessionBus
{
public:
    ~PrivateSessionBus();
    // Starts the daemon and waits for its address; false with the reason in *error.
    bool start(QString* error);
    // A connection of this process to the bus (one name per process, dropped with the bus).
    QDBusConnection connection() const;
    // A further connection of its own under name, for tests that play several peers; dropped with the bus.
    QDBusConnection connect(const QString& name);
    // Ends the daemon, as the end of a login session does.
    void kill();

    QTemporaryDir folder;
    QProcess daemon;
    QString address;

private:
    QStringList names;
};

#endif
