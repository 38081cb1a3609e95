/*
 * Runs a headless sway with XWayland in temporary folders of its own and answers questions about
 * its windows. start() launches sway, waits for its sockets, has sway run a small command to learn
 * the X display, and gathers all this in clientEnvironment. message() runs swaymsg in that
 * environment, so it and the view queries built on it need a start() that succeeded. Each query
 * fetches the window tree anew and searches it with findNode. Since sway refuses root, a separate
 * function can run the whole test program again as another user.
 */
#include "SwaySession.h"

#include "ProgramRun.h" // endProcess

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Searches depth first: the node itself, then its tiled children, then its floating ones, and
// returns the first match. An empty object means that nothing matched. A match function that keeps
// returning false is led through the whole tree.
QJsonObject findNode(const QJsonObject& node, const std::function<bool(const QJsonObject&)>& match)
{
    if (match(node))
        return node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue& child : node.value(QLatin1String(key)).toArray()) {
            const QJsonObject found = findNode(child.toObject(), match);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

} // namespace

SwaySession::~SwaySession()
{
    // Sway has to be gone before the search below, or it could start new helpers behind the loop's
    // back.
    endProcess(sway);
    // wlroots starts XWayland through a forked helper of sway that waits for it, and starts it again when it
    // goes while sway shuts down: those outlive sway. They carry the session's runtime folder.
    const QByteArray marker = "XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&isPid));
        if (!isPid || pid == ::getpid())
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        // The entries in environ are separated by zero bytes, and the marker must equal a whole
        // entry, so a folder whose path merely begins the same does not match. Processes whose
        // environ cannot be opened are passed over.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            ::kill(pid, SIGKILL);
    }
}

// Each return of false sets *error first, so error must not be null. True means that both sockets
// and the X display are known.
bool SwaySession::start(const QString& extraConfig, QString* error)
{
    if (QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("swaymsg")).isEmpty()) {
        *error = QStringLiteral("sway is not installed");
        return false;
    }
    if (::geteuid() == 0) {
        *error = QStringLiteral("sway refuses to run as root, and no unprivileged user could be used");
        return false;
    }
    if (!runtime.isValid() || !home.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    const QString config = home.filePath(QStringLiteral("sway.config"));
    // "force" makes sway start XWayland at once, where it would otherwise wait for the first X
    // client. The caller's lines follow on lines of their own.
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArrayLiteral("xwayland force\n") + extraConfig.toUtf8() + '\n') < 0) {
        *error = QStringLiteral("cannot write the sway config");
        return false;
    }
    // Writes out what QFile still buffers, so that sway reads a complete config.
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These would point sway or its clients at the desktop session the tests were started from.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                             "I3SOCK", "HYPRLAND_INSTANCE_SIGNATURE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), home.path());
    // The headless backend needs no screen, the missing input devices are accepted, and pixman
    // draws in software, so no graphics card is needed.
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    sway.setProcessEnvironment(env);
    // With standard error merged in, the readAll calls in the failures below include sway's own
    // complaints.
    sway.setProcessChannelMode(QProcess::MergedChannels);
    sway.start(QStringLiteral("sway"), {QStringLiteral("-c"), config});
    if (!sway.waitForStarted(10000)) {
        *error = QStringLiteral("sway did not start");
        return false;
    }

    // Its IPC socket and Wayland socket appear in the runtime folder.
    QString swaySocket, waylandDisplay;
    // One limit of 20 seconds for the sockets and the X display together; time spent on the first
    // is missing for the second.
    const QDeadlineTimer deadline(20000);
    while (swaySocket.isEmpty() || waylandDisplay.isEmpty()) {
        const QDir dir(runtime.path());
        // Sockets are not regular files, so QDir lists them only with the System filter.
        const QStringList ipc = dir.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        const QStringList wayland = dir.entryList({QStringLiteral("wayland-*")}, QDir::System);
        swaySocket = ipc.isEmpty() ? QString() : dir.filePath(ipc.first());
        for (const QString& name : wayland)
            if (!name.endsWith(QLatin1String(".lock")))
                waylandDisplay = name;
        if (sway.state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("sway did not come up: ") + QString::fromLocal8Bit(sway.readAll());
            return false;
        }
        QThread::msleep(20);
    }
    // These settings were for sway alone; clients get the same environment with the sockets added.
    env.remove(QStringLiteral("WLR_BACKENDS"));
    env.remove(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"));
    env.remove(QStringLiteral("WLR_RENDERER"));
    env.insert(QStringLiteral("SWAYSOCK"), swaySocket);
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);
    clientEnvironment = env;

    // XWayland's display, as sway hands it to the programs it starts.
    const QString envFile = home.filePath(QStringLiteral("client.env"));
    // Goes round until a dump contains a display, since sway may run the first command before it
    // has one to hand out.
    while (!clientEnvironment.contains(QStringLiteral("DISPLAY"))) {
        // The dump is written under another name and then renamed, so the file never shows up half
        // written.
        message({QStringLiteral("exec"), QStringLiteral("env > '%1.new' && mv '%1.new' '%1'").arg(envFile)});
        // Each try gets 2 seconds for its file; after that the command is sent again, until the
        // common deadline ends it.
        const QDeadlineTimer written(2000);
        while (!QFile::exists(envFile) && !written.hasExpired())
            QThread::msleep(20);
        QFile dumped(envFile);
        if (dumped.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : dumped.readAll().split('\n'))
                if (line.startsWith("DISPLAY=") && line.size() > 8)
                    clientEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(line.mid(8)));
            dumped.remove();
        }
        if (sway.state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("XWayland did not come up: ") + QString::fromLocal8Bit(sway.readAll());
            return false;
        }
    }
    return true;
}

