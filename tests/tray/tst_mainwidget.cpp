// The main widget against the driver stand-in, offscreen: the watchdog slots, the tray menu and the
// change-history window. The helper runs in a private driver home that this process uses too.
#include "ChangeHistoryWindow.h"
#include "DesktopSession.h"
#include "DriverLink.h"
#include "DriverSessionProbe.h"
#include "MessageBoxes.h"
#include "QMainWidget.h"
#include "StandInDriver.h"
#include "TUIOFrameThread.h"
#include "TUIONumbering.h"
#include "ZnReceiver.h"
#include "driver.h"
#include "prefs.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>

namespace {

// The driver's thread logs too (a lost link): the lines are kept under a lock of their own.
std::mutex logMutex;
QStringList logLines;

QStringList loggedLines()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
}

void collectLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logLines << message;
}

int logCount(const QString& text)
{
    int n = 0;
    for (const QString& line : loggedLines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// Touch states of contact 4 heard by the test's own driver callback. The library hands each event to its
// callbacks one after the other, in the order they registered, on one thread: registered after the
// session's, this one hears an event only once the session has handled it.
std::atomic<int> heardContact4{0};
void ZNAPI_CALL hearContact4(uint32_t, const ZnDataEvent* event)
{
    if (event->type == ZnEventTouchState && event->contact == 4)
        ++heardContact4;
}

// The test's driver session, current for the whole run.
DriverSession* session = nullptr;

// Read under the lock: a copy of a display's maps shares their data with the callback's until it writes.
bool contactIsDown(unsigned char device, int contact)
{
    std::lock_guard<std::mutex> guard(DriverSessionProbe::lock(*session));
    return DriverSessionProbe::deviceStates(*session).value(device).touching.value(contact, false);
}

QPair<double, double> contactPosition(unsigned char device, int contact)
{
    std::lock_guard<std::mutex> guard(DriverSessionProbe::lock(*session));
    return DriverSessionProbe::deviceStates(*session).value(device).positions.value(contact);
}

QString frontProcess()
{
    return DriverSessionProbe::frontProcessName(*session);
}

const QString serverLine = QStringLiteral("TUIO Server running on 127.0.0.1:3333");
const QString connectedLine = QStringLiteral("Korvo driver connected");
const QString notConnectedLine = QString::fromUtf8("Korvo driver not connected, retrying\u2026");
const QString waitingLine = QString::fromUtf8("waiting for the Korvo driver\u2026");

QString toolTip(const QString& destination, const QString& driver, int touches)
{
    return QStringLiteral("Korvo TUIO " KORVO_VERSION "\nTUIO to %1\n%2\nTouches: %3")
        .arg(destination, driver)
        .arg(touches);
}

int deviceRotation(unsigned char device)
{
    return DriverSessionProbe::deviceState(*session, device).rotation;
}

} // namespace

class TestMainWidget : public QObject
{
    Q_OBJECT

private:
    StandInDriver helper; // points this process's ZNKORVO_HOME at its private home
    FrameWake frameWake;
    TUIONumbering numbering;
    DriverSession ownSession{numbering, frameWake};
    DriverLink link{ownSession}; // its watchdogs are run by hand here, not by timers
    TUIOFrameThread frameThread{frameWake, [this] { ZnSendTUIOFrames(ownSession); },
                                [this] { return ownSession.tuioQuietMs() / 1000.0; }};
    QMainWidget* widget = nullptr;

    QString statusText() const { return widget->contextMenu()->actions().at(2)->text(); }
    QString trayToolTip() const { return widget->findChild<QSystemTrayIcon*>()->toolTip(); }

    // Opens the settings from the menu and saves them as they are.
    void saveSettings()
    {
        QTimer::singleShot(0, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->accept();
        });
        widget->showSettingsWindow();
    }

    // Runs a watchdog as its timer would, and waits until the driver has answered its requests and the
    // watchdog has decided on the answers.
    bool tick(void (DriverLink::*watchdog)())
    {
        (link.*watchdog)();
        return QTest::qWaitFor([this] { return !link.requestsPending(); }, 15000);
    }

    // Runs the watchdog, as its timer would, until the link is up again (it backs off between attempts).
    void reconnect()
    {
        QTRY_VERIFY_WITH_TIMEOUT(tick(&DriverLink::checkKorvoState) && session->driverConnected(), 15000);
    }

private slots:
    // Started before the driver's helper, as at a login: the link waits and says so, then connects once the
    // helper is there. Each state change is one log line; failed attempts add none.
    void initTestCase()
    {
        qInstallMessageHandler(collectLog);
        session = &ownSession;
        QVERIFY(!link.connectAtStart());
        QCOMPARE(link.state(), DriverLink::State::Waiting);
        QCOMPARE(logCount(QStringLiteral("No Korvo driver answers yet: ") + waitingLine), 1);
        ZnLoadReceiverSettings(*session);
        ZnInitializeTUIOServer(*session);
        frameThread.start();
        widget = new QMainWidget(ownSession, link);
        widget->createTrayIcon();
        clearLog();
        for (int round = 0; round < 4; ++round)
            QVERIFY(tick(&DriverLink::checkKorvoState));
        QCOMPARE(loggedLines(), QStringList());
        QCOMPARE(statusText(), waitingLine);
        QCOMPARE(trayToolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), waitingLine, 0));

        QVERIFY(helper.start());
        reconnect();
        QCOMPARE(link.state(), DriverLink::State::Connected);
        QCOMPARE(statusText(), serverLine);
        QCOMPARE(
            loggedLines(),
            QStringList{QStringLiteral("Connected to the Korvo driver, znkorvowu pid %1").arg(helper.pid())});
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(nullptr);
        frameThread.requestStop();
        QVERIFY(frameThread.wait(5000));
        ZnTerminateKorvo(*session, true);
        ZnTerminateTUIOServer(*session);
        delete widget;
    }

    void init() { clearLog(); }

    void menuLinesInOrder()
    {
        QMenu* menu = widget->contextMenu();
        QVERIFY(menu);
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 9);
        const QStringList texts = {QStringLiteral("Korvo TUIO"),
                                   QString::fromUtf8("Copyright \u00a9 2026 The Korvo TUIO authors"),
                                   serverLine,
                                   QString(),
                                   QStringLiteral("&Settings..."),
                                   QStringLiteral("&Change History"),
                                   QStringLiteral("C&alibrate..."),
                                   QString(),
                                   QStringLiteral("&Quit")};
        for (int i = 0; i < actions.size(); ++i) {
            QCOMPARE(actions[i]->text(), texts[i]);
            QCOMPARE(actions[i]->isSeparator(), i == 3 || i == 7);
            QCOMPARE(actions[i]->isEnabled(), i > 2);
        }

        const QList<QSystemTrayIcon*> icons = widget->findChildren<QSystemTrayIcon*>();
        QCOMPARE(icons.size(), 1);
        QCOMPARE(icons[0]->contextMenu(), menu);
        QCOMPARE(icons[0]->toolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), connectedLine, 0));
        QCOMPARE(icons[0]->icon().availableSizes(), QList<QSize>{QSize(32, 32)});
    }

    void changeHistoryOpensOneWindow()
    {
        widget->showChangeHistoryWindow();
        QList<ChangeHistoryWindow*> windows = widget->findChildren<ChangeHistoryWindow*>();
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows[0]->isVisible());
        windows[0]->close();
        QVERIFY(!windows[0]->isVisible());
        widget->showChangeHistoryWindow();
        QCOMPARE(widget->findChildren<ChangeHistoryWindow*>(), windows);
        QVERIFY(windows[0]->isVisible());
        windows[0]->close();
    }

    // Ours restarted while another home's helper holds a lower pid: the loss is noticed at once, every
    // failed attempt is retried, each state change is one log line, and touches flow again.
    void helperRestartReconnects()
    {
        OtherHomeHelper other;
        QVERIFY(other.start());
        helper.kill();
        QVERIFY(helper.start());
        QVERIFY(other.pid() < helper.pid());
        reconnect();
        clearLog();
        QVERIFY(tick(&DriverLink::checkKorvoState));
        QVERIFY(session->driverConnected());
        QCOMPARE(loggedLines(), QStringList());

        helper.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!session->driverConnected(), 5000);
        // Logged by the driver's thread just after the link was marked down.
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Lost the connection to the Korvo driver")), 1,
                                  5000);
        for (int round = 0; round < 6; ++round) // no helper: attempts fail and log nothing
            QVERIFY(tick(&DriverLink::checkKorvoState));
        QCOMPARE(link.state(), DriverLink::State::Lost);
        QCOMPARE(loggedLines().size(), 1);
        QVERIFY(helper.start());
        reconnect();
        QCOMPARE(logCount(QStringLiteral("Reconnected to the Korvo, znkorvowu pid %1").arg(helper.pid())), 1);
        QCOMPARE(loggedLines().size(), 2);
        QVERIFY(tick(&DriverLink::checkKorvoState));
        QVERIFY(tick(&DriverLink::checkKorvoState));
        QCOMPARE(logCount(QStringLiteral("Reconnected")), 1);

        QVERIFY(helper.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("3"),
                                QStringLiteral("1000"), QStringLiteral("1000")}));
        QTRY_VERIFY_WITH_TIMEOUT(contactIsDown(1, 3), 5000);
        QVERIFY(helper.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("3")}));
        QTRY_VERIFY_WITH_TIMEOUT(!contactIsDown(1, 3), 5000);
    }

    // While the driver link is down the status line says so, and the server line comes back with the link.
    void statusFollowsTheDriverLink()
    {
        QVERIFY(tick(&DriverLink::checkKorvoState));
        QCOMPARE(statusText(), serverLine);
        helper.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!session->driverConnected(), 5000);
        QVERIFY(tick(&DriverLink::checkKorvoState)); // the watchdog's tick: the attempt fails
        QCOMPARE(statusText(), notConnectedLine);
        QCOMPARE(trayToolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), notConnectedLine, 0));
        QVERIFY(helper.start());
        reconnect();
        QCOMPARE(statusText(), serverLine);
        QCOMPARE(trayToolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), connectedLine, 0));
    }

    // The tooltip counts the fingers down at the watchdog's tick, and follows a Save to a new destination.
    void toolTipFollowsTouchesAndSave()
    {
        for (const char* contact : {"8", "9"})
            QVERIFY(helper.control({QStringLiteral("down"), QStringLiteral("1"), QString::fromLatin1(contact),
                                    QStringLiteral("3000"), QStringLiteral("3000")}));
        QTRY_VERIFY_WITH_TIMEOUT(contactIsDown(1, 8) && contactIsDown(1, 9), 5000);
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QCOMPARE(trayToolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), connectedLine, 2));
        QVERIFY(helper.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("8")}));
        QTRY_VERIFY_WITH_TIMEOUT(!contactIsDown(1, 8), 5000);
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QCOMPARE(trayToolTip(), toolTip(QStringLiteral("127.0.0.1:3333"), connectedLine, 1));
        QVERIFY(helper.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("9")}));
        QTRY_VERIFY_WITH_TIMEOUT(!contactIsDown(1, 9), 5000);

        for (int port : {3334, 3333}) {
            QVERIFY(prefSetSetting("tuio port", port, ZnPrefDWORD, 0));
            saveSettings();
            const QString destination = QStringLiteral("127.0.0.1:%1").arg(port);
            QCOMPARE(statusText(), QStringLiteral("TUIO Server running on ") + destination);
            QCOMPARE(trayToolTip(), toolTip(destination, connectedLine, 0));
        }
    }

    // A listener port typed into the settings dialog listens once Save is clicked; 0 closes it again.
    void savedStreamPortListens_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("TCP") << "tcpPortLineEdit";
        QTest::newRow("WebSocket") << "webSocketPortLineEdit";
    }

    void savedStreamPortListens()
    {
        QFETCH(QString, field);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        const auto accepts = [port] {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, port);
            return client.waitForConnected(2000);
        };
        QVERIFY(!accepts());
        for (const QString& text : {QString::number(port), QStringLiteral("0")}) {
            QTimer::singleShot(0, [field, text] {
                auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!dialog)
                    return;
                dialog->findChild<QLineEdit*>(field)->setText(text);
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            });
            widget->showSettingsWindow();
            QCOMPARE(prefGetSetting(field.startsWith("tcp") ? "tuio tcp port" : "tuio websocket port",
                                    ZnPrefDWORD, 0)
                         .toInt(),
                     text.toInt());
            QTRY_COMPARE_WITH_TIMEOUT(accepts(), text != "0", 10000);
        }
    }

    // Our helper dies with two fingers down: both contacts are released at once, not at the reconnection.
    void helperDeathReleasesTouches()
    {
        for (const char* contact : {"5", "6"})
            QVERIFY(helper.control({QStringLiteral("down"), QStringLiteral("1"), QString::fromLatin1(contact),
                                    QStringLiteral("2000"), QStringLiteral("2000")}));
        QTRY_VERIFY_WITH_TIMEOUT(contactIsDown(1, 5) && contactIsDown(1, 6), 5000);
        helper.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!contactIsDown(1, 5) && !contactIsDown(1, 6), 5000);
        QVERIFY(helper.start());
        reconnect();
    }

    // Another home's helper stopping while our finger is down is none of our business.
    void otherHelperStoppingDisturbsNothing()
    {
        OtherHomeHelper other;
        QVERIFY(other.start());
        QVERIFY(tick(&DriverLink::checkKorvoState));
        QVERIFY(helper.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("7"),
                                QStringLiteral("0"), QStringLiteral("0")}));
        QTRY_VERIFY_WITH_TIMEOUT(contactIsDown(1, 7), 5000);
        clearLog();
        QVERIFY(other.stop());
        for (int round = 0; round < 3; ++round)
            QVERIFY(tick(&DriverLink::checkKorvoState));
        QCOMPARE(loggedLines(), QStringList());
        QVERIFY(contactIsDown(1, 7));
        QVERIFY(helper.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("7"),
                                QStringLiteral("65535"), QStringLiteral("0")}));
        QTRY_VERIFY_WITH_TIMEOUT(contactPosition(1, 7).first == 1.0, 5000);
        QVERIFY(helper.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("7")}));
        QTRY_VERIFY_WITH_TIMEOUT(!contactIsDown(1, 7), 5000);
    }

    // A quit right after a request timed out (the library then refuses calls for a second) still switches
    // mouse emulation back on; a helper that never answers gets the failure logged.
    void exitRestoresMouseEmulation_data()
    {
        QTest::addColumn<bool>("helperComesBack");
        QTest::newRow("after a timeout") << true;
        QTest::newRow("helper stuck") << false;
    }
    void exitRestoresMouseEmulation()
    {
        QFETCH(bool, helperComesBack);
        QCOMPARE(DLL_ZnApiMousePortInterfaceEnable(0), 1);
        QVERIFY(helper.pause(true));
        QCOMPARE(DLL_ZnApiMousePortInterfaceEnable(0), 0); // times out
        if (helperComesBack)
            QVERIFY(helper.pause(false));
        ZnTerminateKorvo(*session, true);
        if (!helperComesBack)
            QVERIFY(helper.pause(false));
        QCOMPARE(logCount(QStringLiteral("Failed to switch the Korvo's mouse emulation back on at exit.")),
                 helperComesBack ? 0 : 1);
        if (helperComesBack)
            QCOMPARE(helper.mouseEmulation(), 1);
        QVERIFY(ZnInitializeKorvo(*session));
        QVERIFY(session->driverConnected());
        ZnApplyMouseEmulation(*session);
        QCOMPARE(helper.mouseEmulation(), 1);
    }

    void rotationChangeIsReRead()
    {
        QVERIFY(tick(&DriverLink::checkMonitorRotation));
        QCOMPARE(logCount(QStringLiteral("rotation has changed")), 0);
        const int before = deviceRotation(1);
        const int after = (before + 90) % 360;
        QVERIFY(helper.control({QStringLiteral("rotate"), QStringLiteral("1"), QString::number(after)}));
        QTRY_VERIFY_WITH_TIMEOUT(ZnDeviceRotationChanged(*session), 5000);
        clearLog();
        QVERIFY(tick(&DriverLink::checkMonitorRotation));
        QCOMPARE(logCount(QStringLiteral("Korvo device rotation has changed, updating...")), 1);
        QCOMPARE(deviceRotation(1), after);
        QVERIFY(tick(&DriverLink::checkMonitorRotation));
        QCOMPARE(logCount(QStringLiteral("rotation has changed")), 1);
        QVERIFY(helper.control({QStringLiteral("rotate"), QStringLiteral("1"), QString::number(before)}));
    }

    // The calibration tool suspends forwarding and mouse emulation; closing it resumes both.
    void calibrationSuspendsForwarding()
    {
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QVERIFY(DriverSessionProbe::forwardingEnabled(*session));
        QCOMPARE(helper.mouseEmulation(), 1);
        QVERIFY(helper.control({QStringLiteral("calibration"), QStringLiteral("on")}));
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QVERIFY(!DriverSessionProbe::forwardingEnabled(*session));
        QCOMPARE(helper.mouseEmulation(), 0);
        heardContact4 = 0;
        QVERIFY(DLL_ZnApiRegisterDataCallback(0, 0, ZnEventTouchState, &hearContact4));
        QVERIFY(helper.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("4"),
                                QStringLiteral("1000"), QStringLiteral("1000")}));
        QTRY_COMPARE_WITH_TIMEOUT(heardContact4.load(), 1, 10000);
        QVERIFY(DLL_ZnApiUnregisterDataCallback(&hearContact4));
        QVERIFY(!contactIsDown(1, 4));
        QVERIFY(helper.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("4")}));
        QVERIFY(helper.control({QStringLiteral("calibration"), QStringLiteral("off")}));
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QVERIFY(DriverSessionProbe::forwardingEnabled(*session));
        QCOMPARE(helper.mouseEmulation(), 1);
    }

    // "Calibrate..." starts the driver's tool; the watchdog sees it and pauses, and resumes when it ends.
    void calibrateStartsTheDriversTool()
    {
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray(ZNKORVOCALIB_DIR ":") + path);
        const qint64 pid = widget->launchCalibrationTool();
        qputenv("PATH", path);
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(ZnCalibrationToolRunning(*session), 15000);
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QVERIFY(!DriverSessionProbe::forwardingEnabled(*session));
        QCOMPARE(helper.mouseEmulation(), 0);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0); // ended as a crash would: the helper lets it go
        QTRY_VERIFY_WITH_TIMEOUT(!ZnCalibrationToolRunning(*session), 15000);
        QVERIFY(tick(&DriverLink::checkKorvoCalibrating));
        QVERIFY(DriverSessionProbe::forwardingEnabled(*session));
        QCOMPARE(helper.mouseEmulation(), 1);
    }

    // In a build tree the tool is in driver/, beside the program's src/; installed, beside the program; else
    // on PATH. Where there is none, a box says so.
    void calibrationToolIsFoundFromABuildTree()
    {
        const QByteArray path = qgetenv("PATH");
        const QString tool = QFileInfo(QStringLiteral(ZNKORVOCALIB_DIR "/znkorvocalib")).canonicalFilePath();
        QVERIFY(!tool.isEmpty());
        const QTemporaryDir empty;
        QVERIFY(empty.isValid());
        qputenv("PATH", QFile::encodeName(empty.path()));
        const QString fromBuildTree = QMainWidget::findCalibrationTool(QStringLiteral(KORVO_TUIO_DIR));
        const QString beside = QMainWidget::findCalibrationTool(QStringLiteral(ZNKORVOCALIB_DIR));
        const QString nowhere = QMainWidget::findCalibrationTool(empty.path());
        const bool wasHeadless = runningHeadless();
        setRunningHeadless(true);                           // the box's text is logged
        const qint64 pid = widget->launchCalibrationTool(); // from tests/tray: nothing beside it
        setRunningHeadless(wasHeadless);
        qputenv("PATH", QByteArray(ZNKORVOCALIB_DIR));
        const QString onPath = QMainWidget::findCalibrationTool(empty.path());
        qputenv("PATH", path);
        QCOMPARE(fromBuildTree, tool);
        QCOMPARE(beside, tool);
        QCOMPARE(nowhere, QString());
        QCOMPARE(onPath, tool);
        QCOMPARE(pid, qint64(-1));
        QCOMPARE(logCount(QStringLiteral("Korvo TUIO: Cannot calibrate: the driver's calibration tool "
                                         "znkorvocalib was not found beside Korvo TUIO")),
                 1);
    }

    // The frontmost window's program is passed on when it changes: a listed one switches mouse emulation off.
    void frontProcessChangeIsPassedOn()
    {
        const QStringList missing = missingDesktopTools({QStringLiteral("xclock"), QStringLiteral("xprop")});
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        QProcess clock;
        clock.setProcessEnvironment(desktop.environment());
        clock.start(QStringLiteral("xclock"), QStringList());
        QStringList ids;
        QTRY_VERIFY_WITH_TIMEOUT(!(ids = desktop.windowIds(QStringLiteral("xclock"))).isEmpty(), 60000);
        const auto setActive = [&desktop](const QString& id) { return desktop.setActiveWindow(id); };
        const QByteArray savedDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", desktop.display().toLocal8Bit());
        prefSetOverride("tuio apps without mouse emulation", QStringList{QStringLiteral("xclock")});
        ZnLoadReceiverSettings(*session);

        QVERIFY(setActive(QStringLiteral("0")));
        QVERIFY(tick(&DriverLink::checkFrontProcessChanged));
        QCOMPARE(frontProcess(), QString());
        QCOMPARE(helper.mouseEmulation(), 1);
        QVERIFY(setActive(ids.first()));
        QVERIFY(tick(&DriverLink::checkFrontProcessChanged));
        QCOMPARE(frontProcess(), QStringLiteral("xclock"));
        QCOMPARE(helper.mouseEmulation(), 0);
        // With the rule set, the tooltip names the source that answers.
        widget->refreshStatus();
        QVERIFY2(trayToolTip().endsWith(QStringLiteral("\nFront window: X11")), qPrintable(trayToolTip()));
        QVERIFY(setActive(QStringLiteral("0")));
        QVERIFY(tick(&DriverLink::checkFrontProcessChanged));
        QCOMPARE(frontProcess(), QString());
        QCOMPARE(helper.mouseEmulation(), 1);

        prefOverrides.remove(QStringLiteral("tuio apps without mouse emulation"));
        ZnLoadReceiverSettings(*session);
        if (savedDisplay.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", savedDisplay);
        QVERIFY(tick(&DriverLink::checkFrontProcessChanged));
        widget->refreshStatus();
        QVERIFY2(!trayToolTip().contains(QStringLiteral("Front window")), qPrintable(trayToolTip()));
        endProcess(clock);
    }

    // The start-up patience: 30 s unless the environment names a positive number of milliseconds.
    void startupPatienceComesFromTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value"); // empty: unset
        QTest::addColumn<int>("patienceMs");
        QTest::newRow("unset") << QByteArray() << 30000;
        QTest::newRow("1500 ms") << QByteArray("1500") << 1500;
        QTest::newRow("zero") << QByteArray("0") << 30000;
        QTest::newRow("negative") << QByteArray("-5") << 30000;
        QTest::newRow("not a number") << QByteArray("soon") << 30000;
    }
    void startupPatienceComesFromTheEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, patienceMs);
        if (value.isEmpty())
            qunsetenv("KORVO_STARTUP_PATIENCE_MS");
        else
            qputenv("KORVO_STARTUP_PATIENCE_MS", value);
        const DriverLink fresh{ownSession};
        qunsetenv("KORVO_STARTUP_PATIENCE_MS");
        QCOMPARE(fresh.startupPatienceMs(), patienceMs);
    }

    // Quit ends the event loop. Last: after a quit no event loop of this thread runs again (a dialog's
    // exec() would return at once).
    void quitActionQuits()
    {
        QAction* quit = widget->contextMenu()->actions().last();
        QEventLoop loop;
        QTimer::singleShot(0, quit, &QAction::trigger);
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(7); });
        // QCoreApplication::quit ends every running loop of the GUI thread, with code 0.
        QCOMPARE(loop.exec(), 0);
    }
};

int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestMainWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwidget.moc"
