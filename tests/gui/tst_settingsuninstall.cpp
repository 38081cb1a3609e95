// Uninstalling from the settings dialog, for real: a copy of a small program that opens the dialog is run
// from a folder whose name has spaces and quotes, and the test watches what happens to the files.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString confirmationBox =
    "box|Are you sure you want to uninstall Korvo TUIO?||0|Uninstall:0,Cancel:1|Cancel|modal";
const QString failureBox =
    "box|Uninstallation failed. Couldn't delete Korvo TUIO executable file.||0|OK:0||modal";

QByteArray fileContent(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestSettingsUninstall : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> root;
    QString folder;  // holds the program copy and a sibling file
    QString program; // the copy
    QString sibling;
    QString home; // the driver home the program uses

    struct Run
    {
        int exitCode = -1;
        QStringList lines;
    };

    Run run(const QString& mode)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZNKORVO_HOME", home);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {mode});
        Run result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return result;
        }
        if (process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        return result;
    }

private slots:
    void init()
    {
        root.reset(new QTemporaryDir);
        QVERIFY(root->isValid());
        folder = root->filePath(QStringLiteral("Korvo \"TUIO\" it's here"));
        QVERIFY(QDir().mkpath(folder));
        program = folder + "/korvo tuio probe";
        QVERIFY(QFile::copy(QStringLiteral(KORVO_UNINSTALL_PROBE), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        sibling = folder + "/korvo tuio probe.txt";
        QFile note(sibling);
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("left alone\n");
        note.close();
        home = root->filePath("home");
        QVERIFY(QDir().mkpath(home));
        QFile ini(home + "/znkorvo.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[driver]\ntuio host = \"10.9.8.7\"\n");
    }

    void confirmedUninstallRemovesOnlyTheProgram()
    {
        const Run result = run("confirm");
        QCOMPARE(result.lines, (QStringList{confirmationBox, "dialog result 0", "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        // The removal waits about four seconds, so the file outlives the program.
        QVERIFY(QFile::exists(program));

        QElapsedTimer waited;
        waited.start();
        while (QFile::exists(program) && waited.elapsed() < 10000)
            QTest::qSleep(100);
        QVERIFY2(!QFile::exists(program), "the program file is still there after 10 s");
        QCOMPARE(fileContent(sibling), QByteArray("left alone\n"));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"korvo tuio probe.txt"});
        // Nothing was saved.
        QCOMPARE(fileContent(home + "/znkorvo.ini"), QByteArray("[driver]\ntuio host = \"10.9.8.7\"\n"));
    }

    // Cancel, Escape and closing the box each leave the dialog open and remove nothing.
    void cancelledUninstallChangesNothing()
    {
        const Run result = run("cancel");
        QCOMPARE(result.lines,
                 (QStringList{confirmationBox, "dialog open 1", confirmationBox, "dialog open 1",
                              confirmationBox, "dialog open 1", "dialog result 0", "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        // Longer than the removal's delay.
        QTest::qSleep(5500);
        QVERIFY(QFile::exists(program));
        QCOMPARE(QDir(folder).entryList(QDir::Files),
                 (QStringList{"korvo tuio probe", "korvo tuio probe.txt"}));
    }

    // The program removes its own file first, so the removal cannot find it: the failure box appears and the
    // dialog stays open.
    void failedRemovalShowsTheFailureBox()
    {
        const Run result = run("fail");
        QCOMPARE(result.lines, (QStringList{confirmationBox, failureBox, "dialog open 1", "dialog result 0",
                                            "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(fileContent(sibling), QByteArray("left alone\n"));
    }
};

QTEST_MAIN(TestSettingsUninstall)
#include "tst_settingsuninstall.moc"
