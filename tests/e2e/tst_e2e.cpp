// End-to-end runs of the real korvo-tuio against the driver stand-in: on a private Xvfb desktop with a
// trayer panel as the system tray, or headless. Each test starts its own helper in a private driver home,
// the program on a free UDP port, and ends everything by pid. Every wait has a limit.
#include "DesktopSession.h"
#include "OscTestSupport.h"
#include "ProgramRun.h"
#include "StandInDriver.h"
#include "TuioTestClient.h"

#include <QCryptographicHash>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString menuReferencePath = QStringLiteral(MENU_REFERENCE_PATH);
const QString iconPath = QStringLiteral(ICON_PATH);
// The start-up patience the program is given here: short, but longer than its start takes.
const int patienceMs = 4000;

bool aliveHas(const osctest::OscBundle& bundle, bool wantAny)
{
    const auto ids = osctest::aliveIds(bundle);
    return ids && (ids->empty() != wantAny);
}

// A touch on display 1 arrives as add (alive + set), move (set at the new place) and remove (alive empty).
void checkTouchFlows(StandInDriver& driver, osctest::UdpReceiver& receiver)
{
    receiver.drain(50);
    QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                            QStringLiteral("16384"), QStringLiteral("16384")}));
    QVERIFY2(waitForCursorBundle(receiver, 5000,
                                 [](const osctest::OscBundle& b) {
                                     const auto sets = osctest::setMessages(b);
                                     return aliveHas(b, true) && !sets.empty() &&
                                            qAbs(sets[0].x - 0.25f) < 0.01f &&
                                            qAbs(sets[0].y - 0.25f) < 0.01f;
                                 }),
             "no cursor appeared at (0.25, 0.25)");
    QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                            QStringLiteral("49152"), QStringLiteral("32768")}));
    QVERIFY2(waitForCursorBundle(receiver, 5000,
                                 [](const osctest::OscBundle& b) {
                                     const auto sets = osctest::setMessages(b);
                                     return aliveHas(b, true) && !sets.empty() &&
                                            qAbs(sets[0].x - 0.75f) < 0.01f && qAbs(sets[0].y - 0.5f) < 0.01f;
                                 }),
             "the cursor did not move to (0.75, 0.5)");
    QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
    QVERIFY2(
        waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
        "the cursor was not removed");
}

// Milliseconds from a request on the program's single-instance channel (in the driver home) to the answer,
// which its GUI thread gives; -1 when none comes within 5 s.
double channelAnswerMs(const QString& channel)
{
    QLocalSocket socket;
    socket.connectToServer(channel);
    if (!socket.waitForConnected(5000))
        return -1;
    QElapsedTimer answer;
    answer.start();
    socket.write("ping\n"); // no request the program acts on
    if (!socket.waitForBytesWritten(5000))
        return -1;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(5000))
            return -1;
    const double ms = answer.nsecsElapsed() / 1e6;
    return socket.readLine().trimmed() == "ok" ? ms : -1;
}

QProcessEnvironment headlessEnvironment(const StandInDriver& driver, const QTemporaryDir& runtime)
{
    return ::headlessEnvironment(driver.environment(), runtime.path());
}

// Headless, with a start-up patience past the first reconnection attempt (the watchdog's 2 s): once the
// patience line is logged, the program has tried again at least once without a driver.
const int helperLaterPatienceMs = 2500;
const QString stillWaitingLine =
    QStringLiteral("No Korvo driver answered within 2.5 s: still waiting for the Korvo driver");
QProcessEnvironment helperLaterEnvironment(const StandInDriver& driver, const QTemporaryDir& runtime)
{
    QProcessEnvironment env = headlessEnvironment(driver, runtime);
    env.insert(QStringLiteral("KORVO_STARTUP_PATIENCE_MS"), QString::number(helperLaterPatienceMs));
    return env;
}

// A stand-in for the StatusNotifierWatcher that desktops with StatusNotifierItem trays (KDE, GNOME with
// the AppIndicator extension, many panels) put on the session bus: it takes registrations and says a host
// is there.
class FakeStatusNotifierWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

public:
    QStringList RegisteredStatusNotifierItems() const
    {
        ++reads;
        return items;
    }
    bool IsStatusNotifierHostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }

    QStringList items;
    // How often the list was read over the bus.
    mutable int reads = 0;

public slots:
    void RegisterStatusNotifierItem(const QString& service) { items << service; }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

// A desktop without an XEmbed tray, with a session bus of its own, the driver and a TUIO receiver: what the
// program meets on a bare window manager or a desktop whose tray speaks only D-Bus.
struct TraylessDesktop
{
    bool start(QString* error)
    {
        if (!desktop.start(false, error) || !bus.start(error))
            return false;
        if (!driver.start()) {
            *error = QStringLiteral("the driver's helper did not start");
            return false;
        }
        return true;
    }
    void startProgram(ProgramRun& program, const QStringList& more = {}) const
    {
        QProcessEnvironment env = driver.environment(desktop.environment());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
        program.start(env, QStringList{QStringLiteral("-p"), QString::number(receiver.port())} + more);
    }

    DesktopSession desktop;
    PrivateSessionBus bus;
    StandInDriver driver;
    osctest::UdpReceiver receiver;
};

// One item of a com.canonical.dbusmenu layout: (id, properties, children).
struct DBusMenuItem
{
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuItem> children;
};

DBusMenuItem readMenuItem(const QDBusArgument& arg)
{
    DBusMenuItem item;
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children << readMenuItem(child.variant().value<QDBusArgument>());
    }
    arg.endArray();
    arg.endStructure();
    return item;
}

// The labels of the menu's entries, in order, and the id of the one labelled label (-1 when none).
QStringList menuLabels(const DBusMenuItem& root, const QString& label, int* id)
{
    QStringList labels;
    *id = -1;
    for (const DBusMenuItem& child : root.children) {
        const QString text = child.properties.value(QStringLiteral("label")).toString();
        labels << text;
        if (text == label)
            *id = child.id;
    }
    return labels;
}

// The program on the offscreen platform, sending to a receiver of its own; started() once it runs.
struct HeadlessRun
{
    bool start(const StandInDriver& driver)
    {
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        return program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000);
    }

    osctest::UdpReceiver receiver;
    QTemporaryDir runtime;
    ProgramRun program;
};

} // namespace

// Ends the program with SIGTERM and expects it to exit with that number.
#define TERMINATE(program)                                                                                   \
    do {                                                                                                     \
        QCOMPARE(::kill(static_cast<pid_t>((program).pid()), SIGTERM), 0);                                   \
        EXPECT_EXIT(program, 20000, SIGTERM);                                                                \
    } while (false)

