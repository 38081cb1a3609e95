// The KWin script source against a stand-in KWin on a private bus: the script file, where it runs in KWin 5
// and KWin 6, the unload, a KWin restart, and which reports are taken. (The real KWin runs in tests/kwin.)
#include "ProgramRun.h"
#include "linux/KWinScriptSource.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace {

QString ownFileName()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
}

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

// /Scripting of a KWin that owns its name but has not exported its scripting yet: what Qt answers for a path
// that nobody serves, counted.
class NoScriptingYet : public QDBusVirtualObject
{
public:
    std::atomic<int> calls{0};
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        ++calls;
        connection.send(message.createErrorReply(QDBusError::UnknownObject,
                                                 QStringLiteral("No such object path '%1'").arg(message.path())));
        return true;
    }
    QString introspect(const QString&) const override { return QString(); }
};

// The program's warnings, kept for the tests that count them.
std::mutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg) {
        const std::lock_guard<std::mutex> lock(warningsMutex);
        warnings << text;
    }
    previousHandler(type, context, text);
}

int warningsContaining(const QString& part)
{
    const std::lock_guard<std::mutex> lock(warningsMutex);
    return int(std::count_if(warnings.cbegin(), warnings.cend(),
                             [&](const QString& warning) { return warning.contains(part); }));
}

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
        QString error;
        if (!bus.start(&error))
            return false;
        thread.start();
        kwin = startKWin(QStringLiteral("kwin"), kwin6);
        ours = bus.connect(QStringLiteral("ours"));
        // What the GUI thread spends on it: the calls to KWin are asynchronous.
        QElapsedTimer made;
        made.start();
        source = platform::makeKWinScriptSource(ours);
        qInfo("source made in %lld us", static_cast<long long>(made.nsecsElapsed() / 1000));
        return true;
    }
    // Another KWin that takes the name over (a restart), under connection name. Given notYet, it answers
    // there as a KWin that exports its scripting only later, until exportScripting.
    StandInKWin* startKWin(const QString& name, bool kwin6, NoScriptingYet* notYet = nullptr)
    {
        QDBusConnection connection = bus.connect(name);
        standIns.push_back(std::make_unique<StandInKWin>(connection, kwin6));
        StandInKWin* standIn = standIns.back().get();
        standIn->moveToThread(&thread);
        if (notYet)
            connection.registerVirtualObject(QStringLiteral("/Scripting"), notYet);
        else
            exportScripting(standIn);
        connection.registerService(QStringLiteral("org.kde.KWin"));
        return standIn;
    }
    static void exportScripting(StandInKWin* standIn)
    {
        QDBusConnection connection = standIn->connection();
        connection.unregisterObject(QStringLiteral("/Scripting"));
        connection.registerObject(QStringLiteral("/Scripting"), standIn, QDBusConnection::ExportAllSlots);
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

    PrivateSessionBus bus;
    QThread thread;
    // Deleted once their thread has ended.
    std::vector<std::unique_ptr<StandInKWin>> standIns;
    StandInKWin* kwin = nullptr;
    QDBusConnection ours{QString()};
    std::unique_ptr<platform::FrontWindowSource> source;
};

} // namespace

class TestKWinScriptSource : public QObject
{
    Q_OBJECT

private slots:
    // Over the test's own logger, which passes on to no handler installed before it.
    void initTestCase() { previousHandler = qInstallMessageHandler(keepWarnings); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init() { qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit()); }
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

    // A restarted KWin takes its name before it exports /Scripting: the script is offered again until it
    // runs, and each restart's wait is logged once, its end too.
    void kwinRestartsBeforeItsScripting()
    {
        KWinOnBus kwin;
        if (!kwin.start(true))
            QSKIP("dbus-daemon cannot start here");
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        const QString waiting = QStringLiteral("KWin does not take our front-window script yet");
        const QString recovered = QStringLiteral("KWin runs our front-window script now");
        const int waitedBefore = warningsContaining(waiting);
        const int recoveredBefore = warningsContaining(recovered);
        StandInKWin* current = kwin.kwin;
        for (int restart = 1; restart <= 2; ++restart) {
            QVERIFY(current->connection().unregisterService(QStringLiteral("org.kde.KWin")));
            QTRY_VERIFY_WITH_TIMEOUT(!kwin.answers(), 10000);
            NoScriptingYet notYet;
            current = kwin.startKWin(QStringLiteral("kwin-restart%1").arg(restart), true, &notYet);
            // Turned away three times at least, told once.
            QTRY_VERIFY_WITH_TIMEOUT(notYet.calls >= 3, 10000);
            QVERIFY(kwin.source->starting());
            QCOMPARE(warningsContaining(waiting), waitedBefore + restart);
            KWinOnBus::exportScripting(current);
            QTRY_COMPARE_WITH_TIMEOUT(current->seen().runs, 1, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(warningsContaining(recovered), recoveredBefore + restart, 10000);
            QCOMPARE(warningsContaining(waiting), waitedBefore + restart);
            QCOMPARE(report(current->connection(), kwin.ours.baseService(), 0, QStringLiteral("restarted")),
                     QString());
            bool answered = false;
            QCOMPARE(kwin.names(&answered), QStringList{QStringLiteral("restarted")});
        }
    }

    // The session bus goes away: the source stops answering, and nothing waits for KWin at the end.
    void kwinBusGoesAway()
    {
        KWinOnBus kwin;
        if (!kwin.start(true))
            QSKIP("dbus-daemon cannot start here");
        QTRY_COMPARE_WITH_TIMEOUT(kwin.kwin->seen().runs, 1, 10000);
        QCOMPARE(report(kwin.kwin->connection(), kwin.ours.baseService(), 0, QStringLiteral("foot")),
                 QString());
        QVERIFY(kwin.answers());
        kwin.bus.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!kwin.answers(), 10000);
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
        // As the interface describes the argument.
        QTest::newRow("pid in a variant")
            << QVariant::fromValue(QDBusVariant(pid)) << "foot" << QStringList{ownFileName()};
        QTest::newRow("pid as a double in a variant")
            << QVariant::fromValue(QDBusVariant(double(pid))) << "foot" << QStringList{ownFileName()};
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
        QTest::newRow("a string in a variant")
            << true << QVariant::fromValue(QDBusVariant(QString::number(pid))) << "" << invalid;
        QTest::newRow("a negative pid in a variant") << true << QVariant::fromValue(QDBusVariant(-1)) << "" << invalid;
        QTest::newRow("a variant in a variant")
            << true << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(int(pid))))) << ""
            << invalid;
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

private:
    QTemporaryDir runtime;
};

QTEST_GUILESS_MAIN(TestKWinScriptSource)
#include "tst_kwinscriptsource.moc"
