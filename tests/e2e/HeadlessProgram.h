// The program, headless, against the stand-in driver, for tests that start it as a user would: its log
// collected as it runs, ended by its pid with SIGINT (a terminal's Ctrl-C) so that its shutdown runs.
#ifndef KORVO_TESTS_HEADLESSPROGRAM_H
#define KORVO_TESTS_HEADLESSPROGRAM_H

#include "StandInDriver.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

class HeadlessProgram
{
public:
    HeadlessProgram() = default;
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;
    ~HeadlessProgram()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    void start(const StandInDriver& driver, const QStringList& args)
    {
        QProcessEnvironment env = driver.environment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KORVO_TUIO_PATH), args);
    }

    // Everything the program has logged so far.
    QString log()
    {
        text += process.readAll();
        return QString::fromUtf8(text);
    }

    // The first match of pattern in the log within timeoutMs (no match once the program has ended).
    QRegularExpressionMatch waitForLog(const QString& pattern, int timeoutMs)
    {
        const QRegularExpression re(pattern);
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const QRegularExpressionMatch match = re.match(log());
            if (match.hasMatch() || deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return match;
            process.waitForReadyRead(100);
        }
    }

    QProcess process;
    QTemporaryDir runtime;

private:
    QByteArray text;
};

#endif