// The program's exit code, with its log when it is not the expected one.
#define EXPECT_EXIT(program, timeoutMs, expected)                                                            \
    do {                                                                                                     \
        const int code = (program).waitForExit(timeoutMs);                                                   \
        QVERIFY2(code == (expected),                                                                         \
                 qPrintable(QStringLiteral("exit code %1, log:\n").arg(code) + (program).text()));           \
    } while (false)

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        const QStringList missing = missingDesktopTools();
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
    }

    // The icon docks in the tray, a click shows the menu with its lines, Quit ends the program orderly.
    void trayIconMenuAndQuit()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QVERIFY(receiver.isOpen());

        ProgramRun program;
        // Mouse emulation off while running, so that its return to on at exit is seen.
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        // The docked icon: a window of the program inside the 40-pixel panel.
        const QRect dock = desktop.waitForWindow(QStringLiteral("korvo-tuio"), 0, 10, 20000);
        QVERIFY2(!dock.isEmpty(), "the tray icon did not dock");
        QVERIFY(dock.height() <= 40);
        const int side = qMin(dock.width(), dock.height());
        const QImage icon = QImage(iconPath).convertToFormat(QImage::Format_RGB32);
        const QImage expected = icon.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage mirrored = expected.mirrored(true, false);
        QImage shot;
        int real = 0;
        // The icon is painted shortly after the window maps.
        const QDeadlineTimer painted(10000);
        do {
            shot = desktop.screenshot();
            QVERIFY(!shot.isNull());
            real = bestMatch(shot, expected, dock, 24);
        } while (real > side * side / 20 && !painted.hasExpired() && (QThread::msleep(200), true));
        const int other = bestMatch(shot, mirrored, dock, 24);
        qInfo("icon %dx%d in a %dx%d dock: %d pixels differ from our icon, %d from its mirror image", side,
              side, dock.width(), dock.height(), real, other);
        if (real > side * side / 20) {
            shot.save(QDir::temp().filePath(QStringLiteral("korvo-e2e-tray.png")));
            QFAIL("the docked icon does not show our icon (screenshot in korvo-e2e-tray.png in the temporary "
                  "folder)");
        }
        QVERIFY(other > 4 * real + side);

        QCOMPARE(driver.mouseEmulation(), 0);

        // A left click pops the menu up at the mouse.
        QVERIFY(desktop.click(dock.center()));
        const QRect menu =
            desktop.waitForWindow(QStringLiteral("korvo-tuio"), dock.bottom() - 30, 480, 10000);
        QVERIFY2(!menu.isEmpty() && menu.height() > 60, "the menu did not appear");
        QTemporaryDir work;
        const QString status = QStringLiteral("TUIO Server running on 127.0.0.1:%1").arg(receiver.port());
        const auto render = [&](const QString& name, const QString& statusLine) {
            const QString path = work.filePath(name);
            if (!runTool(menuReferencePath, {path, statusLine}, desktop.environment(), 20000))
                return QImage();
            return QImage(path).convertToFormat(QImage::Format_RGB32);
        };
        const QImage reference = render(QStringLiteral("menu.png"), status);
        const QImage wrongStatus =
            render(QStringLiteral("other.png"), QStringLiteral("TUIO server not running"));
        QVERIFY(!reference.isNull() && !wrongStatus.isNull());
        QCOMPARE(menu.size(), reference.size());
        shot = desktop.screenshot();
        const int menuDiff = differingPixels(shot, reference, menu.topLeft(), 8);
        const int wrongDiff = differingPixels(shot, wrongStatus, menu.topLeft(), 8);
        qInfo("menu %dx%d at (%d,%d): %d pixels differ from the expected menu, %d from one with another "
              "status line",
              menu.width(), menu.height(), menu.x(), menu.y(), menuDiff, wrongDiff);
        QVERIFY2(menuDiff <= menu.width() * menu.height() / 200, "the menu does not look as expected");
        QVERIFY(wrongDiff > menuDiff + 100);

        // Quit is the last line of the menu.
        QVERIFY(desktop.click(QPoint(menu.left() + 40, menu.bottom() - 10)));
        EXPECT_EXIT(program, 20000, 0);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
        QCOMPARE(driver.mouseEmulation(), 1);
    }

    void terminationSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    // A termination signal ends the program through the orderly shutdown; the exit code is its number.
    void terminationSignal()
    {
        QFETCH(int, signalNumber);
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), signalNumber), 0);
        EXPECT_EXIT(program, 20000, signalNumber);
        const QString log = program.text();
        const QRegularExpression signalLine(
            QStringLiteral("Received signal +%1 *\\.\\.\\. exiting\\.\\.\\.").arg(signalNumber));
        QVERIFY2(signalLine.match(log).hasMatch(), qPrintable(log));
        QVERIFY(log.indexOf(QStringLiteral("Exiting...")) > signalLine.match(log).capturedStart());
        QCOMPARE(driver.mouseEmulation(), 1);
    }

    // Without the driver the program waits and says so; only after 30 s the fatal box appears, and closing
    // it ends the program with 0.
    void driverNotRunning()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        StandInDriver driver; // its home, but no helper
        osctest::UdpReceiver receiver;
        ProgramRun program;
        QElapsedTimer clock;
        clock.start();
        QProcessEnvironment env = driver.environment(desktop.environment());
        env.insert(QStringLiteral("KORVO_STARTUP_PATIENCE_MS"), QString::number(patienceMs));
        program.start(env, {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QString::fromUtf8("waiting for the Korvo driver\u2026"), 20000),
                 qPrintable(program.text()));
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        const QRect box = desktop.waitForWindow(QStringLiteral("Korvo-TUIO-Server"), 0, 480, 90000);
        QVERIFY2(!box.isEmpty(), "the fatal box did not appear");
        QVERIFY2(clock.elapsed() >= patienceMs,
                 qPrintable(QStringLiteral("the box came after %1 ms").arg(clock.elapsed())));
        QCOMPARE(program.process.state(), QProcess::Running);
        // The box has the keyboard focus on its OK button.
        QVERIFY(desktop.click(box.center()));
        QVERIFY(desktop.key(QStringLiteral("Return")));
        EXPECT_EXIT(program, 20000, 0);
        QVERIFY(program.text().contains(QStringLiteral("Failed to connect to the Korvo! exiting...")));
    }

    // A login: the program starts first, the driver's helper 3 s later. The program waits, stays up,
    // connects, and a gesture arrives.
    void helperStartsLater()
    {
        StandInDriver driver;
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(helperLaterEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QVERIFY(program.text().contains(QString::fromUtf8("waiting for the Korvo driver\u2026")));
        QVERIFY2(program.waitForLog(stillWaitingLine, 20000), qPrintable(program.text()));
        QCOMPARE(program.process.state(), QProcess::Running);
        QVERIFY(driver.start());
        QVERIFY2(
            program.waitForLog(
                QStringLiteral("Connected to the Korvo driver, znkorvowu pid %1").arg(driver.pid()), 20000),
            qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
        QCOMPARE(program.count(QStringLiteral("Failed|Could not initialize|Critical")), 0);
    }

    // A new account's login: the program starts before the helper has made the driver home's settings
    // file, without -p. A hand edit of the port in that file applies, and does again after the helper
    // restarted; the touch arrives at the port written.
    void helperStartsLaterOnANewAccount()
    {
        StandInDriver driver;
        QVERIFY(!QFileInfo::exists(driver.iniPath()));
        osctest::UdpReceiver first;
        osctest::UdpReceiver second;
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(helperLaterEnvironment(driver, runtime), {});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QVERIFY2(program.waitForLog(stillWaitingLine, 20000), qPrintable(program.text()));
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(QStringLiteral("Connected to the Korvo driver"), 20000),
                 qPrintable(program.text()));

        const auto editPort = [&driver](int port) {
            QFile file(driver.iniPath());
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QString text = QString::fromUtf8(file.readAll());
            file.close();
            text.remove(QRegularExpression(QStringLiteral("^tuio port *=.*\\n"),
                                           QRegularExpression::MultilineOption));
            if (!text.contains(QStringLiteral("[driver]")))
                text.prepend(QStringLiteral("[driver]\n\n"));
            text.replace(QStringLiteral("[driver]\n"),
                         QStringLiteral("[driver]\ntuio port = %1\n").arg(port));
            // In place, as a text editor that keeps the file does.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            return file.write(text.toUtf8()) > 0;
        };
        QVERIFY(editPort(first.port()));
        QVERIFY2(program.waitForLog(QStringLiteral("Settings changed in the store \\(tuio port\\)"), 20000),
                 qPrintable(program.text()));
        checkTouchFlows(driver, first);

        driver.kill();
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo"), 20000),
                 qPrintable(program.text()));
        QVERIFY(editPort(second.port()));
        QTRY_VERIFY2_WITH_TIMEOUT(
            program.count(QStringLiteral("Settings changed in the store \\(tuio port\\)")) == 2,
            qPrintable(program.text()), 20000);
        // Seen as a client that drops late frames sees it: the touch comes and goes at the new port.
        tuiotest::Client client;
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("16384"), QStringLiteral("16384")}));
        QVERIFY2(client.pumpUntil(second, [](const tuiotest::Client& c) { return c.cursors().size() == 1; }),
                 "no cursor arrived at the port written after the restart");
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        QVERIFY2(client.pumpUntil(second,
                                  [](const tuiotest::Client& c) {
                                      return c.count(tuiotest::Event::Removed) == 1 && c.cursors().empty();
                                  }),
                 "the cursor was not removed");
        TERMINATE(program);
    }

    // The user chose a platform nobody sees (a kiosk script, a service): no box waits for a click. --help
    // ends with 0, a second instance ends with 0, and no driver leaves the program waiting, not blocked.
    void invisiblePlatformChosenByUser_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::newRow("offscreen") << QStringLiteral("offscreen");
        QTest::newRow("minimal") << QStringLiteral("minimal");
    }
    void invisiblePlatformChosenByUser()
    {
        QFETCH(QString, platform);
        StandInDriver driver;
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        QProcessEnvironment env = headlessEnvironment(driver, runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97")); // not the automatic mode's choice
        env.insert(QStringLiteral("KORVO_STARTUP_PATIENCE_MS"), QString::number(patienceMs));
        const QStringList args{QStringLiteral("-p"), QString::number(receiver.port())};

        ProgramRun help;
        help.start(env, {QStringLiteral("--help")});
        EXPECT_EXIT(help, 20000, 0);
        QVERIFY2(help.text().contains(QStringLiteral("Usage:  Korvo TUIO [OPTIONS]")),
                 qPrintable(help.text()));

        ProgramRun first; // no driver: it waits, headless, and logs the line the box would show
        first.start(env, args);
        QVERIFY2(first.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(first.text()));
        QVERIFY(first.text().contains(QStringLiteral("Running headless on the %1 platform").arg(platform)));
        QVERIFY(first.text().contains(QString::fromUtf8("waiting for the Korvo driver\u2026")));

        ProgramRun second;
        second.start(env, args);
        EXPECT_EXIT(second, 20000, 0);
        QVERIFY2(second.text().contains(QStringLiteral("Korvo TUIO is already running.")),
                 qPrintable(second.text()));

        QVERIFY2(first.waitForLog(QStringLiteral("No Korvo driver answered within 4 s: still waiting for the "
                                                 "Korvo driver"),
                                  60000),
                 qPrintable(first.text()));
        QCOMPARE(first.process.state(), QProcess::Running);
        QVERIFY(driver.start());
        QVERIFY2(first.waitForLog(QStringLiteral("Connected to the Korvo driver"), 20000),
                 qPrintable(first.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(first);
    }

    // -b ::1 sends to an IPv6 listener; a name that does not resolve is named with the resolver's reason.
    void ipv6AndUnresolvedDestinations()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver(osctest::UdpReceiver::IPv6{});
        if (!receiver.isOpen())
            QSKIP("this host has no IPv6 loopback");
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-b"), QStringLiteral("::1"), QStringLiteral("-p"),
                       QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
        QCOMPARE(program.count(QStringLiteral("Failed to create OSC socket|cannot resolve")), 0);

        QTemporaryDir otherRuntime;
        ProgramRun unresolved;
        unresolved.start(headlessEnvironment(driver, otherRuntime),
                         {QStringLiteral("-b"), QStringLiteral("no-such-host.invalid")});
        QVERIFY2(unresolved.waitForLog(QStringLiteral("Reason: cannot resolve no-such-host\\.invalid: \\S"),
                                       20000),
                 qPrintable(unresolved.text()));
        QVERIFY2(unresolved.text().contains(
                     QRegularExpression(QStringLiteral("^cannot resolve no-such-host\\.invalid: \\S"),
                                        QRegularExpression::MultilineOption)),
                 qPrintable(unresolved.text()));
        // Headless, the box's title and text are logged apart.
        QVERIFY2(unresolved.text().contains(QStringLiteral(
                     "Korvo-TUIO-Server: Korvo-TUIO-Server failed to start due to a critical error.")),
                 qPrintable(unresolved.text()));
        TERMINATE(unresolved);
    }

    // A command line that cannot be used ends with 2 before anything starts, after one line on the error
    // stream that names what is wrong; --help ends with 0.
    void commandLineErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("line");
        QTest::newRow("bad option") << QStringList{QStringLiteral("--bogus")} << 2
                                    << QStringLiteral("korvo-tuio: unknown option --bogus");
        QTest::newRow("missing value") << QStringList{QStringLiteral("-p")} << 2
                                       << QStringLiteral("korvo-tuio: option -p needs a value");
        for (const char* port : {"0", "70000", "-5"})
            QTest::newRow(qPrintable(QStringLiteral("port %1").arg(QLatin1String(port))))
                << QStringList{QStringLiteral("-p"), QLatin1String(port)} << 2
                << QStringLiteral("korvo-tuio: port %1 is not between 1 and 65535").arg(QLatin1String(port));
        QTest::newRow("port abc") << QStringList{QStringLiteral("-p"), QStringLiteral("abc")} << 2
                                  << QStringLiteral("korvo-tuio: port abc is not a number");
        QTest::newRow("-m 2") << QStringList{QStringLiteral("-m"), QStringLiteral("2")} << 2
                              << QStringLiteral("korvo-tuio: option -m takes 1, 0, on or off, not \"2\"");
        QTest::newRow("-r yes") << QStringList{QStringLiteral("-r"), QStringLiteral("yes")} << 2
                                << QStringLiteral("korvo-tuio: option -r takes 1, 0, on or off, not \"yes\"");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QString();
    }
    void commandLineErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, line);
        StandInDriver driver;
        QTemporaryDir runtime;
        ProgramRun program;
        program.process.setProcessEnvironment(headlessEnvironment(driver, runtime));
        program.process.start(ProgramRun::programPath(), args);
        QVERIFY(program.process.waitForFinished(20000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), exitCode);
        const QString out = QString::fromLocal8Bit(program.process.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(program.process.readAllStandardError());
        if (line.isEmpty()) {
            QVERIFY2(out.startsWith(QStringLiteral("Usage:  Korvo TUIO [OPTIONS]\n")), qPrintable(out));
            QVERIFY2(
                out.contains(QStringLiteral("-b, --bind-address      Specify the TUIO destination host")),
                qPrintable(out));
            QCOMPARE(err, QString());
        } else {
            QVERIFY2(err.startsWith(line + QStringLiteral("\nUsage:  Korvo TUIO [OPTIONS]\n")),
                     qPrintable(err));
            QCOMPARE(out, QString());
        }
        QVERIFY(!(out + err).contains(QStringLiteral("Starting Korvo TUIO")));
    }

    // Our helper restarted while another home's helper holds a lower pid: noticed and reconnected, touches
    // flow again.
    void helperRestart()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        QVERIFY(other.pid() < driver.pid());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        driver.kill();
        QVERIFY(driver.start());
        QElapsedTimer sinceStart;
        sinceStart.start();
        const QString reconnected =
            QStringLiteral("Reconnected to the Korvo, znkorvowu pid %1").arg(driver.pid());
        QVERIFY2(program.waitForLog(reconnected, 20000), qPrintable(program.text()));
        qInfo("reconnection delay after a helper restart: %lld ms", sinceStart.elapsed());
        QCOMPARE(program.count(QStringLiteral("Lost the connection to the Korvo driver")), 1);
        QCOMPARE(program.count(QStringLiteral("Reconnected to the Korvo")), 1);
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // The helper dies with two fingers down: the next frame lists no cursor alive.
    void helperDeathReleasesCursors()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        for (const char* contact : {"0", "1"})
            QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QString::fromLatin1(contact),
                                    QStringLiteral("100"), QStringLiteral("100")}));
        QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) {
            const auto ids = osctest::aliveIds(b);
            return ids && ids->size() == 2;
        }));
        driver.kill();
        // Keep-alives arrive every second: without the release they would list both cursors until the helper
        // came back.
        QVERIFY2(waitForCursorBundle(receiver, 5000,
                                     [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
                 "cursors outlived the driver");
        QVERIFY(program.waitForLog(QStringLiteral("Lost the connection to the Korvo driver"), 5000));
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo"), 20000),
                 qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // Another home's helper stopping while our finger is down: the cursor stays and follows the finger.
    void otherHelperStopping()
    {
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        // Let the watchdog see both helpers first: wait until the program's own frames span two of its
        // periods.
        std::uint64_t first = 0;
        QVERIFY(waitForCursorBundle(receiver, 20000, [&first](const osctest::OscBundle& b) {
            first = first ? first : b.timeTag;
            return osctest::ntpSecondsBetween(first, b.timeTag) > 4.5;
        }));
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("100"), QStringLiteral("100")}));
        QVERIFY(waitForCursorBundle(receiver, 5000,
                                    [](const osctest::OscBundle& b) { return aliveHas(b, true); }));
        QVERIFY(other.stop());
        // Over two watchdog periods every frame still lists the cursor.
        bool emptied = false;
        waitForCursorBundle(receiver, 5000, [&](const osctest::OscBundle& b) {
            emptied = emptied || aliveHas(b, false);
            return false;
        });
        QVERIFY2(!emptied, qPrintable(program.text()));
        QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("65535"), QStringLiteral("0")}));
        QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) {
            const auto sets = osctest::setMessages(b);
            return aliveHas(b, true) && !sets.empty() && sets[0].x > 0.99f;
        }));
        QCOMPARE(program.count(QStringLiteral("Reconnected|pid changed|Lost the connection")), 0);
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        TERMINATE(program);
    }

    // The helper restarts while the program is still starting: the dead first connection is noticed.
    void helperRestartAtStart()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        driver.kill();
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(
                     QStringLiteral("Reconnected to the Korvo, znkorvowu pid %1").arg(driver.pid()), 20000),
                 qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // The program stopped while touches pour in: the helper drops it after 5 s of no progress; once
    // continued it notices, reconnects, and touches flow.
    void programStoppedWhileTouching()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        QByteArray status;
        QVERIFY(driver.control({QStringLiteral("status")}, &status));
        QVERIFY2(status.contains("clients=1\n"), status.constData());

        const QString script = run.runtime.filePath(QStringLiteral("flood.txt"));
        {
            QFile out(script);
            QVERIFY(out.open(QIODevice::WriteOnly));
            for (int i = 0; i < 60000; ++i)
                out.write(QByteArray("0 move 1 9 ") + QByteArray::number(i % 65536) + " 5\n");
        }
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGSTOP), 0);
        QVERIFY(
            driver.control({QStringLiteral("play"), script, QStringLiteral("--speed"), QStringLiteral("0")}));
        // Dropped once it took nothing for 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(
            driver.control({QStringLiteral("status")}, &status) && status.contains("clients=0\n"), 30000);
        QElapsedTimer sinceContinue;
        sinceContinue.start();
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGCONT), 0);
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo"), 20000),
                 qPrintable(program.text()));
        qInfo("reconnection delay after a dropped session: %lld ms", sinceContinue.elapsed());
        QCOMPARE(program.count(QStringLiteral("Lost the connection to the Korvo driver")), 1);
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // The helper stopped for 6 s (a hung driver): the GUI thread keeps answering at once while the
    // watchdogs' requests wait for the helper; once it goes on, the mouse emulation the program asked for
    // is restored by the watchdog, the link was never taken for lost, and touches flow.
    void stoppedHelperLeavesTheGuiFree()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QCOMPARE(driver.waitForMouseEmulation(0, 20000), 0);
        const QString channel =
            QDir(driver.environment().value(QStringLiteral("ZNKORVO_HOME"))).canonicalPath() +
            QStringLiteral("/korvo-tuio.socket");
        QTRY_VERIFY_WITH_TIMEOUT(channelAnswerMs(channel) >= 0, 20000); // listening

        // Where the system allows it, this thread and the program's GUI thread (its main thread, whose id is
        // the process id) run at real-time priority while the answers are timed: what is measured is waiting,
        // not a loaded machine's queue for the processor.
        sched_param realTime{};
        realTime.sched_priority = 10;
        const bool ownRealTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
        const bool programRealTime =
            ::sched_setscheduler(static_cast<pid_t>(program.pid()), SCHED_FIFO, &realTime) == 0;
        QVERIFY(driver.pause(true));
        QElapsedTimer stopped;
        stopped.start();
        double worst = 0;
        int answers = 0;
        while (stopped.elapsed() < 6000) {
            const double ms = channelAnswerMs(channel);
            if (ms < 0)
                break;
            worst = std::max(worst, ms);
            ++answers;
            QThread::msleep(10); // the pace of the requests, not a wait for anything
        }
        QVERIFY(driver.pause(false));
        const sched_param normal{};
        if (ownRealTime)
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        qInfo("helper stopped for 6 s: %d answers, the slowest after %.1f ms (real-time priority: %s)",
              answers, worst, ownRealTime && programRealTime ? "yes" : "no");
        QVERIFY2(answers > 0 && stopped.elapsed() >= 6000, "the program stopped answering");
        QVERIFY2(worst < 50, qPrintable(QStringLiteral("an answer took %1 ms").arg(worst)));

        // The request connection that timed out is gone: the helper gives the desktop the screens back, and
        // the watchdog switches the mouse emulation off again.
        QTRY_VERIFY2_WITH_TIMEOUT(driver.log().contains(QStringLiteral("is gone: mouse emulation on")),
                                  qPrintable(driver.log()), 20000);
        QCOMPARE(driver.waitForMouseEmulation(0, 20000), 0);
        QCOMPARE(program.count(QStringLiteral("Reconnected|pid changed|Lost the connection")), 0);
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // A listed program kept in front, another home's helper beside ours: mouse emulation goes off once and
    // stays off; the helper hears no other answer over 10 s.
    void steadyMouseEmulation()
    {
        const QStringList missing = missingDesktopTools({QStringLiteral("xclock"), QStringLiteral("xprop")});
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcess clock;
        clock.setProcessEnvironment(desktop.environment());
        clock.start(QStringLiteral("xclock"), QStringList());
        QStringList ids;
        QTRY_VERIFY_WITH_TIMEOUT(!(ids = desktop.windowIds(QStringLiteral("xclock"))).isEmpty(), 60000);
        QVERIFY(desktop.setActiveWindow(ids.first()));

        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-n"),
                       QStringLiteral("xclock")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        const QRegularExpression off(QStringLiteral("mouse emulation off\\n"));
        QTRY_VERIFY_WITH_TIMEOUT(driver.log().contains(off), 10000);
        const int seen = driver.log().size();
        // The window of observation ends with a later marker: two rotations of the display, each seen by the
        // 3 s rotation watchdog, so at least one whole period of every watchdog lies between.
        const QString rotated = QStringLiteral("Korvo device rotation has changed");
        for (const int degrees : {90, 0}) {
            const int before = program.count(rotated);
            QVERIFY(
                driver.control({QStringLiteral("rotate"), QStringLiteral("1"), QString::number(degrees)}));
            QTRY_VERIFY2_WITH_TIMEOUT(program.count(rotated) > before, qPrintable(program.text()), 20000);
        }
        const QString later = driver.log().mid(seen);
        QVERIFY2(!later.contains(QStringLiteral("mouse emulation")), qPrintable(later));
        QByteArray status;
        QVERIFY(driver.control({QStringLiteral("status")}, &status));
        QVERIFY2(status.contains("mouse_emulation=0\n"), status.constData());
        TERMINATE(program);
        endProcess(clock);
    }

    // The X server dies (a logout) while mouse emulation is off and a finger is down: the program runs its
    // shutdown before it goes, so emulation is back on and the client hears the touch end.
    void xServerKilled()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QTRY_COMPARE_WITH_TIMEOUT(driver.mouseEmulation(), 0, 10000);
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("100"), QStringLiteral("100")}));
        QVERIFY(waitForCursorBundle(receiver, 5000,
                                    [](const osctest::OscBundle& b) { return aliveHas(b, true); }));

        desktop.killServer();
        EXPECT_EXIT(program, 20000, 1);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
        QCOMPARE(driver.mouseEmulation(), 1);
        QVERIFY2(waitForCursorBundle(receiver, 5000,
                                     [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
                 "no empty bundle after the X server died");
    }

    // With no display at all the program says so, runs on, and forwards touches.
    void headlessTouches()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QVERIFY(program.text().contains(QStringLiteral("headless")));
        checkTouchFlows(driver, receiver);
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGINT), 0);
        EXPECT_EXIT(program, 20000, SIGINT);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
    }

    void settingsFileEditsTakeEffect_data()
    {
        QTest::addColumn<bool>("renameIntoPlace");
        QTest::newRow("rename into place") << true;
        QTest::newRow("rewrite in place") << false;
    }

    // The port changed in the file while the program runs, as an editor or a script does it: a finger held
    // across the change ends at the old port and moves on at the new one, the next touch goes there too, and
    // the log names the change and the new destination.
    void settingsFileEditsTakeEffect()
    {
        QFETCH(bool, renameIntoPlace);
        const auto ini = [](quint16 port) {
            return QStringLiteral(
                       "[driver]\ntuio port = %1\n\n[display 1]\ndevice name = \"Korvo Display 1\"\n"
                       "rotation = 0\nrotatedcalibration = 0\n")
                .arg(port)
                .toUtf8();
        };
        StandInDriver driver;
        osctest::UdpReceiver before;
        osctest::UdpReceiver after;
        QVERIFY(driver.writeIni(ini(before.port())));
        QVERIFY(driver.start());
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime), {});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("16384"), QStringLiteral("16384")}));
        QVERIFY2(
            waitForCursorBundle(before, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, true); }),
            "the held finger did not arrive at the first port");

        const QString path = driver.iniPath();
        if (renameIntoPlace) {
            QFile edited(path + QStringLiteral(".edited"));
            QVERIFY(edited.open(QIODevice::WriteOnly));
            QVERIFY(edited.write(ini(after.port())) > 0);
            edited.close();
            QCOMPARE(::rename(QFile::encodeName(edited.fileName()).constData(),
                              QFile::encodeName(path).constData()),
                     0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.write(ini(after.port())) > 0);
            file.close();
        }
        QVERIFY2(
            program.waitForLog(QStringLiteral("Settings changed in the store \\(tuio port\\), applied: TUIO "
                                              "Server running on 127\\.0\\.0\\.1:%1")
                                   .arg(after.port()),
                               10000),
            qPrintable(program.text()));

        // The held finger ends at the old port and shows up at the new one at once; it moves and lifts there.
        QVERIFY2(
            waitForCursorBundle(before, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
            "the held finger did not end at the first port");
        QVERIFY2(waitForCursorBundle(after, 5000,
                                     [](const osctest::OscBundle& b) {
                                         const auto ids = osctest::aliveIds(b);
                                         return ids && ids->size() == 1;
                                     }),
                 "the held finger did not show up at the new port");
        QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("49152"), QStringLiteral("32768")}));
        QVERIFY2(waitForCursorBundle(after, 5000,
                                     [](const osctest::OscBundle& b) {
                                         const auto sets = osctest::setMessages(b);
                                         return !sets.empty() && qAbs(sets[0].x - 0.75f) < 0.01f;
                                     }),
                 "the held finger's move did not arrive at the new port");
        // A new touch goes to the new port too.
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("1"),
                                QStringLiteral("16384"), QStringLiteral("49152")}));
        QVERIFY2(waitForCursorBundle(after, 5000,
                                     [](const osctest::OscBundle& b) {
                                         const auto ids = osctest::aliveIds(b);
                                         return ids && ids->size() == 2;
                                     }),
                 "the new touch did not arrive at the new port");
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("1")}));
        QVERIFY2(
            waitForCursorBundle(after, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
            "the fingers did not lift at the new port");
    }

    void streamSettingsFileEditsTakeEffect_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("added"); // lines added to [driver]; %1 is a free port
        QTest::addColumn<QString>("changed");
        QTest::addColumn<QString>("expected"); // where the next touch shows and how

        QTest::newRow("websocket port")
            << QStringList() << QStringLiteral("tuio websocket port = %1\n")
            << QStringLiteral("tuio websocket port") << QStringLiteral("websocket");
        QTest::newRow("protocol") << QStringList() << QStringLiteral("tuio protocol = 2.0\n")
                                  << QStringLiteral("tuio protocol") << QStringLiteral("/tuio2/frm");
        QTest::newRow("protocol given on the command line")
            << QStringList{QStringLiteral("--protocol"), QStringLiteral("1.1")}
            << QStringLiteral("tuio protocol = 2.0\ntuio source name = table\n")
            << QStringLiteral("tuio source name") << QStringLiteral("/tuio/2Dcur source");
    }

    // The stream and wire settings changed in the file while the program runs: the next touch shows the
    // change, except where the command line holds the value.
    void streamSettingsFileEditsTakeEffect()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, added);
        QFETCH(QString, changed);
        QFETCH(QString, expected);
        StandInDriver driver;
        osctest::UdpReceiver receiver;
        const QString head = QStringLiteral("[driver]\ntuio port = %1\n").arg(receiver.port());
        const QByteArray displays = "\n[display 1]\ndevice name = \"Korvo Display 1\"\nrotation = 0\n"
                                    "rotatedcalibration = 0\n";
        QVERIFY(driver.writeIni(head.toUtf8() + displays));
        QVERIFY(driver.start());
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime), args);
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        if (added.contains(QLatin1String("%1"))) {
            added = added.arg(port);
        }
        QVERIFY(driver.writeIni((head + added).toUtf8() + displays));
        QVERIFY2(
            program.waitForLog(
                QStringLiteral("Settings changed in the store \\(%1\\), applied: TUIO ").arg(changed), 10000),
            qPrintable(program.text()));

        QWebSocket client;
        if (expected == QLatin1String("websocket")) {
            client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            QVERIFY2(
                QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000),
                qPrintable(client.errorString()));
        }
        std::vector<osctest::OscBundle> overWebSocket;
        QObject::connect(&client, &QWebSocket::binaryMessageReceived, [&](const QByteArray& message) {
            if (auto bundle = osctest::decodeBundle(message.constData(), std::size_t(message.size()))) {
                overWebSocket.push_back(*bundle);
            }
        });
        receiver.drain(50);
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("16384"), QStringLiteral("16384")}));
        const auto isTouch = [&expected](const osctest::OscBundle& b) {
            if (b.messages.empty()) {
                return false;
            }
            const osctest::OscMessage& first = b.messages.front();
            if (expected == QLatin1String("/tuio2/frm")) {
                return first.address == "/tuio2/frm" &&
                       std::any_of(b.messages.begin(), b.messages.end(),
                                   [](const osctest::OscMessage& m) { return m.address == "/tuio2/ptr"; });
            }
            if (expected == QLatin1String("/tuio/2Dcur source")) {
                return first.address == "/tuio/2Dcur" && first.args.size() == 2 &&
                       first.args[0].s == "source" &&
                       QString::fromStdString(first.args[1].s).startsWith(QStringLiteral("table@")) &&
                       !osctest::setMessages(b).empty();
            }
            return aliveHas(b, true) && !osctest::setMessages(b).empty();
        };
        if (expected == QLatin1String("websocket")) {
            QVERIFY2(
                QTest::qWaitFor(
                    [&] { return std::any_of(overWebSocket.begin(), overWebSocket.end(), isTouch); }, 10000),
                "the touch did not arrive over the WebSocket");
        } else {
            const QDeadlineTimer deadline(10000);
            bool seen = false;
            while (!seen && !deadline.hasExpired()) {
                const auto bundle =
                    receiver.receiveBundle(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
                seen = bundle && isTouch(*bundle);
            }
            QVERIFY2(seen, "the touch did not arrive in the expected form");
        }
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
    }

    // The program sends while nobody listens, so the kernel holds a refusal for its next datagram; a client
    // that starts then gets the next tap, in every round.
    void firstTapAfterAClientStarts()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        quint16 port = 0;
        {
            osctest::UdpReceiver probe; // a free port, closed again
            QVERIFY(probe.isOpen());
            port = probe.port();
        }
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime), {QStringLiteral("-p"), QString::number(port)});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        const auto tap = [&driver](const QString& x) {
            return driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"), x,
                                   QStringLiteral("16384")}) &&
                   driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")});
        };
        for (int round = 0; round < 10; ++round) {
            QVERIFY(tap(QStringLiteral("16384")));
            QVERIFY(tap(QStringLiteral("16384")));
            osctest::UdpReceiver receiver(port);
            QVERIFY(receiver.isOpen());
            QVERIFY(tap(QStringLiteral("49152")));
            tuiotest::Client client;
            const bool arrived = client.pumpUntil(
                receiver,
                [](const tuiotest::Client& c) {
                    return std::any_of(c.events().begin(), c.events().end(), [](const tuiotest::Event& e) {
                        return e.kind == tuiotest::Event::Added && qAbs(e.x - 0.75f) < 0.01f;
                    });
                },
                5000);
            QVERIFY2(arrived, qPrintable(QStringLiteral("round %1, the client saw:\n").arg(round) +
                                         QString::fromStdString(client.describe())));
        }
        TERMINATE(program);
    }

    // A second start for the same user and driver home says so and ends with 0 before it reaches the
    // driver; the first program goes on sending. Another driver home is another program. A lock left by a
    // killed run does not block the next start.
    void secondInstance()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        const QProcessEnvironment env = headlessEnvironment(driver, runtime);
        const QStringList args{QStringLiteral("-p"), QString::number(receiver.port())};
        auto first = std::make_unique<ProgramRun>();
        first->start(env, args);
        QVERIFY2(first->waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(first->text()));

        ProgramRun second;
        second.start(env, args);
        EXPECT_EXIT(second, 20000, 0);
        const QString said = second.text();
        QCOMPARE(said.count(QStringLiteral("Korvo TUIO is already running for this user and driver home")),
                 1);
        QVERIFY2(said.contains(QStringLiteral("Korvo TUIO is already running.")),
                 qPrintable(said)); // the box
        QVERIFY2(!said.contains(QStringLiteral("connecting to the Korvo")), qPrintable(said));
        QCOMPARE(first->process.state(), QProcess::Running);
        checkTouchFlows(driver, receiver);

        QTemporaryDir otherHome;
        QProcessEnvironment otherEnv = env;
        otherEnv.insert(QStringLiteral("ZNKORVO_HOME"), otherHome.path());
        ProgramRun other; // no helper runs there: it gets as far as the driver and waits for one
        other.start(otherEnv, args);
        QVERIFY2(other.waitForLog(QString::fromUtf8("waiting for the Korvo driver\u2026"), 20000),
                 qPrintable(other.text()));
        TERMINATE(other);

        QCOMPARE(::kill(static_cast<pid_t>(first->pid()), SIGKILL), 0);
        first->waitForExit(20000);
        first.reset();
        ProgramRun next;
        next.start(env, args);
        QVERIFY2(next.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(next.text()));
        QCOMPARE(::kill(static_cast<pid_t>(next.pid()), SIGINT), 0);
        EXPECT_EXIT(next, 20000, SIGINT);
    }

    // The lock belongs to the user and the driver home, not to the environment: a program without
    // XDG_RUNTIME_DIR and one with it are one program. What another user plants in a shared folder (a
    // stand-in for /tmp: the runtime folder Qt falls back to, and a lock at the name earlier versions used
    // there) stops nothing.
    void lockBelongsToTheUserAndHome()
    {
        if (::geteuid() != 0)
            QSKIP("planting files as another user (setpriv) needs root");
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
        QTemporaryDir runtime;
        const QProcessEnvironment withRuntime = headlessEnvironment(driver, runtime);
        QProcessEnvironment withoutRuntime = withRuntime;
        withoutRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        withoutRuntime.insert(QStringLiteral("TMPDIR"), shared.path());

        const QString home = QDir(withRuntime.value(QStringLiteral("ZNKORVO_HOME"))).canonicalPath();
        const QString oldName = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::number(static_cast<qulonglong>(::getuid())) + '\0' +
                                         QFile::encodeName(home),
                                     QCryptographicHash::Sha1)
                .toHex()
                .left(16));
        const passwd* account = ::getpwuid(::geteuid());
        QVERIFY(account != nullptr);
        QProcess plant;
        plant.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                     QStringLiteral("--clear-groups"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("mkdir -m 700 \"$1/runtime-$2\" && : > \"$1/korvo-tuio-$3.lock\""),
                     QStringLiteral("sh"), shared.path(), QString::fromLocal8Bit(account->pw_name), oldName});
        QVERIFY(plant.waitForFinished(20000));
        QVERIFY2(plant.exitCode() == 0, plant.readAllStandardError().constData());

        const QStringList args{QStringLiteral("-p"), QString::number(receiver.port())};
        ProgramRun first;
        first.start(withoutRuntime, args);
        QVERIFY2(first.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(first.text()));
        QVERIFY(QFileInfo::exists(home + QStringLiteral("/korvo-tuio.lock")));
        QCOMPARE(QDir(shared.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
                 2);
        ProgramRun second;
        second.start(withRuntime, args);
        EXPECT_EXIT(second, 20000, 0);
        QVERIFY2(second.text().contains(QStringLiteral("Korvo TUIO is already running.")),
                 qPrintable(second.text()));
        QVERIFY2(!second.text().contains(QStringLiteral("connecting to the Korvo")),
                 qPrintable(second.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(first);
    }

    // Without any tray the program says so once; a tray that appears later still gets the icon.
    void trayAppearsLater()
    {
        TraylessDesktop session; // its bus has no StatusNotifierWatcher either
        QString error;
        QVERIFY2(session.start(&error), qPrintable(error));
        ProgramRun program;
        session.startProgram(program);
        const QString noTray = QStringLiteral("No system tray is available yet");
        QVERIFY2(program.waitForLog(noTray, 20000), qPrintable(program.text()));

        QVERIFY2(session.desktop.startTray(&error), qPrintable(error));
        QVERIFY2(!session.desktop.waitForWindow(QStringLiteral("korvo-tuio"), 0, 10, 20000).isEmpty(),
                 "the tray icon did not dock in the tray that appeared later");
        QCOMPARE(program.count(noTray), 1);
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        EXPECT_EXIT(program, 20000, SIGTERM);
    }

    // Without a tray the program names what would give one, and a later start (plain, or with --settings)
    // has the running program open its settings dialog instead of a second one running; a dialog already
    // open is not doubled.
    void settingsFromAnotherStart()
    {
        TraylessDesktop session;
        QString error;
        QVERIFY2(session.start(&error), qPrintable(error));
        ProgramRun program;
        session.startProgram(program);
        QVERIFY2(program.waitForLog(QStringLiteral("No system tray is available yet"), 20000),
                 qPrintable(program.text()));
        QVERIFY2(program.text().contains(QStringLiteral("gnome-shell-extension-appindicator")),
                 qPrintable(program.text()));
        const QString title = QStringLiteral("Korvo TUIO Settings");
        QVERIFY(session.desktop.windowIds(title).isEmpty());

        for (const QStringList& args : {QStringList(), QStringList{QStringLiteral("--settings")}}) {
            ProgramRun later;
            session.startProgram(later, args);
            EXPECT_EXIT(later, 20000, 0);
            QVERIFY2(
                later.text().contains(QStringLiteral("Asked the running Korvo TUIO to open its settings")),
                qPrintable(later.text()));
            QVERIFY2(QTest::qWaitFor([&] { return !session.desktop.windowIds(title).isEmpty(); }, 20000),
                     qPrintable(program.text()));
        }
        QVERIFY2(QTest::qWaitFor([&] { return program.count(QStringLiteral("Opening the settings")) == 2; },
                                 20000),
                 qPrintable(program.text()));
        QCOMPARE(session.desktop.windowIds(title).size(), 1);
        TERMINATE(program);
    }

    // With a StatusNotifierWatcher on the session bus the icon registers there as a StatusNotifierItem, its
    // menu is readable over D-Bus, and its Quit works from there.
    void statusNotifierTray()
    {
        TraylessDesktop session;
        QString error;
        QVERIFY2(session.start(&error), qPrintable(error));
        QDBusConnection connection = session.bus.connection();
        QVERIFY(connection.isConnected());
        FakeStatusNotifierWatcher watcher;
        QVERIFY(connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                          QDBusConnection::ExportAllContents));
        QVERIFY(connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        ProgramRun program;
        session.startProgram(program);
        // The program asks the watcher over the bus, so this process must keep answering while it waits.
        QVERIFY2(QTest::qWaitFor(
                     [&] { return !watcher.items.isEmpty() || program.count(QStringLiteral("Exiting")) > 0; },
                     20000),
                 qPrintable(program.text()));
        QCOMPARE(watcher.items.size(), 1);
        const QString service = watcher.items.first();
        QCOMPARE(connection.interface()->servicePid(service).value(), uint(program.pid()));
        QCOMPARE(program.count(QStringLiteral("No system tray")), 0);

        QDBusMessage layoutCall = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                                 QStringLiteral("com.canonical.dbusmenu"),
                                                                 QStringLiteral("GetLayout"));
        layoutCall << 0 << -1 << QStringList();
        // Asked without blocking: the program may itself be waiting for the watcher in this process.
        QDBusPendingCall pending = connection.asyncCall(layoutCall, 20000);
        QVERIFY(QTest::qWaitFor([&] { return pending.isFinished(); }, 25000));
        const QDBusMessage layout = pending.reply();
        QVERIFY2(layout.type() == QDBusMessage::ReplyMessage && layout.arguments().size() == 2,
                 qPrintable(layout.errorMessage()));
        int quitId = -1;
        const QStringList labels = menuLabels(readMenuItem(layout.arguments().at(1).value<QDBusArgument>()),
                                              QStringLiteral("_Quit"), &quitId);
        QVERIFY2(labels.size() >= 3 && labels.first() == QStringLiteral("Korvo TUIO") && quitId >= 0,
                 qPrintable(labels.join(QLatin1Char('|'))));

        QDBusMessage click =
            QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                           QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        click << quitId << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        QVERIFY(connection.send(click));
        QVERIFY2(QTest::qWaitFor([&] { return program.process.state() == QProcess::NotRunning; }, 20000),
                 qPrintable(program.text()));
        EXPECT_EXIT(program, 1000, 0);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
    }

    // A watcher that forgets the icon (silently soon after taking it, or saying so later) gets it again
    // within 5 s, with one line in the log each time; a watcher that restarts gets it from Qt, without a
    // line. While the icon is listed the program reads nothing from the watcher.
    void statusNotifierTrayForgets()
    {
        TraylessDesktop session;
        QString error;
        QVERIFY2(session.start(&error), qPrintable(error));
        QDBusConnection connection = session.bus.connection();
        QVERIFY(connection.isConnected());
        FakeStatusNotifierWatcher watcher;
        QVERIFY(connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                          QDBusConnection::ExportAllContents));
        const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
        QVERIFY(connection.registerService(watcherName));

        ProgramRun program;
        session.startProgram(program);
        const auto registered = [&](int timeoutMs) {
            return QTest::qWaitFor([&] { return watcher.items.size() == 1; }, timeoutMs);
        };
        QVERIFY2(registered(20000), qPrintable(program.text()));
        const QString service = watcher.items.first();
        QCOMPARE(connection.interface()->servicePid(service).value(), uint(program.pid()));
        const QString dropped = QStringLiteral("no longer lists the Korvo TUIO icon");

        // Forgotten at once, without a word (as GNOME's AppIndicator extension does now and then).
        watcher.items.clear();
        QVERIFY2(registered(5000), qPrintable(program.text()));
        QCOMPARE(watcher.items, QStringList{service});
        QTRY_COMPARE_WITH_TIMEOUT(program.count(dropped), 1, 5000);

        // Once it has looked a few times after the registration, it stops looking while the icon is listed.
        const int readsThen = watcher.reads;
        QVERIFY2(QTest::qWaitFor([&] { return watcher.reads >= readsThen + 3; }, 20000),
                 qPrintable(QStringLiteral("%1 reads").arg(watcher.reads - readsThen)));
        const int readsSettled = watcher.reads;
        QTest::qWait(5000);
        QCOMPARE(watcher.reads, readsSettled);

        // Forgotten later, with the watcher's signal.
        watcher.items.clear();
        emit watcher.StatusNotifierItemUnregistered(service);
        QVERIFY2(registered(5000), qPrintable(program.text()));
        QCOMPARE(watcher.items, QStringList{service});
        QCOMPARE(program.count(dropped), 2);

        // The watcher restarts with an empty list: Qt registers the icon with it again.
        QVERIFY(connection.unregisterService(watcherName));
        watcher.items.clear();
        QVERIFY(connection.registerService(watcherName));
        QVERIFY2(registered(5000), qPrintable(program.text()));
        QCOMPARE(watcher.items, QStringList{service});
        // Its looks after the restart find the icon listed.
        const int readsRestarted = watcher.reads;
        QVERIFY(QTest::qWaitFor([&] { return watcher.reads > readsRestarted; }, 20000));
        QCOMPARE(watcher.items, QStringList{service});
        QCOMPARE(program.count(dropped), 2);
        TERMINATE(program);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
