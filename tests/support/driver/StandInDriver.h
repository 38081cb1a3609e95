// The driver stand-in for the Qt tests of the program: the shared fixture (a private driver home that
// ZNKORVO_HOME points at, a helper that dies with the test) with Qt-flavoured access to the control tool.
// It also gives the program's state (XDG_STATE_HOME: the TUIO numbering file) a private folder, in this
// process and in the programs the test starts, so that nothing lands in the user's ~/.local/state.
#ifndef KORVO_TESTS_STANDINDRIVER_H
#define KORVO_TESTS_STANDINDRIVER_H

#include "driver_test_support.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <string>
#include <vector>

class StandInDriver
{
public:
    StandInDriver()
        : savedStateHome(qgetenv("XDG_STATE_HOME")), hadStateHome(qEnvironmentVariableIsSet("XDG_STATE_HOME"))
    {
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    }
    ~StandInDriver()
    {
        if (hadStateHome)
            qputenv("XDG_STATE_HOME", savedStateHome);
        else
            qunsetenv("XDG_STATE_HOME");
    }
    StandInDriver(const StandInDriver&) = delete;
    StandInDriver& operator=(const StandInDriver&) = delete;

    // Starts the helper and waits until it answers.
    bool start() { return fixture.ok() && fixture.startHelper(15000); }
    // Kills the helper as a crash would.
    void kill() { fixture.stopHelper(SIGKILL); }
    qint64 pid() const { return fixture.helperPid(); }
    // Everything the helpers of this driver wrote to their log so far.
    QString log() const { return QString::fromStdString(fixture.helperLog()); }
    // Stops the helper from being scheduled, or lets it go on: a stuck driver.
    bool pause(bool paused) { return fixture.pauseHelper(paused); }

    // env with ZNKORVO_HOME naming this driver's home and XDG_STATE_HOME the private state folder, for
    // programs started by the test.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const
    {
        env.insert(QStringLiteral("ZNKORVO_HOME"), QString::fromStdString(fixture.home()));
        env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
        return env;
    }

    // The driver's settings file, and a way to replace it (before start(): the helper then keeps it).
    QString iniPath() const { return QString::fromStdString(fixture.iniPath()); }
    bool writeIni(const QByteArray& content) const { return fixture.writeIni(content.toStdString()); }

    // Runs znkorvoctl; true when it succeeded.
    bool control(const QStringList& args, QByteArray* output = nullptr) const
    {
        std::vector<std::string> arguments;
        for (const QString& arg : args)
            arguments.push_back(arg.toStdString());
        const korvo_test::CommandResult result = fixture.ctl(arguments, 15000);
        if (output)
            *output = QByteArray::fromStdString(result.out);
        return result.exitCode == 0;
    }

    // The driver's mouse emulation as `znkorvoctl status` reports it: 1, 0, or -1 when unknown.
    int mouseEmulation() const
    {
        QByteArray out;
        if (!control({QStringLiteral("status")}, &out))
            return -1;
        const auto match =
            QRegularExpression(QStringLiteral("^mouse_emulation=(\\d)$"), QRegularExpression::MultilineOption)
                .match(QString::fromUtf8(out));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    // The mouse emulation once it equals expected (within timeoutMs), else the last answer.
    int waitForMouseEmulation(int expected, int timeoutMs) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        int now = mouseEmulation();
        while (now != expected && !deadline.hasExpired()) {
            QThread::msleep(100);
            now = mouseEmulation();
        }
        return now;
    }

private:
    QTemporaryDir state;
    QByteArray savedStateHome;
    bool hadStateHome;
    korvo_test::DriverFixture fixture;
};

// A helper of another driver home, as a second user or a second driver install runs one: nothing of ours
// talks to it. Ended by its pid when destroyed.
class OtherHomeHelper
{
public:
    ~OtherHomeHelper() { stop(); }

    bool start()
    {
        if (!home.isValid())
            return false;
        process.start(QString::fromStdString(korvo_test::DriverFixture::helperPath()),
                      {QStringLiteral("--home"), home.path(), QStringLiteral("--quiet")});
        if (!process.waitForStarted(10000))
            return false;
        const QString socket = home.filePath(QStringLiteral("znkorvowu.sock"));
        const QDeadlineTimer deadline(15000);
        while (!QFile::exists(socket)) {
            if (deadline.hasExpired() || process.state() != QProcess::Running)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    bool stop()
    {
        if (process.state() == QProcess::NotRunning)
            return true;
        process.terminate();
        if (process.waitForFinished(10000))
            return true;
        process.kill();
        return process.waitForFinished(5000);
    }
    qint64 pid() const { return process.processId(); }

private:
    QTemporaryDir home;
    QProcess process;
};

#endif
