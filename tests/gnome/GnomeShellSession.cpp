/*
 * Runs a headless gnome-shell on private buses and temporary folders, and drives it with
 * JavaScript sent to its Eval method over D-Bus. start() builds one environment step by step, and
 * each process takes it as it stands when launched, so the buses come before gsettings and
 * gsettings before the shell. Window and focus queries go through eval(), which needs the session
 * bus up and the test's own extension loaded. The waits poll against deadlines, and the destructor
 * ends whatever was started, even after a start() that failed halfway.
 */
#include "GnomeShellSession.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// start() appends this to the caller's list. Without it Eval would stay refused and startShell()
// would poll until its deadline.
const QString testExtension = QStringLiteral("korvo-tuio-test@korvo-tuio.org");

// Asks politely first, then kills, so it can block for up to about ten seconds. A process that was
// never started, such as the system bus where none is needed, returns at once.
void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

// The shell goes before the buses because it is their client. The name is still empty if the
// session bus never came up, and then there is no connection to drop.
GnomeShellSession::~GnomeShellSession()
{
    if (!connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName);
    endProcess(shell);
    endProcess(sessionBus);
    endProcess(systemBus);
    // What the buses started for the shell (dconf, the accessibility bus, the shell's helper services)
    // carries the session's runtime folder; most of it ends with its bus.
    const QByteArray marker = "XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&isPid));
        if (!isPid || pid == ::getpid())
            continue;
        // Entries in environ are separated by NUL, so the split allows a whole-entry match: a
        // folder whose path merely begins the same does not count. Processes whose environ cannot
        // be opened are passed over.
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            ::kill(pid, SIGKILL);
    }
}

// The daemon prints its address as one line on standard output, which is read here until the
// newline. With --nofork it stays the direct child of the QProcess, so endProcess() reaches it.
bool GnomeShellSession::startBus(QProcess* daemon, const QString& socket, QString* address)
{
    daemon->setProcessEnvironment(clientEnvironment);
    daemon->setStandardErrorFile(QProcess::nullDevice());
    daemon->start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:path=") + socket});
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // Ends on a full line, after 20 seconds, or as soon as the daemon has exited. The short waits
    // let the other two conditions be looked at again.
    while (!out.contains('\n') && !deadline.hasExpired() && daemon->state() != QProcess::NotRunning) {
        daemon->waitForReadyRead(200);
        out += daemon->readAllStandardOutput();
    }
    *address = QString::fromUtf8(out.trimmed());
    return !address->isEmpty();
}

