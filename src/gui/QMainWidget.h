// The hidden main widget: the tray icon and its menu, the windows and the frame worker thread. It shows the
// state of the driver link (DriverLink), whose watchdogs keep that link healthy.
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
class DriverLink;
class FrameWake;
class TUIOThreadWorker;

class QMainWidget : public QWidget
{
    Q_OBJECT
public:
    // The one widget of the process, created on the first call.
    static QMainWidget* instance();
    // Starts the frame worker thread, woken by wake (not owned; it must outlive the worker). Called once.
    void startWorker(FrameWake& wake);
    ~QMainWidget() override;

    // Shows the state of link (not owned; it must outlive the widget's use of it) from now on.
    void observe(DriverLink* link);
    // Builds the actions, the menu and the tray icon, and shows the icon (not when running headless, where
    // no one could see it). Called once.
    void createTrayIcon();
    // Flags the frame worker to stop; returns at once, the worker thread ends by itself.
    void stopWorker();
    // Waits up to msecs for the worker thread to end (after stopWorker), so that no tick runs while the
    // process tears down its static state. True when it has ended.
    bool waitForWorker(unsigned long msecs);

    // The tray icon's context menu; nullptr before createTrayIcon.
    QMenu* contextMenu() const { return trayMenu; }

    // The menu's status line: the servers' state, or the driver link's when it is not up.
    QString statusLine() const;
    // The tray icon's tooltip: product and version, each TUIO destination, the driver link, live touches.
    QString toolTipText() const;
    // Sets both from the current state (on the driver link's ticks and changes, and after Save).
    void refreshStatus();
    // Starts the driver's calibration tool (what "Calibrate..." does); its pid, or -1 when it cannot run.
    qint64 launchCalibrationTool();

public slots:
    void showSettingsWindow();
    // The settings asked for by --settings or another start: the open dialog comes to the front, or a new one
    // opens once the caller has returned.
    void openSettingsOnRequest();
    void showChangeHistoryWindow();
    void startCalibration();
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
    // The driver link's line: its state text, or "not connected" before one is observed.
    QString driverLine() const;

    QAction* quitAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* changeHistoryAction = nullptr;
    QAction* calibrateAction = nullptr;
    QAction* statusAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QPointer<QThread> workerThread; // deletes itself once finished
    ChangeHistoryWindow* changeHistoryWindow = nullptr;
    TUIOThreadWorker* worker = nullptr;
    QPointer<DriverLink> link;
};

#endif
