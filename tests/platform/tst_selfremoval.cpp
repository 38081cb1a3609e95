// deleteOwnExecutable for real: a probe program removes itself from a folder whose name would break any
// command line it were pasted into.
#include "ProgramRun.h" // processRunsWithArgument

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// Holds no slash, so with the run number appended it remains a single path component.
const char awkwardFolder[] = "my apps 'single' \"double\" $(echo x) `echo y` ; & |";
const char probeName[] = "korvo tuio 'probe' \"1\"";

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // A short write counts as failure too, since write returns the bytes it took, or -1.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Puts another file in place of path in one step, as an update would.
bool replaceFile(const QString& path, const QByteArray& content)
{
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // can replace the target in one step. Writing into path itself would change the old file
    // instead of putting a new one in its place.
    const QString temporary = path + QStringLiteral(".new");
    return writeFile(temporary, content) &&
           ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace

class TestSelfRemoval : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void removesOnlyItsOwnFileLater();
    void leavesAFileThatReplacedItMeanwhile();
    void refusesWhenItsFileIsGone_data();
    void refusesWhenItsFileIsGone();

private:
    QString folder;
    QString program;
    QString sibling;
    QTemporaryDir base;
    // Qt Test calls init before each test function and each data row, so the number gives every
    // one of the four runs a folder of its own below the shared base.
    int runs = 0;
};

void TestSelfRemoval::init()
{
    QVERIFY(base.isValid());
    folder = base.filePath(QString::fromUtf8(awkwardFolder) + QString::number(++runs));
    QVERIFY(QDir().mkpath(folder));
    program = folder + QLatin1Char('/') + QString::fromUtf8(probeName);
    sibling = folder + QStringLiteral("/sibling.txt");
    // QFile::copy keeps the permissions, so the copy can be started, and it refuses to overwrite
    // an existing file, hence the fresh folder.
    QVERIFY(QFile::copy(QStringLiteral(SELFREMOVAL_PROBE), program));
    QVERIFY(writeFile(sibling, "keep me"));
}

void TestSelfRemoval::removesOnlyItsOwnFileLater()
{
    QProcess probe;
    probe.start(program, QStringList());
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    // The removal waits until the program has had time to end.
    QVERIFY(QFile::exists(program));

    QElapsedTimer waited;
    // Started only after the probe's end was seen, so the 2500 ms floor below counts from there.
    waited.start();
    while (QFile::exists(program) && waited.elapsed() < 10000)
        QTest::qWait(100);
    QVERIFY2(!QFile::exists(program), "the program file is still there after 10 s");
    QVERIFY2(waited.elapsed() >= 2500,
             qPrintable(QStringLiteral("removed after only %1 ms").arg(waited.elapsed())));
    QCOMPARE(readFile(sibling), QByteArray("keep me"));
    QVERIFY(QFileInfo(folder).isDir());
    // Also catches a visible file that the removal itself might leave in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"sibling.txt"});
}

void TestSelfRemoval::leavesAFileThatReplacedItMeanwhile()
{
    QProcess probe;
    probe.start(program, QStringList());
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    // Must hold before the replacement. Were the removal already over, the new file would survive
    // without proving anything.
    QVERIFY2(processRunsWithArgument(program), "no removal waits for the program's end");
    QVERIFY(replaceFile(program, "new version"));

    // The new file must outlive the removal's end.
    QTRY_VERIFY2_WITH_TIMEOUT(!processRunsWithArgument(program), "the removal did not end", 30000);
    QCOMPARE(readFile(program), QByteArray("new version"));
    QCOMPARE(readFile(sibling), QByteArray("keep me"));
}

void TestSelfRemoval::refusesWhenItsFileIsGone_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("file removed") << false;
    QTest::newRow("file replaced") << true;
}

void TestSelfRemoval::refusesWhenItsFileIsGone()
{
    QFETCH(bool, replace);
    QProcess probe;
    // The probe gets its line only after its file was removed or replaced, so it is already
    // running when that happens.
    probe.start(program, {QStringLiteral("--wait-for-line")});
    QVERIFY(probe.waitForStarted(5000));
    if (replace)
        QVERIFY(replaceFile(program, "new version"));
    else
        QVERIFY(QFile::remove(program));
    probe.write("go\n");
    probe.closeWriteChannel();
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    // The refusal shows as exit code 3, where the other tests expect 0.
    QCOMPARE(probe.exitCode(), 3);
    if (replace)
        QCOMPARE(readFile(program), QByteArray("new version"));
    QCOMPARE(readFile(sibling), QByteArray("keep me"));
}

QTEST_GUILESS_MAIN(TestSelfRemoval)
#include "tst_selfremoval.moc"
