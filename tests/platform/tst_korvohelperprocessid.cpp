// korvoHelperProcessId names the helper of this program's own driver connection: helpers of other driver
// homes (another user, a second install) and programs merely called znkorvowu never count, whatever their pid.
#include "ProcessQueries.h"
#include "driver.h"
#include "driver_test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

bool connectToOurHelper()
{
    char folder[1024];
    return DLL_ZnApiDefaultSettingsPath(folder, sizeof folder) && DLL_ZnApiInit(folder) && DLL_ZnApiOpen();
}

void disconnectDriver()
{
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
}

} // namespace

class TestKorvoHelperProcessId : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(otherHome.isValid());
        QVERIFY(lookalikeDir.isValid());
        // Started first, so that they hold lower pids than our helper: a machine-wide search would find them.
        other.start(QString::fromStdString(korvo_test::DriverFixture::helperPath()),
                    {QStringLiteral("--home"), otherHome.path(), QStringLiteral("--quiet")});
        QVERIFY(other.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(otherHome.filePath(QStringLiteral("znkorvowu.sock"))), 15000);
        const QString sleepProgram = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleepProgram.isEmpty());
        const QString lookalikePath = lookalikeDir.filePath(QStringLiteral("znkorvowu"));
        QVERIFY(QFile::copy(sleepProgram, lookalikePath));
        lookalike.start(lookalikePath, {QStringLiteral("600")});
        QVERIFY(lookalike.waitForStarted(10000));
        QVERIFY(ours.ok());
    }

    void cleanupTestCase()
    {
        disconnectDriver();
        for (QProcess* p : {&other, &lookalike}) {
            p->kill();
            p->waitForFinished(5000);
        }
    }

    void noConnectionNoHelper()
    {
        disconnectDriver();
        QCOMPARE(korvoHelperProcessId(), -1);
        QVERIFY(ours.startHelper());
        QCOMPARE(korvoHelperProcessId(), -1); // running, but not connected to us
    }

    void ourConnectionsHelper()
    {
        QVERIFY(connectToOurHelper());
        QVERIFY(other.processId() < ours.helperPid());
        QCOMPARE(korvoHelperProcessId(), int(ours.helperPid()));
    }

    void anotherHelperStoppingChangesNothing()
    {
        other.terminate();
        QVERIFY(other.waitForFinished(10000));
        QCOMPARE(korvoHelperProcessId(), int(ours.helperPid()));
    }

    void endsWithTheConnection()
    {
        QVERIFY(ours.stopHelper(SIGKILL));
        QTRY_COMPARE_WITH_TIMEOUT(korvoHelperProcessId(), -1, 10000);
        disconnectDriver();
        QVERIFY(ours.startHelper());
        QVERIFY(connectToOurHelper());
        QCOMPARE(korvoHelperProcessId(), int(ours.helperPid()));
    }

private:
    korvo_test::DriverFixture ours; // points ZNKORVO_HOME at its private home
    QTemporaryDir otherHome;
    QTemporaryDir lookalikeDir;
    QProcess other;
    QProcess lookalike;
};

QTEST_GUILESS_MAIN(TestKorvoHelperProcessId)
#include "tst_korvohelperprocessid.moc"