// Ends sway with SIGKILL, so it gets no chance to shut down in order, and waits for up to 10
// seconds until it is gone. Does nothing if sway is not running.
void SwaySession::kill()
{
    if (sway.state() == QProcess::NotRunning)
        return;
    sway.kill();
    sway.waitForFinished(10000);
}

// Runs swaymsg to its end and returns true only for a normal exit with code 0. On a timeout or a
// failed start, output stays untouched; it is filled, however, when swaymsg ends with an error
// code.
bool SwaySession::message(const QStringList& args, QByteArray* output) const
{
    QProcess swaymsg;
    swaymsg.setProcessEnvironment(clientEnvironment);
    swaymsg.start(QStringLiteral("swaymsg"), args);
    if (!swaymsg.waitForFinished(15000)) {
        swaymsg.kill();
        swaymsg.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = swaymsg.readAllStandardOutput();
    return swaymsg.exitStatus() == QProcess::NormalExit && swaymsg.exitCode() == 0;
}

// A given appId decides alone; windowClass counts only when appId is empty. Wayland windows have
// an app_id, while X11 windows carry their class in window_properties. The result is empty both
// when no view matches and when swaymsg fails.
QJsonObject SwaySession::findView(const QString& appId, const QString& windowClass) const
{
    QByteArray out;
    if (!message({QStringLiteral("-t"), QStringLiteral("get_tree")}, &out))
        return {};
    return findNode(QJsonDocument::fromJson(out).object(), [&](const QJsonObject& node) {
        if (!appId.isEmpty())
            return node.value(QStringLiteral("app_id")).toString() == appId;
        return node.value(QStringLiteral("window_properties"))
                   .toObject()
                   .value(QStringLiteral("class"))
                   .toString() == windowClass;
    });
}

// Asks at least once, even with a timeout of 0. The deadline is looked at only between queries, so
// a slow swaymsg can make the wait longer than timeoutMs.
bool SwaySession::waitForView(const QString& appId, const QString& windowClass, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    while (findView(appId, windowClass).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

bool SwaySession::hasViewOf(qint64 pid) const
{
    QByteArray out;
    if (!message({QStringLiteral("-t"), QStringLiteral("get_tree")}, &out))
        return false;
    return !findNode(QJsonDocument::fromJson(out).object(), [pid](const QJsonObject& node) {
                // Nodes without a pid, such as workspaces, read as 0 here, so pid has to be that
                // of a real process.
                return static_cast<qint64>(node.value(QStringLiteral("pid")).toDouble(0)) == pid;
            }).isEmpty();
}

// Uses the search only to walk the tree and collects the names on the way, in tree order. An empty
// list can also mean that swaymsg failed.
QStringList SwaySession::viewNamesOf(qint64 pid) const
{
    QByteArray out;
    if (!message({QStringLiteral("-t"), QStringLiteral("get_tree")}, &out))
        return {};
    QStringList names;
    findNode(QJsonDocument::fromJson(out).object(), [pid, &names](const QJsonObject& node) {
        if (static_cast<qint64>(node.value(QStringLiteral("pid")).toDouble(0)) == pid)
            names << node.value(QStringLiteral("name")).toString();
        return false; // every node is visited
    });
    return names;
}

// Returns 0 when swaymsg fails and when the focused node has no pid, as with an empty workspace.
qint64 SwaySession::focusedPid() const
{
    QByteArray out;
    if (!message({QStringLiteral("-t"), QStringLiteral("get_tree")}, &out))
        return 0;
    const QJsonObject focused = findNode(QJsonDocument::fromJson(out).object(), [](const QJsonObject& node) {
        return node.value(QStringLiteral("focused")).toBool();
    });
    return static_cast<qint64>(focused.value(QStringLiteral("pid")).toDouble(0));
}

// False means that no result was obtained, and *exitCode is then left alone. True means that the
// program ran again and *exitCode holds its result.
bool runAsUnprivilegedUser(int argc, char** argv, const QStringList& files, int* exitCode)
{
    const char* setpriv = "/usr/bin/setpriv";
    if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0)
        return false;
    // The other user may have no access to the folders the programs lie in, so they are copied to
    // one opened with 0755; QTemporaryDir makes it for its owner only. It is removed on return,
    // which is after the child has ended.
    QTemporaryDir copies;
    if (!copies.isValid() || ::chmod(QFile::encodeName(copies.path()).constData(), 0755) != 0)
        return false;
    QStringList all = files;
    all.prepend(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    for (const QString& path : all) {
        // All copies land in one folder under their bare file names. QFile::copy does not
        // overwrite, so two files with the same name make this return false.
        const QString copy = copies.filePath(QFileInfo(path).fileName());
        if (!QFile::copy(path, copy) || ::chmod(QFile::encodeName(copy).constData(), 0755) != 0)
            return false;
    }
    const QByteArray self = QFile::encodeName(copies.filePath(QFileInfo(all.first()).fileName()));
    // The "--" ends setpriv's own options, so the arguments added below reach the test program
    // unchanged.
    std::vector<QByteArray> args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", self};
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The pointers lead into the buffers of args, so args must not change from here on. execv
    // needs the null pointer as the end of the list.
    std::vector<char*> pointers;
    for (QByteArray& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Set before the fork so that the child inherits it, and removed again in the parent
    // afterwards.
    qputenv("KORVO_TEST_TOOLS_DIR", QFile::encodeName(copies.path()));
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(setpriv, pointers.data());
        ::_exit(127);
    }
    qunsetenv("KORVO_TEST_TOOLS_DIR");
    int status = 0;
    // A child killed by a signal is reported as the shell does it, with 128 added: signal 11 gives
    // 139.
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}
