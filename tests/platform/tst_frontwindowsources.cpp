// The front window's sources that need no compositor of their own: sway's and Hyprland's IPC against stand-in
// sockets that answer as those compositors do, and the desktop files that name an app_id's command. (The
// foreign-toplevel protocol and the real compositors run in the Wayland and KWin end-to-end tests; the KWin
// script against a stand-in KWin in tst_kwinscriptsource.)
#include "ProcessQueries.h"
#include "linux/FrontWindowSource.h"
#include "HangingSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A unix socket that answers each connection with reply(request) and closes it; Hyprland's way, and with
// the framing added, sway's.
class StandInSocket
{
public:
    // Binds, listens and then starts the serving thread. If the socket cannot be bound, for
    // instance because a file is already at path, no thread starts and ok() returns false. reply
    // is called on the serving thread, so what it uses must last until the destructor has joined
    // that thread.
    StandInSocket(const QString& path, std::function<QByteArray(const QByteArray&)> reply)
        : reply(std::move(reply))
    {
        // Hyprland's socket lies in subfolders that do not exist yet.
        QDir().mkpath(QFileInfo(path).path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            return;
        listening = true;
        thread = std::thread([this] { serve(); });
    }
    // The order matters: shutdown() wakes the thread from its blocking accept(), join() waits for
    // it to leave serve(), and the descriptor is closed once nobody uses it. The socket's file
    // stays behind, which is why the tests remove it before they bind the same path again.
    ~StandInSocket()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(fd);
    }
    bool ok() const { return listening; }
    int requests() const { return served.load(); }
    // Returns a copy made under the lock, as the serving thread may be storing the next request.
    QByteArray lastRequest() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

private:
    // Takes one client at a time, with one request and one answer per connection, until accept()
    // fails, as it does after the destructor's shutdown().
    void serve()
    {
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[4096];
            // One read is enough for the short requests expected here: sway's header and
            // Hyprland's "j/activewindow" are 14 bytes each. An error or a closed connection
            // becomes an empty request.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            const QByteArray request(buffer, n > 0 ? static_cast<int>(n) : 0);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                last = request;
            }
            const QByteArray answer = reply(request);
            ++served; // before the answer: the client may check the count as soon as it has it
            // MSG_NOSIGNAL turns a vanished client into an error code; without it SIGPIPE would
            // end the test program.
            if (::send(client, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL) < 0) {
                // the client went away: nothing to tell it
            }
            ::close(client);
        }
    }

    std::function<QByteArray(const QByteArray&)> reply;
    int fd = -1;
    bool listening = false;
    std::atomic<int> served{0};
    // Guards last. It is mutable so that the const lastRequest() can lock it.
    mutable std::mutex mutex;
    QByteArray last;
    std::thread thread;
};

// Wraps tree in sway's framing: 6 bytes "i3-ipc", then the payload length and the message type as
// 32-bit numbers in native byte order. A tree of 300 bytes gives an answer of 314. Any other
// request gets an empty answer, so the client just sees the connection close.
QByteArray swayReply(const QByteArray& request, const QByteArray& tree)
{
    // Only GET_TREE (4) is asked.
    std::uint32_t type = 0;
    // 14 bytes is the whole header; the type starts at 6 + 4 = 10.
    if (request.size() < 14 || !request.startsWith("i3-ipc"))
        return {};
    std::memcpy(&type, request.constData() + 10, sizeof type);
    if (type != 4)
        return {};
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(tree.size()), 4};
    return QByteArray("i3-ipc") + QByteArray(reinterpret_cast<const char*>(header), sizeof header) + tree;
}

// Takes the name from the /proc link instead of argv[0], so it is the name of the file that is
// really running.
QString ownFileName()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
}

QStringList frontNames()
{
    QStringList names;
    for (const std::string& name : frontApplicationNames())
        names << QString::fromStdString(name);
    return names;
}

