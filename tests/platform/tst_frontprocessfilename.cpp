// frontProcessFileName against a real X server (a private Xvfb): the test plays the window manager and sets
// _NET_ACTIVE_WINDOW and _NET_WM_PID itself.
#include "ProcessQueries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <xcb/xcb.h>

namespace {

// Checks that the active window's process is turned into its file name, and that each failing
// look-up gives an empty name and leaves the next one working. Xvfb runs the server, Client writes
// the window properties over its own connection, and frontProcessFileName() finds the same server
// through DISPLAY. The test process and a renamed copy of sleep serve as the two processes to be
// named. Each change of a property has to be followed by Client::sync() before the look-up, as the
// two sides use separate connections. Stopping and restarting the server on one display number
// checks the reconnection.
const char ownFileName[] = "tst_frontprocessfilename";
// The copy of sleep runs under this name. The space and the suffix must both come back unchanged.
const char childFileName[] = "front app.bin";

class Xvfb
{
public:
    ~Xvfb() { stop(); }

    // Starts a server on a free display, or on the given one; false when it does not come up.
    bool start(const QString& display = QString())
    {
        // serverRestart() passes this object's own name as display, so display must be read before
        // name is assigned at the end.
        QStringList arguments;
        if (!display.isEmpty())
            arguments << display;
        // -displayfd 1 makes the server write its display number to standard output, which also
        // tells when it is ready. Without a display argument it chooses a free number itself.
        arguments << QStringLiteral("-displayfd") << QStringLiteral("1") << QStringLiteral("-nolisten")
                  << QStringLiteral("tcp") << QStringLiteral("-screen") << QStringLiteral("0")
                  << QStringLiteral("64x64x24");
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral("Xvfb"), arguments);
        if (!process.waitForStarted(5000))
            return false;
        // The display number is written once the server accepts connections.
        QByteArray number;
        // Waits about ten seconds at most. The newline marks the number as complete; without that
        // check a first piece "9" of "99\n" would be taken for the display.
        for (int i = 0; i < 100 && !number.endsWith('\n'); ++i) {
            // The server gave up, for instance because the display is taken.
            if (process.state() != QProcess::Running)
                return false;
            process.waitForReadyRead(100);
            number += process.readAllStandardOutput();
        }
        if (!number.endsWith('\n')) {
            stop();
            return false;
        }
        name = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        return true;
    }

    // Asks the server to end before killing it, because an orderly exit removes its lock file and
    // socket, which would be in the way of a restart on the same display. Does nothing when the
    // server is not running, so the destructor may call it again.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // In the form of DISPLAY, such as ":99". It keeps its value after stop(), and a restart on the
    // same display relies on that.
    QString name;

private:
    QProcess process;
};

// The test's own X client, in the role of the window manager and of the application.
class Client
{
public:
    ~Client() { disconnect(); }

    bool connect(const QString& display)
    {
        // Drops an earlier connection, so that connect() can be called again after a server
        // restart.
        disconnect();
        int screenNumber = 0;
        // xcb_connect() returns an object even when it fails. It stays in c on failure too, and
        // disconnect() releases it.
        c = xcb_connect(display.toLatin1().constData(), &screenNumber);
        if (xcb_connection_has_error(c))
            return false;
        // Steps to the screen the display string asks for. For ":99" that is screen 0 and the loop
        // does not run.
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        root = screens.data->root;
        // Atom numbers belong to one server run, so they are looked up anew with each connection.
        activeWindow = intern("_NET_ACTIVE_WINDOW");
        pid = intern("_NET_WM_PID");
        return activeWindow != XCB_ATOM_NONE && pid != XCB_ATOM_NONE;
    }

    void disconnect()
    {
        if (c)
            xcb_disconnect(c);
        c = nullptr;
    }

    // The window is never mapped: the test needs it just as a holder of properties. It lives until
    // it is destroyed or this client disconnects.
    xcb_window_t createWindow()
    {
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }

    // The type is a parameter because the same 32-bit value is stored as WINDOW, as CARDINAL or,
    // for a process id, as CARDINAL on another window.
    void setCardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint32_t value)
    {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 32, 1, &value);
    }

    void setText(xcb_window_t window, xcb_atom_t property, const char* text)
    {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(std::strlen(text)), text);
    }

    // Returns once the server has carried out every request sent so far.
    bool sync()
    {
        // The server handles one client's requests in order, so the reply to this one means the
        // earlier ones are done. A null reply means the connection is broken. Errors of earlier
        // unchecked requests do not show in the result.
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const bool ok = reply != nullptr;
        std::free(reply);
        return ok;
    }

    // Makes a window with the given _NET_WM_PID the active one.
    bool activate(uint32_t processId)
    {
        const xcb_window_t window = createWindow();
        setCardinal(window, pid, XCB_ATOM_CARDINAL, processId);
        setCardinal(root, activeWindow, XCB_ATOM_WINDOW, window);
        return sync();
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;

private:
    xcb_atom_t intern(const char* name)
    {
        // The 0 asks the server to create the atom if it is missing. No window manager runs here
        // that would have created these names.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
};

} // namespace

class TestFrontProcessFileName : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void activeWindow_data();
    void activeWindow();
    void noDisplay_data();
    void noDisplay();
    void serverRestart();

private:
    QTemporaryDir dir;
    QProcess child;
    // Id of a process that has ended and been waited for, so it is no longer in the process table.
    qint64 endedPid = 0;
    Xvfb server;
    Client client;
};

void TestFrontProcessFileName::initTestCase()
{
    // A skip in initTestCase() skips all tests of the class.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed");
    QVERIFY(dir.isValid());
    const QString sleepProgram = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleepProgram.isEmpty());
    const QString program = dir.filePath(QLatin1String(childFileName));
    // QFile::copy() keeps the permissions, so the copy can be executed.
    QVERIFY(QFile::copy(sleepProgram, program));
    child.start(program, {QStringLiteral("600")});
    QVERIFY(child.waitForStarted(5000));

    QProcess ended;
    ended.start(program, {QStringLiteral("600")});
    QVERIFY(ended.waitForStarted(5000));
    endedPid = ended.processId();
    ended.kill();
    QVERIFY(ended.waitForFinished(5000));

    QVERIFY(server.start());
    qputenv("DISPLAY", server.name.toLatin1());
    QVERIFY(client.connect(server.name));
}

// Runs before each data row. It undoes the changes to DISPLAY and removes the active window of the
// row before, so that a leftover cannot produce the expected name.
void TestFrontProcessFileName::init()
{
    qputenv("DISPLAY", server.name.toLatin1());
    if (client.c && !xcb_connection_has_error(client.c)) {
        xcb_delete_property(client.c, client.root, client.activeWindow);
        QVERIFY(client.sync());
    }
}

void TestFrontProcessFileName::cleanupTestCase()
{
    client.disconnect();
    server.stop();
    child.kill();
    child.waitForFinished(5000);
}

void TestFrontProcessFileName::activeWindow_data()
{
    QTest::addColumn<QString>("window"); // "none", "zero", "live", "destroyed"
    QTest::addColumn<QString>("pid");    // "", "self", "child", "ended", "text"
    QTest::addColumn<uint>("activeType");
    QTest::addColumn<QString>("expected");

    const uint window = XCB_ATOM_WINDOW;
    const uint cardinal = XCB_ATOM_CARDINAL;
    QTest::newRow("own window") << "live"
                                << "self" << window << QString::fromLatin1(ownFileName);
    // The property's type is CARDINAL here instead of WINDOW, and the window must be found all the
    // same.
    QTest::newRow("another process, CARDINAL as xprop sets it")
        << "live"
        << "child" << cardinal << QString::fromLatin1(childFileName);
    QTest::newRow("no active window property") << "none"
                                               << "" << window << QString();
    QTest::newRow("active window is None") << "zero"
                                           << "" << window << QString();
    QTest::newRow("window without _NET_WM_PID") << "live"
                                                << "" << window << QString();
    // The window had a valid process id before it was destroyed, so just the missing window can
    // make the result empty.
    QTest::newRow("stale window id") << "destroyed"
                                     << "child" << window << QString();
    QTest::newRow("process has ended") << "live"
                                       << "ended" << window << QString();
    // The text "1" is stored as a STRING of 8-bit units and must not be read as a process id.
    QTest::newRow("_NET_WM_PID is not a number") << "live"
                                                 << "text" << window << QString();
}

