#include "QMainWidget.h"

#include "ChangeHistoryWindow.h"
#include "DriverLink.h"
#include "DriverSession.h"
#include "MessageBoxes.h"
#include "ProcessQueries.h"
#include "SettingsDialog.h"
#include "TrayRegistration.h"
#include "prefs.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

// The resources live in this static library; without an explicit reference the linker drops them.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

static const QString statusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

QMainWidget::QMainWidget(DriverSession& session, DriverLink& link)
    : QWidget(nullptr), session(session), link(link)
{
    initResources();
    connect(&link, &DriverLink::stateChanged, this, &QMainWidget::refreshStatus);
    connect(&link, &DriverLink::ticked, this, &QMainWidget::refreshStatus);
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
    calibrateAction = new QAction(tr("C&alibrate..."), this);
    connect(calibrateAction, &QAction::triggered, this, &QMainWidget::startCalibration);

    trayMenu = new QMenu();
    trayMenu->addAction(QStringLiteral("Korvo TUIO"))->setEnabled(false);
    trayMenu->addAction(QString::fromUtf8("Copyright \u00a9 2026 The Korvo TUIO authors"))->setEnabled(false);
    statusAction = new QAction(statusLine(), this);
    statusAction->setEnabled(false);
    trayMenu->addAction(statusAction);
    trayMenu->addSeparator();
    trayMenu->addAction(settingsAction);
    trayMenu->addAction(changeHistoryAction);
    trayMenu->addAction(calibrateAction);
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

void QMainWidget::startCalibration()
{
    launchCalibrationTool();
}

QString QMainWidget::findCalibrationTool(const QString& programFolder)
{
    // Installed, the tool is beside the program; in a build tree the program is in src/ and the tool in
    // driver/; else wherever PATH finds it.
    const QString name = QStringLiteral("znkorvocalib");
    QString tool = QStandardPaths::findExecutable(
        name, {programFolder, QDir(programFolder).absoluteFilePath(QStringLiteral("../driver"))});
    if (tool.isEmpty())
        tool = QStandardPaths::findExecutable(name);
    return tool.isEmpty() ? tool : QFileInfo(tool).canonicalFilePath();
}

qint64 QMainWidget::launchCalibrationTool()
{
    // It opens on the monitor the menu was used on and calibrates the touch screen that is touched first
    // there; while it runs the watchdog pauses forwarding.
    const QString tool = findCalibrationTool(QCoreApplication::applicationDirPath());
    if (tool.isEmpty()) {
        showWarningBox(QStringLiteral("Korvo TUIO"),
                       QStringLiteral("Cannot calibrate: the driver's calibration tool znkorvocalib was not "
                                      "found beside Korvo TUIO (%1) or on PATH.\n\nInstall the driver, or "
                                      "run znkorvocalib by hand.")
                           .arg(QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
        return -1;
    }
    QStringList args;
    if (const QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        args << QStringLiteral("--screen") << screen->name();
    qint64 pid = -1;
    if (!QProcess::startDetached(tool, args, QString(), &pid)) {
        showWarningBox(QStringLiteral("Korvo TUIO"),
                       QStringLiteral("Cannot start the calibration tool %1.").arg(tool));
        return -1;
    }
    return pid;
}

void QMainWidget::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(QIcon(QStringLiteral(":/icon.png")));
    trayIcon->setToolTip(toolTipText());
    connect(trayIcon, &QSystemTrayIcon::activated, this, &QMainWidget::trayIconActivated);
    if (runningHeadless())
        return; // nobody could see it, and the minimal platform cannot show one at all
    trayIcon->show();
    if (QDBusConnection::sessionBus().isConnected())
        new TrayRegistration(QDBusConnection::sessionBus(), this);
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
                "with a notification area or system tray). On GNOME install the package "
                "gnome-shell-extension-appindicator, run \"gnome-extensions enable "
                "ubuntu-appindicators@ubuntu.com\" "
                "and log in again. Meanwhile \"korvo-tuio --settings\" opens the settings";
}

void QMainWidget::showSettingsWindow()
{
    auto* dialog = new SettingsDialog(this);
    changeHistoryAction->setEnabled(false);
    settingsAction->setEnabled(false);
    quitAction->setEnabled(false);
    int result = QDialog::Rejected;
    do
        result = dialog->exec();
    while (dialog->takeShowAnew());
    changeHistoryAction->setEnabled(true);
    settingsAction->setEnabled(true);
    quitAction->setEnabled(true);
    delete dialog;
    if (result == QDialog::Accepted) {
        session.applySettings();
        refreshStatus();
    }
}

void QMainWidget::openSettingsOnRequest()
{
    qDebug() << "Opening the settings, as asked";
    if (auto* open = findChild<SettingsDialog*>()) {
        // Wayland lets no program raise its own window, but a window mapped anew comes to the front: the
        // dialog closes and opens again as it is (unless a box of its own is open above it).
        if (onWayland() && QApplication::activeModalWidget() == open) {
            open->showAnew();
            return;
        }
        open->raise();
        open->activateWindow();
        return;
    }
    QTimer::singleShot(0, this, [this] {
        if (!findChild<SettingsDialog*>())
            showSettingsWindow();
    });
}

void QMainWidget::showChangeHistoryWindow()
{
    if (!changeHistoryWindow)
        changeHistoryWindow = new ChangeHistoryWindow(this);
    changeHistoryWindow->show();
    changeHistoryWindow->raise();
}

QString QMainWidget::statusLine() const
{
    // The server lines say nothing of the driver: while its link is down, that is the news.
    return session.driverConnected() ? session.tuioServerStatus() : link.stateText();
}

QString QMainWidget::toolTipText() const
{
    QStringList lines{QStringLiteral("Korvo TUIO " KORVO_VERSION)};
    const QStringList destinations = session.tuioDestinations();
    if (destinations.isEmpty())
        lines << QStringLiteral("TUIO: no destination");
    for (const QString& destination : destinations)
        lines << QStringLiteral("TUIO to ") + destination;
    lines << (session.driverConnected() ? QStringLiteral("Korvo driver connected") : link.stateText());
    lines << QStringLiteral("Touches: %1").arg(session.liveTouchCount());
    // Only where the rule needs it: which source tells the front window, or why none does.
    if (!prefGetSetting("tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList().isEmpty()) {
        lines << QStringLiteral("Front window: ") + QString::fromStdString(frontWindowSourceText());
        const std::string advice = frontWindowSourceAdvice();
        if (!advice.empty())
            lines << QString::fromStdString(advice);
    }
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
