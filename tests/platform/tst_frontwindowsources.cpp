// The front window's sources that need no compositor of their own: sway's and Hyprland's IPC against stand-in
// sockets that answer as those compositors do, the KWin script's loading and reports against a stand-in KWin
// on a private bus, and the desktop files that name an app_id's command. (The foreign-toplevel protocol and
// the real compositors run in the Wayland and KWin end-to-end tests.)
#include "ProcessQueries.h"
#include "linux/FrontWindowSource.h"
#include "linux/KWinScriptSource.h"
#include "HangingSocket.h"
#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// KWin's scripting as a client sees it: loadScript hands out ids and keeps the file name, the script object
// answers run at /Scripting/Script<id> (KWin 6) or /<id> (KWin 5). It lives on a thread of its own, as
// KWin is a process of its own: the source may wait for its answer.
class StandInScript : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Script")
public:
    std::function<void()> onRun;
public slots:
    void run() { onRun(); }
};

class StandInKWin : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Scripting")
public:
    StandInKWin(const QDBusConnection& bus, bool kwin6) : bus(bus), kwin6(kwin6) {}
    QDBusConnection connection() const { return bus; }

    struct Seen
    {
        QString pluginName;
        QString file;
        QByteArray text; // as the file held it when the script ran
        mode_t mode = 0;
        int runs = 0;
        bool loaded = false;
        QStringList unloaded;
    };
    Seen seen() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return state;
    }

public slots:
    int loadScript(const QString& file, const QString& pluginName)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (state.loaded && pluginName == state.pluginName)
            return -1;
        auto* script = new StandInScript;
        script->moveToThread(thread());
        script->setParent(this);
        script->onRun = [this] { ran(); };
        const int id = nextId++;
        bus.registerObject(kwin6 ? QStringLiteral("/Scripting/Script%1").arg(id)
                                 : QStringLiteral("/%1").arg(id),
                           script, QDBusConnection::ExportAllSlots);
        state.pluginName = pluginName;
        state.file = file;
        state.loaded = true;
        return id;
    }
    bool unloadScript(const QString& pluginName)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        state.unloaded << pluginName;
        const bool was = state.loaded && pluginName == state.pluginName;
        state.loaded = state.loaded && !was;
        return was;
    }
    bool isScriptLoaded(const QString& pluginName)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return state.loaded && pluginName == state.pluginName;
    }

private:
    void ran()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QFile file(state.file);
        if (file.open(QIODevice::ReadOnly))
            state.text = file.readAll();
        struct stat info = {};
        if (::stat(QFile::encodeName(state.file).constData(), &info) == 0)
            state.mode = info.st_mode & 07777;
        ++state.runs;
    }

    QDBusConnection bus;
    const bool kwin6;
    int nextId = 0;
    mutable std::mutex mutex;
    Seen state;
};

// A report as the script sends it, from conn; the error name of the answer, empty when it was taken.
QString report(const QDBusConnection& conn, const QString& to, const QVariant& pid,
               const QString& resourceClass, const QString& caption = QStringLiteral("a caption"))
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(to, QLatin1String(platform::kwinscript::reportPath),
                                       QLatin1String(platform::kwinscript::reportInterface),
                                       QLatin1String(platform::kwinscript::reportMethod));
    message << pid << resourceClass << caption;
    const QDBusMessage reply = conn.call(message, QDBus::BlockWithGui, 10000);
    return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorName();
}

// A unix socket that answers each connection with reply(request) and closes it; Hyprland's way, and with
// the framing added, sway's.
class StandInSocket
{
public:
    StandInSocket(const QString& path, std::function<QByteArray(const QByteArray&)> reply)
        : reply(std::move(reply))
    {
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
    ~StandInSocket()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(fd);
    }
    bool ok() const { return listening; }
    int requests() const { return served.load(); }
    QByteArray lastRequest() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            const QByteArray request(buffer, n > 0 ? static_cast<int>(n) : 0);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                last = request;
            }
            const QByteArray answer = reply(request);
            ++served; // before the answer: the client may check the count as soon as it has it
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
    mutable std::mutex mutex;
    QByteArray last;
    std::thread thread;
};

