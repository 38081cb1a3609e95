// The hidden main widget: the tray icon, its menu and the windows. It shows the state of the driver link
// (DriverLink), whose watchdogs keep that link healthy, and of the session's servers; it owns neither.
#ifndef KORVO_QMAINWIDGET_H
#define KORVO_QMAINWIDGET_H

#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>

class QAction;
class QMenu;
class ChangeHistoryWindow;
class DriverLink;
class DriverSession;

class QMainWidget : public QWidget
{
    Q_OBJECT
public:
    // Shows the state of session and link (neither owned; both outlive the widget).
    QMainWidget(DriverSession& session, DriverLink& link);
    ~QMainWidget() override;
    // Builds the actions, the menu and the tray icon, and shows the icon (not when running headless, where
    // no one could see it). Called once.
    void createTrayIcon();
    // The tray icon's context menu; nullptr before createTrayIcon.
    QMenu* contextMenu() const { return trayMenu; }

    // The menu's status line: the servers' state, or the driver link's when it is not up.
    QString statusLine() const;
    // The tray icon's tooltip: product and version, each TUIO destination, the driver link, live touches.
    QString toolTipText() const;
    // Sets both from the current state (on the driver link's ticks and changes, and after Save).
    void refreshStatus();
    // Starts the driver's calibration tool (what "Calibrate..." does); its pid, or -1 when it cannot run.
    // Says why in a warning box when it cannot.
    qint64 launchCalibrationTool();
    // The calibration tool: beside the program in programFolder, in a build tree's driver/ folder beside
    // it, else on PATH; empty when none is found.
    static QString findCalibrationTool(const QString& programFolder);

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
    void showTrayIcon();
    static bool onWayland();
    static bool statusNotifierHostReady();
    static void logNoTray();

    QAction* quitAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* changeHistoryAction = nullptr;
    QAction* calibrateAction = nullptr;
    QAction* statusAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    ChangeHistoryWindow* changeHistoryWindow = nullptr;
    DriverSession& session;
    DriverLink& link;
};

#endif
