// End-to-end runs of the real korvo-tuio in a headless GNOME Shell 43 (native Wayland windows only), against
// the driver stand-in: the front window through our shell extension, and the tray through the AppIndicator
// extension. Every wait has a limit and every process is ended by its pid.
#include "GnomeShellSession.h"
#include "ProgramRun.h"
#include "StandInDriver.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

const QString extensionUuid = QStringLiteral("korvo-tuio-legacy@korvo-tuio.org");
const QString appIndicatorUuid = QStringLiteral("ubuntu-appindicators@ubuntu.com");

// A window of the session, ended by its pid.
class Client
{
public:
    ~Client()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool start(const QString& program, const QProcessEnvironment& env, const QStringList& args = {})
    {
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, args);
        return process.waitForStarted(10000);
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

} // namespace

#define START_SHELL(shell, extensions)                                                                       \
    do {                                                                                                     \
        QString shellError;                                                                                  \
        if (!(shell).start((extensions), &shellError))                                                       \
            QSKIP(qPrintable(QStringLiteral("GNOME Shell cannot start here: ") + shellError));               \
        qInfo("GNOME Shell ready after %lld ms", static_cast<long long>((shell).startMs()));                 \
    } while (false)

class TestGnome : public QObject
{
    Q_OBJECT

private slots:
    // Two native windows (foot, listed; weston-simple-shm, not): mouse emulation is off exactly while foot
    // has the focus, and on again when the program quits. With the extension switched off in the running
    // shell, the program says once how to enable it; switched on again, it is used again.
    void frontWindow()
    {
        for (const char* tool : {"foot", "weston-simple-shm"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        QElapsedTimer total;
        total.start();
        GnomeShellSession shell;
        START_SHELL(shell, QStringList{extensionUuid});
        StandInDriver driver;
        QVERIFY(driver.start());
        Client foot, other;
        // A command of its own, not the user's shell: a CI account's shell may end at once, and foot with it.
        QVERIFY(foot.start(QStringLiteral("foot"), shell.environment(),
                           {QStringLiteral("sleep"), QStringLiteral("infinity")}));
        QVERIFY(other.start(QStringLiteral("weston-simple-shm"), shell.environment()));
        QVERIFY2(shell.waitForWindowOf(foot.pid(), 20000), "foot did not map");
        QVERIFY2(shell.waitForWindowOf(other.pid(), 20000), "weston-simple-shm did not map");

        ProgramRun program;
        program.start(driver.environment(shell.environment()),
                      {QStringLiteral("-n"), QStringLiteral("foot")});
        QVERIFY2(program.waitForLog(QStringLiteral("The front window comes from the GNOME Shell extension"),
                                    20000),
                 qPrintable(program.text()));
        // A shell slow to answer while it takes the program on as a client is no reason to look elsewhere.
        QVERIFY2(!program.text().contains(QStringLiteral("No source of the front window sees native")),
                 qPrintable(program.text()));
        for (const auto& step : {std::make_pair(other.pid(), 1), std::make_pair(foot.pid(), 0),
                                 std::make_pair(other.pid(), 1), std::make_pair(foot.pid(), 0)}) {
            QVERIFY2(shell.activate(step.first, 10000), "the window did not get the focus");
            QVERIFY2(driver.waitForMouseEmulation(step.second, 10000) == step.second,
                     qPrintable(QStringLiteral("pid %1 in front; log:\n").arg(step.first) + program.text()));
        }

        // Without the extension, native windows go unseen: the program says what to run, once.
        QVERIFY(shell.extensionsTool({QStringLiteral("disable"), extensionUuid}));
        const QString advice =
            QStringLiteral("run \"gnome-extensions enable %1\", then log in again").arg(extensionUuid);
        QVERIFY2(program.waitForLog(QRegularExpression::escape(advice), 10000), qPrintable(program.text()));
        QCOMPARE(driver.waitForMouseEmulation(1, 10000), 1);
        QVERIFY(shell.extensionsTool({QStringLiteral("enable"), extensionUuid}));
        QCOMPARE(driver.waitForMouseEmulation(0, 10000), 0);
        QCOMPARE(program.text().count(advice), 1);

        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        QCOMPARE(program.waitForExit(20000), SIGTERM);
        QCOMPARE(driver.mouseEmulation(), 1);
        qInfo("case took %lld ms", static_cast<long long>(total.elapsed()));
    }

    // With the AppIndicator extension the program's icon registers as a StatusNotifierItem and stays
    // registered. Our extension is not enabled here: the icon's tooltip says how to enable it.
    void trayIcon()
    {
        QElapsedTimer total;
        total.start();
        if (!QFileInfo::exists(QStringLiteral("/usr/share/gnome-shell/extensions/") + appIndicatorUuid))
            QSKIP("the AppIndicator extension (gnome-shell-extension-appindicator) is not installed");
        GnomeShellSession shell;
        START_SHELL(shell, QStringList{appIndicatorUuid});
        StandInDriver driver;
        QVERIFY(driver.start());
        ProgramRun program;
        program.start(driver.environment(shell.environment()),
                      {QStringLiteral("-n"), QStringLiteral("foot")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        QDBusConnection bus = shell.bus();
        // The item of the program's own connection among the watcher's registered ones; empty when none.
        const auto registeredItem = [&] {
            QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                   QStringLiteral("/StatusNotifierWatcher"),
                                   QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
            for (const QString& registered :
                 watcher.property("RegisteredStatusNotifierItems").toStringList()) {
                const QString service = registered.left(registered.indexOf(QLatin1Char('/')));
                if (bus.interface()->servicePid(service).value() == uint(program.pid()))
                    return service;
            }
            return QString();
        };
        QString item;
        const QDeadlineTimer deadline(20000);
        while ((item = registeredItem()).isEmpty() && !deadline.hasExpired())
            QThread::msleep(100);
        QVERIFY2(!item.isEmpty(),
                 qPrintable(QStringLiteral("the icon did not register; log:\n") + program.text()));
        // The extension drops a Qt item again now and then, soon after its registration ("Argument two may
        // not be null" in the shell's log): the program registers it again by itself, and says so.
        const QString dropped = QStringLiteral("The system tray no longer lists the Korvo TUIO icon");
        int drops = 0;
        for (;;) {
            QTest::qWait(3000);
            if (registeredItem() == item)
                break;
            QVERIFY2(++drops <= 3, "the AppIndicator extension dropped the item three times");
            qInfo("the AppIndicator extension dropped the item");
            QVERIFY2(QTest::qWaitFor([&] { return registeredItem() == item; }, 10000),
                     qPrintable(QStringLiteral("the icon was not registered again; log:\n") + program.text()));
            QVERIFY2(program.count(dropped) >= 1, qPrintable(program.text()));
        }
        // Drops the program mended before this test looked count too.
        qInfo("the program registered the icon again %d times", program.count(dropped));

        // ToolTip is (icon name, icon pixmaps, title, text).
        const QString advice = QStringLiteral("gnome-extensions enable ") + extensionUuid;
        QString tip;
        const QDeadlineTimer tipDeadline(10000);
        while (!tip.contains(advice) && !tipDeadline.hasExpired()) {
            QDBusMessage get = QDBusMessage::createMethodCall(
                item, QStringLiteral("/StatusNotifierItem"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
            const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
                const QDBusArgument value =
                    reply.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusArgument>();
                QString iconName, title, text;
                value.beginStructure();
                value >> iconName;
                value.beginArray();
                while (!value.atEnd()) {
                    int width = 0, height = 0;
                    QByteArray pixels;
                    value.beginStructure();
                    value >> width >> height >> pixels;
                    value.endStructure();
                }
                value.endArray();
                value >> title >> text;
                value.endStructure();
                tip = title + QLatin1Char('\n') + text;
            }
            if (!tip.contains(advice))
                QThread::msleep(200);
        }
        QVERIFY2(tip.contains(advice), qPrintable(QStringLiteral("tooltip: ") + tip));
        QVERIFY2(tip.contains(QStringLiteral("Front window: ")), qPrintable(tip));

        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        QCOMPARE(program.waitForExit(20000), SIGTERM);
        qInfo("case took %lld ms", static_cast<long long>(total.elapsed()));
    }

    // The shell restarted twice while the program runs (headless, so that it outlives each shell): the
    // extension of each new shell is followed, and the listed window in front turns mouse emulation off again.
    void shellRestart()
    {
        for (const char* tool : {"foot", "weston-simple-shm"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        QElapsedTimer total;
        total.start();
        GnomeShellSession shell;
        START_SHELL(shell, QStringList{extensionUuid});
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcessEnvironment headless = shell.environment();
        headless.remove(QStringLiteral("WAYLAND_DISPLAY"));
        ProgramRun program;
        program.start(driver.environment(headless), {QStringLiteral("-n"), QStringLiteral("foot")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        for (int restart = 0; restart <= 2; ++restart) {
            if (restart > 0) {
                QString error;
                QVERIFY2(shell.restart(&error), qPrintable(error));
                qInfo("restart %d: the shell is back after %lld ms", restart,
                      static_cast<long long>(shell.startMs()));
            }
            // The old shell's windows went with it.
            Client foot, other;
            QVERIFY(foot.start(QStringLiteral("foot"), shell.environment(),
                               {QStringLiteral("sleep"), QStringLiteral("infinity")}));
            QVERIFY(other.start(QStringLiteral("weston-simple-shm"), shell.environment()));
            QVERIFY2(shell.waitForWindowOf(foot.pid(), 20000), "foot did not map");
            QVERIFY2(shell.waitForWindowOf(other.pid(), 20000), "weston-simple-shm did not map");
            for (const auto& step : {std::make_pair(other.pid(), 1), std::make_pair(foot.pid(), 0),
                                     std::make_pair(other.pid(), 1)}) {
                // A window just mapped in a shell just started may be refused the focus, or lose it again
                // to the other one as it settles: tried again while the focus is elsewhere.
                int emulation = -1;
                for (int attempt = 0; attempt < 3; ++attempt) {
                    if (!shell.activate(step.first, 5000))
                        continue;
                    emulation = driver.waitForMouseEmulation(step.second, 10000);
                    if (emulation == step.second || shell.focusedPid() == step.first)
                        break;
                }
                QVERIFY2(emulation == step.second,
                         qPrintable(QStringLiteral("restart %1, pid %2 in front (foot %3), pid %4 focused "
                                                   "now; log:\n")
                                        .arg(restart)
                                        .arg(step.first)
                                        .arg(foot.pid())
                                        .arg(shell.focusedPid()) +
                                    program.text()));
            }
        }
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        QCOMPARE(program.waitForExit(20000), SIGTERM);
        qInfo("case took %lld ms", static_cast<long long>(total.elapsed()));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestGnome test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gnome.moc"