// Makes each test start with no source reachable, whatever desktop it is run from. A test then
// sets the variable of the source it is about.
void clearSessionEnvironment()
{
    // No session bus either: KWin would answer there.
    for (const char* name :
         {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        qunsetenv(name);
}

} // namespace

class TestFrontWindowSources : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row. The runtime folder is the test's own, so sockets of a real
    // session are not found there.
    void init()
    {
        clearSessionEnvironment();
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }

    // sway names the focused node's process; a focused workspace has none.
    void swayIpc_data()
    {
        QTest::addColumn<QByteArray>("tree");
        QTest::addColumn<QStringList>("expected");
        // The trees carry this test's process id, so the expected name is that of its own file.
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        // The window with process id 1 is not focused; naming it would show that the focus was
        // ignored.
        QTest::newRow("focused native window") << QByteArray(R"({"focused":false,"nodes":[{"focused":false,
            "nodes":[{"focused":false,"pid":1,"app_id":"other"},{"focused":true,"pid":)" +
                                                             pid + R"(,"app_id":"foot"}]}]})")
                                               << QStringList{ownFileName()};
        // The focused node sits in floating_nodes, not in nodes, and its app_id is null. The
        // process id alone has to be enough.
        QTest::newRow("focused floating XWayland window")
            << QByteArray(R"({"focused":false,"nodes":[{"focused":false,"nodes":[],"floating_nodes":[
            {"focused":true,"pid":)" +
                          pid + R"(,"app_id":null,"window_properties":{"class":"XTerm"}}]}]})")
            << QStringList{ownFileName()};
        QTest::newRow("focused empty workspace")
            << QByteArray(R"({"focused":false,"nodes":[{"focused":true,"type":"workspace","nodes":[]}]})")
            << QStringList();
    }
    void swayIpc()
    {
        QFETCH(QByteArray, tree);
        QFETCH(QStringList, expected);
        const QString path = runtime.filePath(QStringLiteral("sway-ipc.sock"));
        // Removes the socket file left by the row before, which would make the bind fail.
        QFile::remove(path);
        StandInSocket sway(path, [tree](const QByteArray& request) { return swayReply(request, tree); });
        QVERIFY(sway.ok());
        qputenv("SWAYSOCK", path.toLocal8Bit());
        QCOMPARE(frontNames(), expected);
        // A look-up must cost a single request.
        QCOMPARE(sway.requests(), 1);
        QCOMPARE(frontWindowSourceText(), std::string("sway IPC"));
    }

    // Hyprland names the active window's process (in the runtime folder, where newer releases keep the
    // socket).
    void hyprlandIpc_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("active window")
            << QByteArray(R"({"address":"0x1","class":"foot","pid":)" +
                          QByteArray::number(QCoreApplication::applicationPid()) + "}")
            << QStringList{ownFileName()};
        // An object without a process id is a valid answer and must give an empty list.
        QTest::newRow("no active window") << QByteArray("{}") << QStringList();
    }
    void hyprlandIpc()
    {
        QFETCH(QByteArray, window);
        QFETCH(QStringList, expected);
        // The folder below hypr is named after the instance signature, which is set to the same
        // "abc_123" below.
        const QString path = runtime.filePath(QStringLiteral("hypr/abc_123/.socket.sock"));
        QFile::remove(path);
        StandInSocket hyprland(path, [window](const QByteArray&) { return window; });
        QVERIFY(hyprland.ok());
        qputenv("HYPRLAND_INSTANCE_SIGNATURE", "abc_123");
        QCOMPARE(frontNames(), expected);
        QCOMPARE(hyprland.lastRequest(), QByteArray("j/activewindow"));
        QCOMPARE(frontWindowSourceText(), std::string("Hyprland IPC"));
    }

    // A compositor or X server that hangs: the front window is asked again and again and no name comes.
    // Nothing may wait for ever (a hang ends in the test's time-out).
    void hangingServer_data()
    {
        QTest::addColumn<QString>("server"); // sway, Hyprland or X
        // The mode travels as an int and is cast back in the test, so the enum need not be
        // registered with Qt's meta types.
        QTest::addColumn<int>("mode");
        using M = HangingSocket::Mode;
        QTest::newRow("sway never accepts (backlog full)") << "sway" << int(M::BacklogFull);
        QTest::newRow("sway never answers") << "sway" << int(M::NeverAnswers);
        QTest::newRow("sway answers without end") << "sway" << int(M::EndlessReply);
        QTest::newRow("Hyprland never accepts (backlog full)") << "Hyprland" << int(M::BacklogFull);
        QTest::newRow("Hyprland answers without end") << "Hyprland" << int(M::EndlessReply);
        QTest::newRow("X server never answers") << "X" << int(M::NeverAnswers);
    }
    void hangingServer()
    {
        QFETCH(QString, server);
        QFETCH(int, mode);
        // Lives until the end of the row. Its destructor removes the socket file, so the next row
        // can bind the same path.
        std::unique_ptr<HangingSocket> socket;
        if (server == QLatin1String("X")) {
            QByteArray display;
            socket = HangingSocket::xServer(HangingSocket::Mode(mode), &display);
            // xServer() returns null when none of the displays 900 to 999 can be used.
            QVERIFY2(socket, "no free X display number");
            qputenv("DISPLAY", display);
        } else if (server == QLatin1String("sway")) {
            const QString path = runtime.filePath(QStringLiteral("hanging-sway.sock"));
            socket = std::make_unique<HangingSocket>(path, HangingSocket::Mode(mode));
            qputenv("SWAYSOCK", path.toLocal8Bit());
        } else {
            socket = std::make_unique<HangingSocket>(
                runtime.filePath(QStringLiteral("hypr/hang/.socket.sock")), HangingSocket::Mode(mode));
            qputenv("HYPRLAND_INSTANCE_SIGNATURE", "hang");
        }
        QVERIFY(socket->ok());
        // Three calls in a row, because a source that has already failed once must not block on a
        // later call either.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(frontNames(), QStringList());
    }

    // Process ids in compositor JSON that fit no process: nobody is named (a double beyond a long's range
    // was undefined behaviour when converted).
    void absurdPid_data()
    {
        // The text is put into the JSON as it stands, quotes included.
        QTest::addColumn<QByteArray>("pid");
        QTest::newRow("far beyond any integer") << QByteArray("1e300");
        // 2^32 plus this test's process id. Cut to 32 bits it would be a real process: with id
        // 1234 the number is 4294968530, which wraps to 1234, and the test's own name would come
        // back.
        QTest::newRow("beyond 32 bits")
            << QByteArray::number(4294967296.0 + QCoreApplication::applicationPid(), 'f', 0);
        QTest::newRow("negative") << QByteArray("-1");
        // For id 1234 this is 1234.5, which would also name this test if the fraction were cut
        // off.
        QTest::newRow("fraction") << QByteArray::number(QCoreApplication::applicationPid()) + ".5";
        // The right id, but as a JSON string, which must not be converted to a number.
        QTest::newRow("a string") << QByteArray("\"") +
                                         QByteArray::number(QCoreApplication::applicationPid()) + '"';
    }
    void absurdPid()
    {
        QFETCH(QByteArray, pid);
        const QString swayPath = runtime.filePath(QStringLiteral("absurd-sway.sock"));
        QFile::remove(swayPath);
        const QByteArray tree = R"({"focused":false,"nodes":[{"focused":true,"pid":)" + pid + "}]}";
        StandInSocket sway(swayPath, [tree](const QByteArray& request) { return swayReply(request, tree); });
        QVERIFY(sway.ok());
        qputenv("SWAYSOCK", swayPath.toLocal8Bit());
        QCOMPARE(frontNames(), QStringList());
        QCOMPARE(sway.requests(), 1);

        qunsetenv("SWAYSOCK");
        const QString hyprPath = runtime.filePath(QStringLiteral("hypr/absurd/.socket.sock"));
        QFile::remove(hyprPath);
        StandInSocket hyprland(hyprPath, [pid](const QByteArray&) { return R"({"pid":)" + pid + "}"; });
        QVERIFY(hyprland.ok());
        qputenv("HYPRLAND_INSTANCE_SIGNATURE", "absurd");
        QCOMPARE(frontNames(), QStringList());
        QCOMPARE(hyprland.requests(), 1);
    }

    // A socket that names no compositor (sway gone): the next source is asked, here none answers.
    void deadSocket()
    {
        // Nothing creates this file, so connecting to it fails at once.
        qputenv("SWAYSOCK", runtime.filePath(QStringLiteral("gone.sock")).toLocal8Bit());
        QCOMPARE(frontNames(), QStringList());
        QCOMPARE(frontWindowSourceText(), std::string("none: no source answers on this desktop"));
    }

    // A Wayland session where no source sees native windows (here: no compositor answers at all) is logged
    // once, however often the front window is asked for.
    void blindOnWaylandLoggedOnce()
    {
        // No socket of this name exists in the test's runtime folder.
        qputenv("WAYLAND_DISPLAY", "wayland-none");
        // Static so that the lambda below can use it without a capture; a lambda with captures
        // does not convert to the function pointer Qt expects.
        static QStringList messages;
        messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { messages << message; });
        const QStringList first = frontNames();
        const QStringList second = frontNames();
        // The old handler is put back before the first QCOMPARE, because a failing QCOMPARE
        // returns from the function and would leave the collecting handler installed.
        qInstallMessageHandler(previous);
        QCOMPARE(first, QStringList());
        QCOMPARE(second, QStringList());
        // Other messages may be logged too, so just those with this text are counted.
        QCOMPARE(messages.filter(QStringLiteral("No source of the front window sees native Wayland windows"))
                     .size(),
                 1);
    }

    // An app_id's desktop file names the command a user lists.
    void desktopEntryCommands_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("appId");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("plain command")
            << "org.example.Viewer.desktop" << QByteArray("[Desktop Entry]\nName=Viewer\nExec=viewer %U\n")
            << "org.example.Viewer" << QStringList{QStringLiteral("viewer")};
        // Spaces around the equals sign, the env prefix with its assignment, the folder and the
        // option all have to go: "env LANG=C /opt/v/bin/viewer -f" becomes "viewer".
        QTest::newRow("env and a path")
            << "org.example.Viewer.desktop"
            << QByteArray("[Desktop Entry]\nExec = env LANG=C /opt/v/bin/viewer -f\n") << "org.example.Viewer"
            << QStringList{QStringLiteral("viewer")};
        QTest::newRow("app_id in other letter case")
            << "xterm.desktop" << QByteArray("[Desktop Entry]\nExec=xterm\n") << "XTerm"
            << QStringList{QStringLiteral("xterm")};
        // The Exec line belongs to an action's group. Just the one in [Desktop Entry] counts.
        QTest::newRow("Exec of an action only")
            << "org.example.Viewer.desktop"
            << QByteArray("[Desktop Entry]\nName=Viewer\n[Desktop Action New]\nExec=viewer --new\n")
            << "org.example.Viewer" << QStringList();
        QTest::newRow("no desktop file") << "other.desktop" << QByteArray("[Desktop Entry]\nExec=other\n")
                                         << "org.example.Viewer" << QStringList();
        // Joined to the applications folder unchecked, this app_id would lead back to the existing
        // viewer.desktop. The empty result shows that an app_id with a folder in it is refused.
        QTest::newRow("app_id with a folder")
            << "viewer.desktop" << QByteArray("[Desktop Entry]\nExec=viewer\n") << "../applications/viewer"
            << QStringList();
    }
    void desktopEntryCommands()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(QString, appId);
        QFETCH(QStringList, expected);
        QTemporaryDir data;
        QVERIFY(QDir(data.path()).mkpath(QStringLiteral("applications")));
        QFile file(data.filePath(QStringLiteral("applications/") + fileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Writes the buffered content to disk before the look-up reads the file.
        file.close();
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        // Points to a folder that does not exist, which keeps the system's own desktop files out
        // of the result.
        qputenv("XDG_DATA_DIRS", data.filePath(QStringLiteral("none")).toLocal8Bit());
        QStringList commands;
        for (const std::string& command : platform::desktopEntryCommands(appId.toStdString()))
            commands << QString::fromStdString(command);
        QCOMPARE(commands, expected);
    }

private:
    // One folder for all tests of the class, so each socket needs a path of its own or has to be
    // removed before it is bound again.
    QTemporaryDir runtime;
};

// No GUI application is created, so the changes to DISPLAY and WAYLAND_DISPLAY do not affect Qt's
// own start.
QTEST_GUILESS_MAIN(TestFrontWindowSources)
#include "tst_frontwindowsources.moc"