QByteArray swayReply(const QByteArray& request, const QByteArray& tree)
{
    // Only GET_TREE (4) is asked.
    std::uint32_t type = 0;
    if (request.size() < 14 || !request.startsWith("i3-ipc"))
        return {};
    std::memcpy(&type, request.constData() + 10, sizeof type);
    if (type != 4)
        return {};
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(tree.size()), 4};
    return QByteArray("i3-ipc") + QByteArray(reinterpret_cast<const char*>(header), sizeof header) + tree;
}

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

void clearSessionEnvironment()
{
    for (const char* name : {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "WAYLAND_DISPLAY", "DISPLAY",
                             "DBUS_SESSION_BUS_ADDRESS"})
        qunsetenv(name);
}

// A private bus with a stand-in KWin on a thread of its own and the KWin source on a connection of ours.
struct KWinOnBus
{
    ~KWinOnBus()
    {
        source.reset(); // unloads while the stand-ins still answer
        thread.quit();
        thread.wait();
        standIns.clear();
    }
    // False when no bus can be started here.
    bool start(bool kwin6)
    {
        if (!bus.start())
            return false;
        thread.start();
        kwin = startKWin(QStringLiteral("kwin"), kwin6);
        ours = bus.connect(QStringLiteral("ours"));
        source = platform::makeKWinScriptSource(ours);
        return true;
    }
    // Another KWin that takes the name over (a restart), under connection name.
    StandInKWin* startKWin(const QString& name, bool kwin6)
    {
        QDBusConnection connection = bus.connect(name);
        standIns.push_back(std::make_unique<StandInKWin>(connection, kwin6));
        StandInKWin* standIn = standIns.back().get();
        standIn->moveToThread(&thread);
        connection.registerObject(QStringLiteral("/Scripting"), standIn, QDBusConnection::ExportAllSlots);
        connection.registerService(QStringLiteral("org.kde.KWin"));
        return standIn;
    }
    bool answers() const
    {
        bool answered = false;
        names(&answered);
        return answered;
    }
    // The names the source gives now; *answered whether it answered.
    QStringList names(bool* answered) const
    {
        std::vector<std::string> found;
        *answered = source->frontNames(&found);
        QStringList list;
        for (const std::string& name : found)
            list << QString::fromStdString(name);
        return list;
    }

    PrivateBus bus;
    QThread thread;
    // Deleted once their thread has ended.
    std::vector<std::unique_ptr<StandInKWin>> standIns;
    StandInKWin* kwin = nullptr;
    QDBusConnection ours{QString()};
    std::unique_ptr<platform::FrontWindowSource> source;
};

} // namespace

class TestFrontWindowSources : public QObject
{
    Q_OBJECT

private slots:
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
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        QTest::newRow("focused native window") << QByteArray(R"({"focused":false,"nodes":[{"focused":false,
            "nodes":[{"focused":false,"pid":1,"app_id":"other"},{"focused":true,"pid":)" +
                                                             pid + R"(,"app_id":"foot"}]}]})")
                                               << QStringList{ownFileName()};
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
        QFile::remove(path);
        StandInSocket sway(path, [tree](const QByteArray& request) { return swayReply(request, tree); });
        QVERIFY(sway.ok());
        qputenv("SWAYSOCK", path.toLocal8Bit());
        QCOMPARE(frontNames(), expected);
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
        QTest::newRow("no active window") << QByteArray("{}") << QStringList();
    }
    void hyprlandIpc()
    {
        QFETCH(QByteArray, window);
        QFETCH(QStringList, expected);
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
        std::unique_ptr<HangingSocket> socket;
        if (server == QLatin1String("X")) {
            QByteArray display;
            socket = HangingSocket::xServer(HangingSocket::Mode(mode), &display);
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
        for (int i = 0; i < 3; ++i)
            QCOMPARE(frontNames(), QStringList());
    }

    // Process ids in compositor JSON that fit no process: nobody is named (a double beyond a long's range
    // was undefined behaviour when converted).
    void absurdPid_data()
    {
        QTest::addColumn<QByteArray>("pid");
        QTest::newRow("far beyond any integer") << QByteArray("1e300");
        QTest::newRow("beyond 32 bits")
            << QByteArray::number(4294967296.0 + QCoreApplication::applicationPid(), 'f', 0);
        QTest::newRow("negative") << QByteArray("-1");
        QTest::newRow("fraction") << QByteArray::number(QCoreApplication::applicationPid()) + ".5";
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
        qputenv("SWAYSOCK", runtime.filePath(QStringLiteral("gone.sock")).toLocal8Bit());
        QCOMPARE(frontNames(), QStringList());
        QCOMPARE(frontWindowSourceText(), std::string("none: no source answers on this desktop"));
    }

    // A Wayland session where no source sees native windows (here: no compositor answers at all) is logged
    // once, however often the front window is asked for.
    void blindOnWaylandLoggedOnce()
    {
        qputenv("WAYLAND_DISPLAY", "wayland-none");
        static QStringList messages;
        messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { messages << message; });
        const QStringList first = frontNames();
        const QStringList second = frontNames();
        qInstallMessageHandler(previous);
        QCOMPARE(first, QStringList());
        QCOMPARE(second, QStringList());
        QCOMPARE(messages.filter(QStringLiteral("No source of the front window sees native Wayland windows"))
                     .size(),
                 1);
    }

