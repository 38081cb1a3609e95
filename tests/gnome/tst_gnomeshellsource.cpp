// The GNOME Shell extension's front-window source against a stand-in shell on a private session bus: whom it
// believes, what it makes of odd answers, when it says how to enable the extension, and that the focus
// signal spares it the calls.
#include "linux/FrontWindowSource.h"
#include "ProcessQueries.h"
#include "ProgramRun.h"
#include "StandInShell.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// Counts the D-Bus signals it is connected to.
class SignalCounter : public QObject
{
    Q_OBJECT

public:
    int n = 0;

public slots:
    void count() { ++n; }
};

std::string ownName()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName().toStdString();
}

QString busAddress;

} // namespace

class TestGnomeShellSource : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<bool>("shell");          // org.gnome.Shell owned
        QTest::addColumn<bool>("extension");      // org.korvo.TuioFocus owned
        QTest::addColumn<bool>("sameConnection"); // ... by the shell's connection
        QTest::addColumn<QString>("version");
        QTest::addColumn<QVariant>("pid"); // what GetFocus answers
        QTest::addColumn<bool>("answers");
        QTest::addColumn<bool>("namesSelf");
        QTest::addColumn<QString>("advice"); // the uuid it names, or empty
        const QVariant self = int(::getpid());
        QTest::newRow("the extension in the shell")
            << true << true << true << "43.9" << self << true << true << "";
        QTest::newRow("no window in front")
            << true << true << true << "43.9" << QVariant(0) << true << false << "";
        QTest::newRow("negative pid")
            << true << true << true << "43.9" << QVariant(-7) << true << false << "";
        QTest::newRow("pid of the wrong type")
            << true << true << true << "43.9" << QVariant(QStringLiteral("1")) << false << false << "";
        QTest::newRow("pid as unsigned")
            << true << true << true << "43.9" << QVariant(uint(::getpid())) << false << false << "";
        QTest::newRow("name owned by another client") << true << true << false << "43.9" << self << false
                                                      << false << "korvo-tuio-legacy@korvo-tuio.org";
        QTest::newRow("GNOME 43 without the extension") << true << false << false << "43.9" << self << false
                                                        << false << "korvo-tuio-legacy@korvo-tuio.org";
        QTest::newRow("GNOME 46 without the extension")
            << true << false << false << "46.2" << self << false << false << "korvo-tuio@korvo-tuio.org";
        QTest::newRow("not GNOME") << false << false << false << "" << self << false << false << "";
        QTest::newRow("our name, but no shell")
            << false << true << false << "" << self << false << false << "";
    }
    void answers()
    {
        QFETCH(bool, shell);
        QFETCH(bool, extension);
        QFETCH(bool, sameConnection);
        QFETCH(QString, version);
        QFETCH(QVariant, pid);
        QFETCH(bool, answers);
        QFETCH(bool, namesSelf);
        QFETCH(QString, advice);
        BusClient shellClient(busAddress, QStringLiteral("shell"));
        BusClient otherClient(busAddress, QStringLiteral("other"));
        shellClient.shell.version = version;
        shellClient.focus.pid = pid;
        otherClient.focus.pid = pid;
        if (shell)
            QVERIFY(shellClient.own("org.gnome.Shell"));
        if (extension)
            QVERIFY((sameConnection ? shellClient : otherClient).own("org.korvo.TuioFocus"));

        int notified = 0;
        onFrontWindowChanged([&] { ++notified; });
        const auto source = platform::makeGnomeShellSource();
        QCOMPARE(source->label(), "GNOME extension");
        const std::vector<std::string> expected =
            namesSelf ? std::vector<std::string>{ownName()} : std::vector<std::string>{};
        std::vector<std::string> names{"stale"};
        bool answered = source->frontNames(&names);
        // The extension, once believed, is asked without waiting: its answer shows at a later poll, and is
        // announced when it is one.
        const bool believed = shell && extension && sameConnection;
        const QDeadlineTimer deadline(10000);
        while (believed && (shellClient.focus.calls == 0 || (answers && notified == 0)) &&
               !deadline.hasExpired())
            QTest::qWait(20);
        while ((answered != answers || names != expected) && !deadline.hasExpired()) {
            QTest::qWait(20);
            answered = source->frontNames(&names);
        }
        onFrontWindowChanged(nullptr);
        QCOMPARE(answered, answers);
        QCOMPARE(names, expected);
        QCOMPARE(notified, believed && answers ? 1 : 0);
        // Nobody else is asked.
        QCOMPARE(otherClient.focus.calls.load(), 0);
        if (!believed)
            QCOMPARE(shellClient.focus.calls.load(), 0);
        const QString said = QString::fromStdString(frontWindowSourceAdvice());
        if (advice.isEmpty())
            QCOMPARE(said, QString());
        else
            QVERIFY2(said.contains(QStringLiteral("\"gnome-extensions enable %1\"").arg(advice)),
                     qPrintable(said));
    }

    // After the first call the focus signal keeps the answer current; the name's owner leaving is seen at
    // once, and a signal from any other client is not believed.
    void focusSignal()
    {
        BusClient shellClient(busAddress, QStringLiteral("shell"));
        BusClient otherClient(busAddress, QStringLiteral("other"));
        QVERIFY(shellClient.own("org.gnome.Shell"));
        QVERIFY(shellClient.own("org.korvo.TuioFocus"));
        shellClient.focus.pid = 0;
        int notified = 0;
        onFrontWindowChanged([&] { ++notified; });
        const auto source = platform::makeGnomeShellSource();
        std::vector<std::string> names;
        QVERIFY(source->frontNames(&names));
        QVERIFY(names.empty());
        QTRY_COMPARE_WITH_TIMEOUT(notified, 1, 10000);
        QVERIFY(source->frontNames(&names));
        QVERIFY(names.empty());
        QCOMPARE(shellClient.focus.calls.load(), 1);

        // What the source hears arrives on the same connection as this test's own observers, in order: once
        // they have seen a message, so has the source.
        SignalCounter heard;
        QVERIFY(QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/org/korvo/TuioFocus"),
                                                      QStringLiteral("org.korvo.TuioFocus"),
                                                      QStringLiteral("FocusChanged"), &heard, SLOT(count())));
        QDBusServiceWatcher owners(QStringLiteral("org.korvo.TuioFocus"), QDBusConnection::sessionBus(),
                                   QDBusServiceWatcher::WatchForUnregistration);
        int unregistered = 0;
        connect(&owners, &QDBusServiceWatcher::serviceUnregistered, this, [&] { ++unregistered; });
        const auto namesAfter = [&](const std::function<bool()>& seen) {
            const QDeadlineTimer deadline(10000);
            while (!seen() && !deadline.hasExpired())
                QTest::qWait(20);
            names.clear();
            const bool answered = source->frontNames(&names);
            return answered ? names : std::vector<std::string>{"(no answer)"};
        };
        otherClient.emitFocus(int(::getpid()));
        QCOMPARE(namesAfter([&] { return heard.n == 1; }), std::vector<std::string>{});
        // Owner changes of the rows before may still have been on their way at the first call.
        const int calls = shellClient.focus.calls.load();
        shellClient.emitFocus(int(::getpid()));
        QCOMPARE(namesAfter([&] { return heard.n == 2; }), std::vector<std::string>{ownName()});
        shellClient.emitFocus(0);
        QCOMPARE(namesAfter([&] { return heard.n == 3; }), std::vector<std::string>{});
        QCOMPARE(shellClient.focus.calls.load(), calls);

        QVERIFY(shellClient.connection->unregisterService(QStringLiteral("org.korvo.TuioFocus")));
        QCOMPARE(namesAfter([&] { return unregistered == 1; }), std::vector<std::string>{"(no answer)"});
        QCOMPARE(shellClient.focus.calls.load(), calls);
        // Each signal that changed the answer was announced.
        QCOMPARE(notified, 3);
        onFrontWindowChanged(nullptr);
    }

    // The shell restarts: its connection goes, a new one takes the shell's name and later the extension's.
    // The source believes the new one, asks it for the focus and takes its signals; the old one is gone.
    void shellRestarts()
    {
        auto first = std::make_unique<BusClient>(busAddress, QStringLiteral("shell"));
        QVERIFY(first->own("org.gnome.Shell"));
        QVERIFY(first->own("org.korvo.TuioFocus"));
        first->focus.pid = 0;
        const auto source = platform::makeGnomeShellSource();
        const auto namesWithin = [&](const std::vector<std::string>& expected, int timeoutMs) {
            std::vector<std::string> names{"(no answer)"};
            const QDeadlineTimer deadline(timeoutMs);
            do {
                QTest::qWait(20);
                names.clear();
                if (!source->frontNames(&names))
                    names = {"(no answer)"};
            } while (names != expected && !deadline.hasExpired());
            return names;
        };
        QCOMPARE(namesWithin({}, 10000), std::vector<std::string>{});

        first.reset();
        QCOMPARE(namesWithin({"(no answer)"}, 10000), std::vector<std::string>{"(no answer)"});
        BusClient second(busAddress, QStringLiteral("restarted-shell"));
        second.focus.pid = int(::getpid());
        QVERIFY(second.own("org.gnome.Shell"));
        // The shell alone, its extension not loaded yet: no answer.
        QCOMPARE(namesWithin({"(no answer)"}, 200), std::vector<std::string>{"(no answer)"});
        QVERIFY(second.own("org.korvo.TuioFocus"));
        QCOMPARE(namesWithin({ownName()}, 10000), std::vector<std::string>{ownName()});
        QCOMPARE(second.focus.calls.load(), 1);
        second.emitFocus(0);
        QCOMPARE(namesWithin({}, 10000), std::vector<std::string>{});
        QCOMPARE(second.focus.calls.load(), 1);
    }
};

int main(int argc, char** argv)
{
    // A bus of the test's own, the process's session bus before anything connects to one.
    PrivateSessionBus bus;
    QString error;
    if (!bus.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    busAddress = bus.address;
    // The advice concerns Wayland sessions only.
    qputenv("WAYLAND_DISPLAY", "wayland-korvo-none");
    QCoreApplication app(argc, argv);
    TestGnomeShellSource test;
    return busAddress.isEmpty() ? 1 : QTest::qExec(&test, argc, argv);
}

#include "tst_gnomeshellsource.moc"