bool GnomeShellSession::start(const QStringList& extensions, QString* error)
{
    for (const char* tool : {"gnome-shell", "dbus-daemon", "gsettings"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            *error = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
            return false;
        }
    }
    if (!runtime.isValid() || !home.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    QElapsedTimer clock;
    clock.start();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Left in place, these would point the session's processes at the desktop or bus the test was
    // launched from.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "QT_QPA_PLATFORM",
          "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), home.path());
    // The extensions as the system's: the shell asks the extension site about updates of users' ones only.
    env.insert(QStringLiteral("XDG_DATA_DIRS"),
               QStringLiteral(GNOME_TEST_DATA_DIR ":" KORVO_DATA_DIR ":/usr/local/share:/usr/share"));
    // Set before the first startBus(), which hands it to the daemon. Services the bus launches
    // inherit the runtime folder from it, and the destructor finds them by that.
    clientEnvironment = env;

    QString address;
    // Where logind would be asked (systemd's seat folder exists), the shell stops without a system bus.
    if (QFileInfo::exists(QStringLiteral("/run/systemd/seats"))) {
        if (!startBus(&systemBus, runtime.filePath(QStringLiteral("system-bus")), &address)) {
            *error = QStringLiteral("the private system bus did not start");
            return false;
        }
        clientEnvironment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    }
    if (!startBus(&sessionBus, runtime.filePath(QStringLiteral("bus")), &address)) {
        *error = QStringLiteral("the session bus did not start");
        return false;
    }
    clientEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // The object's address keeps the names of sessions alive at the same time apart.
    connectionName = QStringLiteral("gnome-test-%1").arg(reinterpret_cast<quintptr>(this));

    // A running Wayland shell loads no newly enabled extension: they are named before it starts.
    QStringList quoted;
    // gsettings takes the list as GVariant text: for "a@b" the argument becomes
    // ['a@b','korvo-tuio-test@korvo-tuio.org'].
    for (const QString& uuid : extensions + QStringList{testExtension})
        quoted << QLatin1Char('\'') + uuid + QLatin1Char('\'');
    QProcess gsettings;
    gsettings.setProcessEnvironment(clientEnvironment);
    gsettings.start(QStringLiteral("gsettings"),
                    {QStringLiteral("set"), QStringLiteral("org.gnome.shell"),
                     QStringLiteral("enabled-extensions"),
                     QLatin1Char('[') + quoted.join(QLatin1Char(',')) + QLatin1Char(']')});
    if (!gsettings.waitForFinished(20000) || gsettings.exitCode() != 0) {
        *error =
            QStringLiteral("gsettings failed: ") + QString::fromLocal8Bit(gsettings.readAllStandardError());
        return false;
    }

    if (!startShell(error))
        return false;
    // Here the time includes starting the buses and running gsettings; after restart() it covers
    // the new shell alone.
    started = clock.elapsed();
    return true;
}

bool GnomeShellSession::restart(QString* error)
{
    endProcess(shell);
    QElapsedTimer clock;
    clock.start();
    if (!startShell(error))
        return false;
    started = clock.elapsed();
    return true;
}

bool GnomeShellSession::startShell(QString* error)
{
    const QString display = QStringLiteral("wayland-korvo-test");
    // Not a client of the shell it replaces.
    QProcessEnvironment env = clientEnvironment;
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    shell.setProcessEnvironment(env);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of the shell before a restart() in the same log.
    shell.setStandardOutputFile(home.filePath(QStringLiteral("shell.log")), QIODevice::Append);
    shell.start(QStringLiteral("gnome-shell"),
                {QStringLiteral("--wayland"), QStringLiteral("--headless"), QStringLiteral("--no-x11"),
                 QStringLiteral("--virtual-monitor"), QStringLiteral("1280x800"),
                 QStringLiteral("--wayland-display"), display});
    if (!shell.waitForStarted(10000)) {
        *error = QStringLiteral("gnome-shell did not start");
        return false;
    }
    clientEnvironment.insert(QStringLiteral("WAYLAND_DISPLAY"), display);

    // Extensions are enabled once the shell has started up; the test's own turns unsafe mode on. The shell
    // starts in the overview, where new windows get no focus.
    const QDeadlineTimer deadline(90000);
    QString visible;
    // eval() fails until the extension has enabled it, which counts as not ready yet. Each pass
    // hides the overview again, and the loop ends only when it is neither visible nor still
    // animating.
    while (!eval(QStringLiteral(
                     "Main.overview.hide(); Main.overview.visible || Main.overview.animationInProgress"),
                 &visible) ||
           visible != QLatin1String("false")) {
        if (shell.state() == QProcess::NotRunning || deadline.hasExpired()) {
            QFile log(home.filePath(QStringLiteral("shell.log")));
            log.open(QIODevice::ReadOnly);
            *error = QStringLiteral("gnome-shell did not come up: ") +
                     QString::fromLocal8Bit(log.readAll().right(3000));
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

// Qt keeps connections by name, so repeated calls share one connection instead of opening more.
QDBusConnection GnomeShellSession::bus() const
{
    return QDBusConnection::connectToBus(clientEnvironment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")),
                                         connectionName);
}

// Eval replies with a success flag and the result as JSON text, so a boolean arrives as "true" and
// a number as "1234". A D-Bus error, a timeout or a script that throws gives false and leaves the
// result untouched.
bool GnomeShellSession::eval(const QString& script, QString* result) const
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                       QStringLiteral("org.gnome.Shell"), QStringLiteral("Eval"));
    call << script;
    const QDBusMessage reply = bus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2 ||
        !reply.arguments().at(0).toBool())
        return false;
    if (result)
        *result = reply.arguments().at(1).toString();
    return true;
}

bool GnomeShellSession::waitForWindowOf(qint64 pid, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QString found;
    while (
        !eval(QStringLiteral("global.get_window_actors().some(a => a.meta_window.get_pid() == %1)").arg(pid),
              &found) ||
        found != QLatin1String("true")) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

// With no window of that process the script throws and this fails at once, so wait for the window
// first. Focus arrives later than the request, hence the polling.
bool GnomeShellSession::activate(qint64 pid, int timeoutMs) const
{
    if (!eval(QStringLiteral("global.get_window_actors().map(a => a.meta_window).find(w => w.get_pid() == %1)"
                             ".activate(global.get_current_time())")
                  .arg(pid)))
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    while (focusedPid() != pid) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A failed eval() also gives 0, which activate() takes as not focused yet.
qint64 GnomeShellSession::focusedPid() const
{
    QString pid;
    if (!eval(QStringLiteral("global.display.focus_window ? global.display.focus_window.get_pid() : 0"),
              &pid))
        return 0;
    return pid.toLongLong();
}

bool GnomeShellSession::extensionsTool(const QStringList& args) const
{
    QProcess tool;
    tool.setProcessEnvironment(clientEnvironment);
    tool.start(QStringLiteral("gnome-extensions"), args);
    if (!tool.waitForFinished(15000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return false;
    }
    // After a crash the exit code means nothing, so the exit status is checked as well.
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}
