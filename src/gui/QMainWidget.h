// The hidden main widget: the tray icon and its menu, the frame worker thread, and the watchdog timers that
// keep the driver link healthy (helper restarts, display rotation, calibration tool, frontmost process).
#ifndef KORVO_QMAINWIDGET_H
#define KORVO_QMAINWIDGET_H

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

class QAction;
class QMenu;
class ChangeHistoryWindow;
class TUIOThreadWorker;

class QMainWidget : public QWidget
{
    Q_OBJECT
public:
    // The one widget of the process, created on the first call (timers and worker thread start then).
    static QMainWidget* instance();
    ~QMainWidget() override;

    // Builds the actions, the menu and the tray icon, and shows the icon. Called once.
    void createTrayIcon();
    // Flags the frame worker to stop; returns at once, the worker thread ends by itself.
    void stopWorker();
    // Waits up to msecs for the worker thread to end (after stopWorker), so that no tick runs while the
    // process tears down its static state. True when it has ended.
    bool waitForWorker(unsigned long msecs);

    // The tray icon's context menu; nullptr before createTrayIcon.
    QMenu* contextMenu() const { return trayMenu; }

    // The menu's status line: the servers' state, or that the driver link is down.
    static QString statusLine();
    // The tray icon's tooltip: product and version, each TUIO destination, the driver link, live touches.
    static QString toolTipText();
    // Sets both from the current state (on the watchdog's ticks and after Save).
    void refreshStatus();

public slots:
    void showSettingsWindow();
    void showChangeHistoryWindow();
    void checkKorvoState();
    void checkMonitorRotation();
    void checkKorvoCalibrating();
    void checkFrontProcessChanged();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);

private slots:
    // Makes the tray icon once a StatusNotifierWatcher with its host is on the session bus.
    void showTrayIconWhenHostReady();

private:
    QMainWidget();
    void showTrayIcon();
    static bool onWayland();
    static bool statusNotifierHostReady();
    static void logNoTray();
    // One reconnection attempt, or a skipped tick while backing off. newHelperPid is the helper our live
    // connection now reaches, or -1 when the link is down.
    void reconnectKorvo(int newHelperPid);

    QAction* quitAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* changeHistoryAction = nullptr;
    QAction* statusAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QPointer<QThread> workerThread; // deletes itself once finished
    ChangeHistoryWindow* changeHistoryWindow = nullptr;
    TUIOThreadWorker* worker = nullptr;

    int lastHelperPid = -1;     // the helper of our connection, recorded only while it was alive
    int failedReconnects = 0;   // since the link was last up
    int ticksUntilReconnect = 0; // watchdog ticks to skip before the next attempt
    bool lastCalibrationProbe = false;
    QStringList lastFrontNames;
};

#endif