    // The script is written to a private file, loaded and run where the KWin in use keeps it, the file is
    // gone once KWin has read it, and the script is unloaded when the source ends.
    void kwinScriptLoads_data()
    {
        QTest::addColumn<bool>("kwin6");
        QTest::newRow("KWin 5 (/<id>)") << false;
        QTest::newRow("KWin 6 (/Scripting/Script<id>)") << true;
    }
    void kwinScriptLoads()
    {
        QFETCH(bool, kwin6);
        KWinOnBus kwin;
        if (!kwin.start(kwin6))
            QSKIP("dbus-daemon cannot start here");
        bool answered = true;
        QCOMPARE(kwin.names(&answered), QStringList());
        QVERIFY2(!answered, "answered before the script reported");
        QVERIFY(kwin.source->starting());
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        const StandInKWin::Seen seen = kwin.kwin->seen();
        QVERIFY2(seen.text.contains('"' + kwin.ours.baseService().toUtf8() + '"'), seen.text.constData());
        QCOMPARE(seen.mode, mode_t(0600));
        QCOMPARE(QFileInfo(seen.file).path(),
                 QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(seen.file), 10000);

        QCOMPARE(report(kwin.kwin->connection(), kwin.ours.baseService(), QCoreApplication::applicationPid(),
                        QStringLiteral("foot")),
                 QString());
        QCOMPARE(kwin.names(&answered), QStringList{ownFileName()});
        QVERIFY(answered);
        QVERIFY(!kwin.source->starting());

        kwin.source.reset();
        QCOMPARE(kwin.kwin->seen().unloaded, QStringList{seen.pluginName});
        QVERIFY(!kwin.kwin->seen().loaded);
    }