void TestFrontProcessFileName::activeWindow()
{
    QFETCH(QString, window);
    QFETCH(QString, pid);
    QFETCH(uint, activeType);
    QFETCH(QString, expected);

    // Stays 0 for "none" and "zero". The first row type leaves the property missing, the second
    // writes the 0 into it.
    xcb_window_t id = XCB_NONE;
    if (window == QLatin1String("live") || window == QLatin1String("destroyed")) {
        id = client.createWindow();
        if (pid == QLatin1String("self"))
            client.setCardinal(id, client.pid, XCB_ATOM_CARDINAL, static_cast<uint32_t>(getpid()));
        else if (pid == QLatin1String("child"))
            client.setCardinal(id, client.pid, XCB_ATOM_CARDINAL, static_cast<uint32_t>(child.processId()));
        else if (pid == QLatin1String("ended"))
            client.setCardinal(id, client.pid, XCB_ATOM_CARDINAL, static_cast<uint32_t>(endedPid));
        else if (pid == QLatin1String("text"))
            client.setText(id, client.pid, "1");
        // The property is set first and the window destroyed after it; the root window then points
        // to an id that no longer exists.
        if (window == QLatin1String("destroyed"))
            xcb_destroy_window(client.c, id);
    }
    if (window != QLatin1String("none"))
        client.setCardinal(client.root, client.activeWindow, activeType, id);
    QVERIFY(client.sync());

    QCOMPARE(QString::fromStdString(frontProcessFileName()), expected);
    // The connection stays usable after a failed look-up.
    QVERIFY(client.activate(static_cast<uint32_t>(child.processId())));
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(childFileName));
}

void TestFrontProcessFileName::noDisplay_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::newRow("DISPLAY unset") << QByteArray();
    QTest::newRow("no server on that display") << QByteArray(":65531");
}

void TestFrontProcessFileName::noDisplay()
{
    QFETCH(QByteArray, display);
    // The window stays active throughout, so the empty name further down can come from DISPLAY
    // alone.
    QVERIFY(client.activate(static_cast<uint32_t>(child.processId())));
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(childFileName));

    // An empty value stands for the row with DISPLAY unset.
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString());

    qputenv("DISPLAY", server.name.toLatin1());
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(childFileName));
}

void TestFrontProcessFileName::serverRestart()
{
    QVERIFY(client.activate(static_cast<uint32_t>(child.processId())));
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(childFileName));

    client.disconnect();
    server.stop();
    // DISPLAY still names the stopped server, so this look-up meets both the lost connection and a
    // failed attempt to reconnect.
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString());

    // A new server on the same display: the next call reaches it without any other help.
    if (!server.start(server.name))
        QSKIP("the display number was taken by another server meanwhile");
    QVERIFY(client.connect(server.name));
    // This time the test's own process is in front, so a name remembered from before the restart
    // would not match.
    QVERIFY(client.activate(static_cast<uint32_t>(getpid())));
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(ownFileName));

    // Restarted between two calls: the first call after it notices the broken connection and reconnects.
    client.disconnect();
    // No look-up happens between this stop and the one at the end, which is therefore the first to
    // touch the broken connection.
    server.stop();
    if (!server.start(server.name))
        QSKIP("the display number was taken by another server meanwhile");
    QVERIFY(client.connect(server.name));
    QVERIFY(client.activate(static_cast<uint32_t>(child.processId())));
    QCOMPARE(QString::fromStdString(frontProcessFileName()), QString::fromLatin1(childFileName));
}

// Without a GUI application Qt itself needs no display, which leaves the test free to change
// DISPLAY.
QTEST_GUILESS_MAIN(TestFrontProcessFileName)
#include "tst_frontprocessfilename.moc"
