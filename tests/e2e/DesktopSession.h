// A private X desktop for end-to-end tests: Xvfb on a display it picks itself (-displayfd) with a trayer
// panel as the system tray, plus the X tools the tests drive it with. Everything is ended by its own pid.
#ifndef KORVO_TESTS_DESKTOPSESSION_H
#define KORVO_TESTS_DESKTOPSESSION_H

#include "ProgramRun.h" // endProcess

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Runs a program to its end within timeoutMs; true when it exited with 0. Output is stdout (stderr apart).
bool runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs,
             QByteArray* output = nullptr);

// Names of the desktop tools, and of the more a test needs, that are not installed (empty when every one is
// there).
QStringList missingDesktopTools(const QStringList& more = QStringList());

class DesktopSession
{
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Starts Xvfb (640x480x24) and, if withTray, the trayer panel; waits until both are up.
    bool start(bool withTray, QString* error);
    // Starts the trayer panel on the running display (a tray that appears later); waits until it is up.
    bool startTray(QString* error);

    // Kills the X server (SIGKILL), as a crash or the end of a login session does.
    void killServer();

    QString display() const { return displayName; }
    // The environment for programs on this desktop: DISPLAY, QT_QPA_PLATFORM=xcb, a private XDG_RUNTIME_DIR.
    QProcessEnvironment environment() const;

    QImage screenshot();
    // Ids of the mapped windows whose name or class is exactly name (a tray icon's window has only a class).
    QStringList windowIds(const QString& name);
    // The geometry, in root coordinates, of the windows of windowIds(name).
    QList<QRect> windowsNamed(const QString& name);
    // Polls windowsNamed until one appears whose top edge is within [minY, maxY]; empty rect on timeout.
    QRect waitForWindow(const QString& name, int minY, int maxY, int timeoutMs);

    // Sets the root window's _NET_ACTIVE_WINDOW (no window manager runs) to the window id ("0": none).
    bool setActiveWindow(const QString& id);

    bool click(const QPoint& at, int button = 1);
    bool key(const QString& keyName);

private:
    bool startOnce(bool withTray, QString* error);

    QTemporaryDir runtimeDir;
    QString displayName;
    std::unique_ptr<QProcess> xvfb;
    std::unique_ptr<QProcess> trayer;
};

// Pixels of image that differ from expected at offset (per channel by more than tolerance), over
// expected's area. Pixels outside image count as different.
int differingPixels(const QImage& image, const QImage& expected, const QPoint& offset, int tolerance);
// The smallest differingPixels over every placement of expected inside area of image.
int bestMatch(const QImage& image, const QImage& expected, const QRect& area, int tolerance,
              QPoint* where = nullptr);

#endif
