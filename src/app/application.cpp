#include "application.h"

#include "DisplayLoss.h"
#include "DisplaySession.h"
#include "DriverLink.h"
#include "MessageBoxes.h"
#include "QMainWidget.h"
#include "SettingsWatcher.h"
#include "SingleInstance.h"
#include "TUIOFrameThread.h"
#include "TUIONumbering.h"
#include "ZnReceiver.h"
#include "commandline.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int exitCode = 0;
int signalPipe[2] = {-1, -1};

// Runs in signal context: only async-signal-safe work here. The GUI thread reads the number from the
// pipe, logs it and ends the event loop.
extern "C" void signalHandler(int sig)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    if (::write(signalPipe[1], &number, 1) < 0) {
        // The pipe is full: a signal is already waiting to be handled, which ends the program all the same.
    }
    errno = savedErrno;
}

bool installSignalHandlers()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

void removeSignalHandlers()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    for (int& fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void handlePendingSignals()
{
    unsigned char number = 0;
    while (::read(signalPipe[0], &number, 1) == 1) {
        qDebug() << "Received signal " << number << "... exiting...";
        exitCode = number;
        QCoreApplication::quit();
    }
}

// Qt picks the first platform of the list that starts; offscreen (headless) is last, so that a session
// without a usable display still gets a working bridge instead of an abort.
bool chooseDisplayPlatform()
{
    const std::string platforms = sessionDisplayPlatforms();
    if (platforms.empty())
        return false;
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platforms));
    return true;
}

// Platforms that show nothing to anyone, whether we or the user chose them: no box may wait for a click
// there.
bool platformIsInvisible()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace

int korvoMain(int argc, char** argv)
{
    exitCode = 0;
    const bool platformChosen = chooseDisplayPlatform();
    displayloss::watch();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // No display of the session answered, so we fell back to offscreen.
    const bool noDisplay = platformChosen && QGuiApplication::platformName() == QLatin1String("offscreen");
    const bool headless = platformIsInvisible();
    setRunningHeadless(headless);
    installWarningPresenter();

    switch (parseCommandLine(argc, argv)) {
    case CommandLineOutcome::Run:
        break;
    case CommandLineOutcome::Help:
        return 0;
    case CommandLineOutcome::Invalid:
        return 2;
    }

    // Before anything reaches the driver: a second program must leave the first one's state alone.
    SingleInstance instance;
    if (!instance.acquired()) {
        qDebug().noquote() << "Korvo TUIO is already running for this user and driver home (lock"
                           << instance.lockPath() + "); exiting";
        // Without a tray icon the running program cannot be reached otherwise: it opens its settings.
        const bool noTray = !headless && !QSystemTrayIcon::isSystemTrayAvailable();
        if (settingsRequested() || noTray) {
            if (instance.ask("settings", 5000)) {
                qDebug() << "Asked the running Korvo TUIO to open its settings";
                return 0;
            }
            qWarning() << "The running Korvo TUIO did not answer the request to open its settings";
        }
        showInformationBox(QStringLiteral("Korvo TUIO is already running."));
        return 0;
    }
    if (instance.lockPath().isEmpty())
        qWarning().noquote() << "No private folder for the single-instance lock (" + instance.problem() +
                                    "); running without it";

    if (!installSignalHandlers())
        qWarning() << "Cannot install the handlers of SIGTERM and SIGINT:" << strerror(errno);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &handlePendingSignals);

    qDebug() << "Starting Korvo TUIO... built" << __TIME__ << __DATE__;
    if (noDisplay)
        qDebug() << "No display found: running headless on the offscreen platform, without a tray icon";
    else if (headless)
        qDebug().noquote() << "Running headless on the" << QGuiApplication::platformName()
                           << "platform: boxes are logged, no tray icon";
    // Shared by the session (its callback, servers and streams) and the frame worker; they outlive both.
    FrameWake frameWake;
    // Reads and reserves in the state file, before any lock exists.
    TUIONumbering numbering(TUIONumbering::defaultStateFile());
    // The one driver session of the run, handed to everyone who works with it.
    DriverSession session(numbering, frameWake);
    // Sends the servers' frames from its own thread from the first server on, whatever the settings say.
    TUIOFrameThread frameThread(
        frameWake, [&session] { ZnSendTUIOFrames(session); },
        [&session] { return session.tuioQuietMs() / 1000.0; });
    qDebug() << "...connecting to the Korvo";
    DriverLink link(session);
    // From the first request to the driver on, a lost display runs the shutdown, even before the event loop.
    displayloss::setShutdown([&frameThread, &link, &session] {
        frameThread.requestStop();
        qDebug() << "Exiting...";
        // The watchdogs' requests end first: none may follow the restore of the mouse emulation.
        link.stop();
        // A driver that never answered has no mouse emulation of ours to restore.
        ZnTerminateKorvo(session, link.state() != DriverLink::State::Waiting);
        ZnTerminateTUIOServer(session);
        // The worker's last tick must be over before the process destroys the registry it sends from.
        if (!frameThread.wait(2000))
            qWarning()
                << "The frame worker did not stop in time"; // the session's end waits for its last tick
    });
    link.connectAtStart();
    ZnLoadReceiverSettings(session);
    ZnInitializeTUIOServer(session);
    qDebug() << "Running...";
    frameThread.start();
    QMainWidget mainWidget(session, link);
    mainWidget.createTrayIcon();
    // A change of the settings file by anyone is applied as a Save is.
    SettingsWatcher settingsWatcher([&session] { return session.followSettings(); });
    QObject::connect(&settingsWatcher, &SettingsWatcher::applied, &mainWidget, &QMainWidget::refreshStatus);
    settingsWatcher.watch(session.settingsFile());

    // No driver for a while after start: say so. With a display, closing the box ends the program unless the
    // driver came meanwhile (then the box goes by itself); headless, the line is logged and the wait goes on.
    QPointer<QMessageBox> missingBox;
    QObject::connect(&link, &DriverLink::driverMissingAtStart, [&link, &missingBox] {
        if (runningHeadless()) {
            qWarning().noquote() << QStringLiteral(
                                        "No Korvo driver answered within %1 s: still waiting for the "
                                        "Korvo driver\u2026")
                                        .arg(link.startupPatienceMs() / 1000.0);
            return;
        }
        missingBox = openFatalBox(QStringLiteral("Could not initialize the Korvo."));
        QObject::connect(missingBox, &QDialog::finished, [&link] {
            if (link.state() != DriverLink::State::Connected) {
                qDebug() << "Failed to connect to the Korvo! exiting...";
                QCoreApplication::quit();
            }
        });
    });
    QObject::connect(&link, &DriverLink::stateChanged,
                     [&missingBox, &settingsWatcher, &session](DriverLink::State state) {
                         if (state == DriverLink::State::Connected && missingBox)
                             missingBox->done(0);
                         // Each connection asks the driver for its folder anew: a driver that came after us,
                         // or came back, names the file to follow from now on.
                         if (state == DriverLink::State::Connected)
                             settingsWatcher.watch(session.settingsFile());
                     });
    link.startWatchdogs();

    // A later start (korvo-tuio --settings, or any start while no tray shows our icon) opens the settings.
    const auto openSettings = [&mainWidget] {
        if (runningHeadless()) {
            qDebug() << "Settings asked for, but running headless: there is no dialog to show";
            return;
        }
        mainWidget.openSettingsOnRequest();
    };
    if (!instance.lockPath().isEmpty() && !instance.listen([openSettings](const QByteArray& request) {
            if (request == "settings")
                openSettings();
        }))
        qWarning().noquote() << "A later start cannot reach this one (" + instance.problem() + ")";
    if (settingsRequested())
        openSettings();

    app.exec();

    displayloss::runShutdown();
    // The worker's wake and numbering end with this function: it has to be gone first.
    frameThread.wait(ULONG_MAX);
    removeSignalHandlers();
    return exitCode;
}
