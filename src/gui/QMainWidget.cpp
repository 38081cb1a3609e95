#include "QMainWidget.h"

#include "ChangeHistoryWindow.h"
#include "MessageBoxes.h"
#include "ProcessQueries.h"
#include "SettingsDialog.h"
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QThread>
#include <QTimer>

// The resources live in this static library; without an explicit reference the linker drops them.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

static const QString statusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

QMainWidget* QMainWidget::instance()
{
    // Never deleted: the timers and the worker must outlive the event loop's last iteration.
    static QMainWidget* widget = new QMainWidget();
    return widget;
}

QMainWidget::QMainWidget() : QWidget(nullptr)
{
    initResources();
    const struct
    {
        void (QMainWidget::*slot)();
        int interval;
    } watchdogs[] = {
        {&QMainWidget::checkFrontProcessChanged, 1000},
        {&QMainWidget::checkKorvoCalibrating, 1000},
        {&QMainWidget::checkKorvoState, 2000},
        {&QMainWidget::checkMonitorRotation, 3000},
    };
    for (const auto& watchdog : watchdogs) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, watchdog.slot);
        timer->start(watchdog.interval);
    }

    workerThread = new QThread();
    worker = new TUIOThreadWorker();
    worker->moveToThread(workerThread);
    connect(workerThread, &QThread::started, worker, &TUIOThreadWorker::process);
    // Direct, because QThread::quit is thread-safe and the GUI thread's loop may already have ended when
    // the worker stops at shutdown; a queued quit would then never arrive and the thread never end.
    connect(worker, &TUIOThreadWorker::finished, workerThread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    connect(workerThread, &QThread::finished, workerThread, &QObject::deleteLater);
    workerThread->start(QThread::InheritPriority);
}

QMainWidget::~QMainWidget()
{
    delete trayMenu;
}

void QMainWidget::createTrayIcon()
{
    quitAction = new QAction(tr("&Quit"), this);
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    settingsAction = new QAction(tr("&Settings..."), this);
    connect(settingsAction, &QAction::triggered, this, &QMainWidget::showSettingsWindow);
    changeHistoryAction = new QAction(tr("&Change History"), this);
    connect(changeHistoryAction, &QAction::triggered, this, &QMainWidget::showChangeHistoryWindow);

    trayMenu = new QMenu();
    trayMenu->addAction(QStringLiteral("Korvo TUIO"))->setEnabled(false);
    trayMenu->addAction(QString::fromUtf8("Copyright \u00a9 2026 The Korvo TUIO authors"))->setEnabled(false);
    statusAction = new QAction(statusLine(), this);
    statusAction->setEnabled(false);
    trayMenu->addAction(statusAction);
    trayMenu->addSeparator();
    trayMenu->addAction(settingsAction);
    trayMenu->addAction(changeHistoryAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);

    // On Wayland the only tray is a StatusNotifierWatcher on the session bus, and Qt asks for it once, when
    // the first icon is made: without one yet, the icon is made when it appears.
    if (onWayland() && !statusNotifierHostReady()) {
        logNoTray();
        auto* watcher = new QDBusServiceWatcher(statusNotifierWatcher, QDBusConnection::sessionBus(),
                                                QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
                &QMainWidget::showTrayIconWhenHostReady);
        QDBusConnection::sessionBus().connect(
            statusNotifierWatcher, QStringLiteral("/StatusNotifierWatcher"), statusNotifierWatcher,
            QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(showTrayIconWhenHostReady()));
        return;
    }
    showTrayIcon();
    // The icon docks by itself once a tray appears; until then the program would be unreachable and
    // silent. (Headless there is no tray at all, which start-up has said already.)
    if (!runningHeadless() && !QSystemTrayIcon::isSystemTrayAvailable())
        logNoTray();
}

void QMainWidget::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(QIcon(QStringLiteral(":/icon.png")));
    trayIcon->setToolTip(toolTipText());
    connect(trayIcon, &QSystemTrayIcon::activated, this, &QMainWidget::trayIconActivated);
    trayIcon->show();
}

void QMainWidget::showTrayIconWhenHostReady()
{
    if (trayIcon || !statusNotifierHostReady())
        return;
    showTrayIcon();
    qDebug() << "A system tray appeared: showing the Korvo TUIO icon";
}

bool QMainWidget::onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool QMainWidget::statusNotifierHostReady()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(statusNotifierWatcher))
        return false;
    // The watcher may be up before its host (the panel that draws the icons); Qt would give up on it then.
    QDBusInterface watcher(statusNotifierWatcher, QStringLiteral("/StatusNotifierWatcher"),
                           statusNotifierWatcher, bus);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

void QMainWidget::logNoTray()
{
    qDebug() << "No system tray is available yet: the Korvo TUIO icon appears once one runs (a panel "
                "with a notification area or system tray; on GNOME the AppIndicator and KStatusNotifierItem "
                "extension)";
}

