/*
 * Runs child processes for tests and reads their output. ProgramRun appends whatever the child has
 * written to one growing log, and its searches, counts and exit check all read the process through
 * that log. PrivateSessionBus starts a dbus-daemon, takes the bus address from its output and
 * opens named connections to it, so start() has to succeed before a connection is asked for. Both
 * end their child through endProcess().
 */
#include "ProgramRun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

void endProcess(QProcess& process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QProcessEnvironment headlessEnvironment(QProcessEnvironment env, const QString& runtimeDir)
{
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

// Scans the numeric entries of /proc and compares whole arguments, which cmdline separates with
// NUL bytes: "/tmp/a" does not match a process started with "/tmp/ab".
bool processRunsWithArgument(const QString& arg)
{
    const QByteArray wanted = QFile::encodeName(arg);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process can end between the listing and this open; the open then fails and the entry
        // is passed over.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(wanted))
            return true;
    }
    return false;
}

ProgramRun::~ProgramRun()
{
    endProcess(process, 5000);
}

QString ProgramRun::programPath()
{
    const QString built = QStringLiteral(KORVO_TUIO_PATH);
    const QString copies = qEnvironmentVariable("KORVO_TEST_TOOLS_DIR");
    // Keeps the last slash and the file name of the built path: "/build/bin/tool" with copies
    // "/opt/t" gives "/opt/t/tool".
    return copies.isEmpty() ? built : copies + built.mid(built.lastIndexOf(QLatin1Char('/')));
}

void ProgramRun::start(QProcessEnvironment env, const QStringList& args)
{
    const QString program = programPath();
    if (qEnvironmentVariableIsSet("KORVO_TEST_TOOLS_DIR"))
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), program.left(program.lastIndexOf(QLatin1Char('/'))));
    process.setProcessEnvironment(env);
    // One channel for both streams, so that readAll() collects stderr along with stdout into the
    // log.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
}

// Searches the whole log on every pass, so text logged before the call can match too. A timeout of
// 0 still makes one search.
QRegularExpressionMatch ProgramRun::match(const QString& pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QRegularExpressionMatch found = re.match(text());
        // The log is read before the state is tested, so the last output of a program that has
        // ended is still searched.
        if (found.hasMatch() || deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return found;
        // Short slices, so the deadline is checked again at least about every 100 ms while the
        // program is silent.
        process.waitForReadyRead(100);
    }
}

int ProgramRun::count(const QString& pattern)
{
    // Qt counts overlapping matches: "ana" occurs twice in "banana".
    return static_cast<int>(text().count(QRegularExpression(pattern)));
}

int ProgramRun::waitForExit(int timeoutMs)
{
    process.waitForFinished(timeoutMs);
    log += process.readAll();
    // The state decides, not the result of waitForFinished(), which is also false when the process
    // had already ended.
    if (process.state() != QProcess::NotRunning)
        return -1;
    // After a crash exitCode() holds the signal number, so SIGKILL (9) gives 137.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128 + process.exitCode();
}

QString ProgramRun::text()
{
    log += process.readAll();
    // Decodes from the stored bytes each time, so a UTF-8 character split between two reads comes
    // out whole.
    return QString::fromUtf8(log);
}

PrivateSessionBus::~PrivateSessionBus()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("test-bus"));
    for (const QString& name : names)
        QDBusConnection::disconnectFromBus(name);
    endProcess(daemon);
}

QDBusConnection PrivateSessionBus::connect(const QString& name)
{
    // Qt keeps connections by name for the whole process: the bus's address makes the name this bus's own.
    names << address + QLatin1Char('/') + name;
    return QDBusConnection::connectToBus(address, names.last());
}

// SIGKILL without a grace period. The connections stay registered under their names until the
// destructor drops them.
void PrivateSessionBus::kill()
{
    daemon.kill();
    daemon.waitForFinished(5000);
}

bool PrivateSessionBus::start(QString* error)
{
    if (!folder.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // --nofork keeps the daemon as the direct child of this QProcess, so ending that child ends
    // the bus.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:path=") + folder.filePath(QStringLiteral("bus"))});
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // Waits for the newline because one read may bring only part of the address.
    while (!out.contains('\n') && !deadline.hasExpired() && daemon.state() != QProcess::NotRunning) {
        daemon.waitForReadyRead(200);
        out += daemon.readAllStandardOutput();
    }
    address = QString::fromUtf8(out.trimmed());
    if (address.isEmpty()) {
        *error = QStringLiteral("dbus-daemon gave no address: ") +
                 QString::fromLocal8Bit(daemon.readAllStandardError());
        return false;
    }
    return true;
}

QDBusConnection PrivateSessionBus::connection() const
{
    // Qt returns the existing connection when the name is already in use, so repeated calls share
    // one.
    return QDBusConnection::connectToBus(address, QStringLiteral("test-bus"));
}