    // KWin restarts (another connection takes org.kde.KWin): the script goes to the new one, whose reports
    // count from then on, and the old one's no more.
    void kwinRestarts()
    {
        KWinOnBus kwin;
        if (!kwin.start(true))
            QSKIP("dbus-daemon cannot start here");
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        const QString to = kwin.ours.baseService();
        QCOMPARE(report(kwin.kwin->connection(), to, 0, QStringLiteral("first")), QString());
        bool answered = false;
        QCOMPARE(kwin.names(&answered), QStringList{QStringLiteral("first")});

        QVERIFY(kwin.kwin->connection().unregisterService(QStringLiteral("org.kde.KWin")));
        QTRY_VERIFY_WITH_TIMEOUT(!kwin.answers(), 10000);
        StandInKWin* second = kwin.startKWin(QStringLiteral("kwin2"), true);
        QTRY_COMPARE_WITH_TIMEOUT(second->seen().runs, 1, 10000);
        QCOMPARE(report(kwin.kwin->connection(), to, 0, QStringLiteral("old")),
                 QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
        QCOMPARE(report(second->connection(), to, 0, QStringLiteral("second")), QString());
        QCOMPARE(kwin.names(&answered), QStringList{QStringLiteral("second")});
        kwin.source.reset();
        QCOMPARE(second->seen().unloaded, QStringList{second->seen().pluginName});
    }

    // KWin's reports name the window's process, or where none can be read its class; "no window" names
    // nothing but still answers.
    void kwinScriptReports_data()
    {
        QTest::addColumn<QVariant>("pid");
        QTest::addColumn<QString>("resourceClass");
        QTest::addColumn<QStringList>("expected");
        const int pid = int(QCoreApplication::applicationPid());
        QTest::newRow("pid as an integer") << QVariant(pid) << "foot" << QStringList{ownFileName()};
        QTest::newRow("pid as a double") << QVariant(double(pid)) << "foot" << QStringList{ownFileName()};
        QTest::newRow("no pid: the class")
            << QVariant(0) << "org.example.Viewer" << QStringList{QStringLiteral("org.example.Viewer")};
        QTest::newRow("no window") << QVariant(0) << "" << QStringList();
    }
    void kwinScriptReports()
    {
        QFETCH(QVariant, pid);
        QFETCH(QString, resourceClass);
        QFETCH(QStringList, expected);
        KWinOnBus kwin;
        if (!kwin.start(true))
            QSKIP("dbus-daemon cannot start here");
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        QCOMPARE(report(kwin.kwin->connection(), kwin.ours.baseService(), pid, resourceClass), QString());
        bool answered = false;
        QCOMPARE(kwin.names(&answered), expected);
        QVERIFY(answered);
    }

    // Reports from anyone but KWin, and reports no real window makes, are refused and change nothing.
    void kwinScriptRefuses_data()
    {
        QTest::addColumn<bool>("fromKWin");
        QTest::addColumn<QVariant>("pid");
        QTest::addColumn<QString>("resourceClass");
        QTest::addColumn<QString>("error");
        const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
        const QString invalid = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
        const qint64 pid = QCoreApplication::applicationPid();
        QTest::newRow("another client of the bus") << false << QVariant(0) << "" << denied;
        QTest::newRow("pid far beyond any integer") << true << QVariant(1e300) << "" << invalid;
        QTest::newRow("pid beyond 32 bits")
            << true << QVariant(qlonglong(4294967296LL + pid)) << "" << invalid;
        QTest::newRow("pid above the kernel's limit")
            << true << QVariant(int(platform::kwinscript::maxPid + 1)) << "" << invalid;
        QTest::newRow("negative pid") << true << QVariant(-1) << "" << invalid;
        QTest::newRow("fractional pid") << true << QVariant(double(pid) + 0.5) << "" << invalid;
        QTest::newRow("pid as a string") << true << QVariant(QString::number(pid)) << "" << invalid;
        QTest::newRow("over-long class") << true << QVariant(0) << QString(300, QLatin1Char('x')) << invalid;
    }
    void kwinScriptRefuses()
    {
        QFETCH(bool, fromKWin);
        QFETCH(QVariant, pid);
        QFETCH(QString, resourceClass);
        QFETCH(QString, error);
        KWinOnBus kwin;
        if (!kwin.start(true))
            QSKIP("dbus-daemon cannot start here");
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        const QString to = kwin.ours.baseService();
        QCOMPARE(
            report(kwin.kwin->connection(), to, QCoreApplication::applicationPid(), QStringLiteral("foot")),
            QString());
        const QDBusConnection sender =
            fromKWin ? kwin.kwin->connection() : kwin.bus.connect(QStringLiteral("other"));
        QCOMPARE(report(sender, to, pid, resourceClass), error);
        bool answered = false;
        QCOMPARE(kwin.names(&answered), QStringList{ownFileName()});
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
        QTest::newRow("env and a path")
            << "org.example.Viewer.desktop"
            << QByteArray("[Desktop Entry]\nExec = env LANG=C /opt/v/bin/viewer -f\n") << "org.example.Viewer"
            << QStringList{QStringLiteral("viewer")};
        QTest::newRow("app_id in other letter case")
            << "xterm.desktop" << QByteArray("[Desktop Entry]\nExec=xterm\n") << "XTerm"
            << QStringList{QStringLiteral("xterm")};
        QTest::newRow("Exec of an action only")
            << "org.example.Viewer.desktop"
            << QByteArray("[Desktop Entry]\nName=Viewer\n[Desktop Action New]\nExec=viewer --new\n")
            << "org.example.Viewer" << QStringList();
        QTest::newRow("no desktop file") << "other.desktop" << QByteArray("[Desktop Entry]\nExec=other\n")
                                         << "org.example.Viewer" << QStringList();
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
        file.close();
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        qputenv("XDG_DATA_DIRS", data.filePath(QStringLiteral("none")).toLocal8Bit());
        QStringList commands;
        for (const std::string& command : platform::desktopEntryCommands(appId.toStdString()))
            commands << QString::fromStdString(command);
        QCOMPARE(commands, expected);
    }

private:
    QTemporaryDir runtime;
};

QTEST_GUILESS_MAIN(TestFrontWindowSources)
#include "tst_frontwindowsources.moc"