void QMainWidget::stopWorker()
{
    // The worker deletes itself once it has seen the flag, so it is touched only the first time.
    if (worker) {
        worker->requestStop();
        worker = nullptr;
    }
}

bool QMainWidget::waitForWorker(unsigned long msecs)
{
    return workerThread == nullptr || workerThread->wait(msecs);
}

void QMainWidget::showSettingsWindow()
{
    auto* dialog = new SettingsDialog(this);
    changeHistoryAction->setEnabled(false);
    settingsAction->setEnabled(false);
    quitAction->setEnabled(false);
    const int result = dialog->exec();
    changeHistoryAction->setEnabled(true);
    settingsAction->setEnabled(true);
    quitAction->setEnabled(true);
    delete dialog;
    if (result == QDialog::Accepted) {
        ZnApplySettings();
        refreshStatus();
    }
}

void QMainWidget::showChangeHistoryWindow()
{
    if (!changeHistoryWindow)
        changeHistoryWindow = new ChangeHistoryWindow(this);
    changeHistoryWindow->show();
    changeHistoryWindow->raise();
}

void QMainWidget::checkKorvoState()
{
    // korvoHelperProcessId names the helper of our own connection (-1 once it has ended), so helpers of
    // other homes or users never count.
    const int pid = korvoHelperProcessId();
    const bool linkUp = ZnDriverConnected() && pid != -1;
    if (linkUp && lastHelperPid == -1) {
        lastHelperPid = pid; // the first helper, seen over a live connection
    } else if (!linkUp || pid != lastHelperPid) {
        reconnectKorvo(linkUp ? pid : -1);
    }
    ZnApplyMouseEmulation();
    refreshStatus();
}

void QMainWidget::reconnectKorvo(int newHelperPid)
{
    // After failures, retry at the next tick, then every second, then every fourth tick.
    if (ticksUntilReconnect > 0) {
        --ticksUntilReconnect;
        return;
    }
    if (newHelperPid != -1)
        qDebug() << "znkorvowu pid changed, is now " << newHelperPid << ". Reinitializing connection to Korvo.";
    ZnTerminateKorvo(false);
    if (ZnInitializeKorvo() && ZnDriverConnected()) {
        lastHelperPid = korvoHelperProcessId();
        qDebug() << "Reconnected to the Korvo, znkorvowu pid" << lastHelperPid;
        failedReconnects = 0;
        ticksUntilReconnect = 0;
        return;
    }
    // Logged once per outage, not once per attempt.
    if (failedReconnects == 0)
        qDebug() << "Failed to reinitialize the Korvo after znkorvowu restarted.";
    ++failedReconnects;
    ticksUntilReconnect = (1 << qMin(failedReconnects - 1, 2)) - 1;
}

void QMainWidget::checkMonitorRotation()
{
    if (ZnDeviceRotationChanged()) {
        qDebug() << "Korvo device rotation has changed, updating...";
        ZnUpdateDeviceRotations();
    }
}

void QMainWidget::checkKorvoCalibrating()
{
    const bool running = ZnCalibrationToolRunning();
    if (running != lastCalibrationProbe) {
        ZnSetForwardingCondition("calibrate", !running);
        lastCalibrationProbe = running;
    }
    // Once a second: the tooltip's touch count stays current.
    refreshStatus();
}

void QMainWidget::checkFrontProcessChanged()
{
    QStringList names;
    for (const std::string& name : frontApplicationNames())
        names << QString::fromStdString(name);
    if (names != lastFrontNames) {
        lastFrontNames = names;
        ZnSetFrontProcess(names);
    }
}

QString QMainWidget::statusLine()
{
    // The server lines say nothing of the driver: while its link is down, that is the news.
    return ZnDriverConnected() ? ZnTUIOServerStatus()
                               : QString::fromUtf8("Korvo driver not connected, retrying\u2026");
}

QString QMainWidget::toolTipText()
{
    QStringList lines{QStringLiteral("Korvo TUIO " KORVO_VERSION)};
    const QStringList destinations = ZnTUIODestinations();
    if (destinations.isEmpty())
        lines << QStringLiteral("TUIO: no destination");
    for (const QString& destination : destinations)
        lines << QStringLiteral("TUIO to ") + destination;
    lines << (ZnDriverConnected() ? QStringLiteral("Korvo driver connected")
                                  : QString::fromUtf8("Korvo driver not connected, retrying\u2026"));
    lines << QStringLiteral("Touches: %1").arg(ZnLiveTouchCount());
    return lines.join(QLatin1Char('\n'));
}

void QMainWidget::refreshStatus()
{
    if (statusAction)
        statusAction->setText(statusLine());
    if (trayIcon)
        trayIcon->setToolTip(toolTipText());
}

void QMainWidget::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A Wayland client cannot place a pop-up at the pointer (the menu would come up as a window of its own);
    // the tray host shows the exported menu instead.
    if (reason == QSystemTrayIcon::Trigger && !onWayland())
        trayMenu->popup(QCursor::pos());
}
