// korvoHelperProcessId against real processes: copies of a sleeping program started under the helper's
// name and under names that must not match.
#include "ProcessQueries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// What /proc shows as the process's command name, independent of the code under test.
QString commandNameOf(int pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(comm.readAll()).trimmed();
}

bool isHelperNamed(int pid)
{
    const QString name = commandNameOf(pid);
    return name.compare(QLatin1String("znkorvowu"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("znkorvowu.exe"), Qt::CaseInsensitive) == 0;
}

} // namespace

class TestKorvoHelperProcessId : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findsFirstHelper_data();
    void findsFirstHelper();
    void cleanup();

private:
    QString sleepProgram;
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> processes;
};

void TestKorvoHelperProcessId::initTestCase()
{
    sleepProgram = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleepProgram.isEmpty());
    QVERIFY(dir.isValid());
}

void TestKorvoHelperProcessId::cleanup()
{
    for (auto& process : processes) {
        process->kill();
        process->waitForFinished(5000);
    }
    processes.clear();
}

void TestKorvoHelperProcessId::findsFirstHelper_data()
{
    // Programs started in this order, and which of them are helpers.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<bool>>("helpers");
    QTest::addColumn<bool>("removeFiles");

    QTest::newRow("none") << QStringList() << QList<bool>() << false;
    QTest::newRow("one") << QStringList{"znkorvowu"} << QList<bool>{true} << false;
    QTest::newRow("two, the first in /proc order")
        << QStringList{"znkorvowu", "znkorvowu"} << QList<bool>{true, true} << false;
    QTest::newRow("upper case") << QStringList{"ZNKORVOWU"} << QList<bool>{true} << false;
    QTest::newRow("windows file name") << QStringList{"ZnKorvoWu.EXE"} << QList<bool>{true} << false;
    QTest::newRow("near misses only") << QStringList{"znkorvowu2", "xznkorvowu", "znkorvowu.ex", "znkorvo"}
                                      << QList<bool>{false, false, false, false} << false;
    QTest::newRow("near miss started first")
        << QStringList{"znkorvowu-old", "znkorvowu"} << QList<bool>{false, true} << false;
    QTest::newRow("file removed while running") << QStringList{"znkorvowu"} << QList<bool>{true} << true;
}

void TestKorvoHelperProcessId::findsFirstHelper()
{
    QFETCH(QStringList, names);
    QFETCH(QList<bool>, helpers);
    QFETCH(bool, removeFiles);

    QSet<int> started;
    int expected = -1;
    for (int i = 0; i < names.size(); ++i) {
        const QString folder = dir.filePath(QString::number(i));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QLatin1Char('/') + names.at(i);
        QFile::remove(program);
        QVERIFY(QFile::copy(sleepProgram, program));
        auto process = std::make_unique<QProcess>();
        process->start(program, {QStringLiteral("600")});
        QVERIFY2(process->waitForStarted(5000), qPrintable(process->errorString()));
        const int pid = static_cast<int>(process->processId());
        processes.push_back(std::move(process));
        started.insert(pid);
        // /proc lists processes in ascending id order.
        if (helpers.at(i) && (expected == -1 || pid < expected))
            expected = pid;
        if (removeFiles)
            QVERIFY(QFile::remove(program));
    }

    // Helpers of other test runs on this machine may come first; wait (bounded) until none does.
    int found = korvoHelperProcessId();
    for (int tries = 0; found != expected && tries < 40; ++tries) {
        const bool foreignHelperFirst = found != -1 && !started.contains(found) && isHelperNamed(found) &&
                                        (expected == -1 || found < expected);
        if (!foreignHelperFirst)
            break;
        QTest::qWait(500);
        found = korvoHelperProcessId();
    }
    if (found != expected && found != -1 && !started.contains(found) && isHelperNamed(found))
        QSKIP("another znkorvowu process keeps running on this machine");
    QCOMPARE(found, expected);
}

QTEST_GUILESS_MAIN(TestKorvoHelperProcessId)
#include "tst_korvohelperprocessid.moc"
