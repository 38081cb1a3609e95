// Uninstalling from the settings dialog, for real: a copy of a small program that opens the dialog is run
// from the bin folder of an install whose prefix has spaces and quotes in its name, and the test watches what
// happens to the files: the program, its menu entry, icon and login entries go; the driver's files and
// anything else stay.
#include "ProgramRun.h" // processRunsWithArgument

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const QString confirmationBox =
    "box|Are you sure you want to uninstall Korvo TUIO?|Korvo TUIO|0|Uninstall:0,Cancel:1|Cancel|modal";
const QString failureBox = "box|Uninstallation failed. These files could not be removed:\nthe Korvo TUIO "
                           "program file|Korvo TUIO|2|OK:0||modal";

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
    QString prefix;  // the install: bin/ holds the program copy, a sibling file and the driver's helper
    QString folder;  // prefix/bin
    QString program; // the copy
    QString sibling;
    QString home;        // the driver home the program uses
    QString config;      // the user's configuration folder (XDG_CONFIG_HOME)
    QStringList entries; // what the install put beside the program

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
               file.write(content) == content.size();
    }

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
        env.insert("XDG_CONFIG_HOME", config);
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
        prefix = root->filePath(QStringLiteral("Korvo \"TUIO\" it's here"));
        folder = prefix + "/bin";
        QVERIFY(QDir().mkpath(folder));
        program = folder + "/korvo tuio probe";
        QVERIFY(QFile::copy(QStringLiteral(KORVO_UNINSTALL_PROBE), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        sibling = folder + "/korvo tuio probe.txt";
        QFile note(sibling);
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("left alone\n");
        note.close();
        QVERIFY(writeFile(folder + "/znkorvowu", "the driver's helper\n"));
        config = root->filePath("config");
        entries = QStringList{prefix + "/share/applications/korvo-tuio.desktop",
                              prefix + "/share/icons/hicolor/32x32/apps/korvo-tuio.png",
                              prefix + "/etc/xdg/autostart/korvo-tuio.desktop",
                              config + "/autostart/korvo-tuio.desktop"};
        for (const QString& entry : qAsConst(entries))
            QVERIFY(writeFile(entry, "an entry\n"));
        QVERIFY(writeFile(prefix + "/share/applications/other.desktop", "another program's\n"));
        home = root->filePath("home");
        QVERIFY(QDir().mkpath(home));
        QFile ini(home + "/znkorvo.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[driver]\ntuio host = \"10.9.8.7\"\n");
    }

    void confirmedUninstallRemovesTheProgramAndItsEntries()
    {
        const Run result = run("confirm");
        QCOMPARE(result.lines, (QStringList{confirmationBox, "dialog result 0", "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        for (const QString& entry : qAsConst(entries))
            QVERIFY2(!QFile::exists(entry), qPrintable(entry + " is still there"));
        QCOMPARE(fileContent(prefix + "/share/applications/other.desktop"),
                 QByteArray("another program's\n"));
        // The removal waits about four seconds, so the file outlives the program.
        QVERIFY(QFile::exists(program));

        QElapsedTimer waited;
        waited.start();
        while (QFile::exists(program) && waited.elapsed() < 10000)
            QTest::qSleep(100);
        QVERIFY2(!QFile::exists(program), "the program file is still there after 10 s");
        QCOMPARE(fileContent(sibling), QByteArray("left alone\n"));
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"korvo tuio probe.txt", "znkorvowu"}));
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
        // A removal would have been started before the program ended, and would wait for seconds.
        QVERIFY2(!processRunsWithArgument(program), "a removal of the program waits");
        QVERIFY(QFile::exists(program));
        QCOMPARE(QDir(folder).entryList(QDir::Files),
                 (QStringList{"korvo tuio probe", "korvo tuio probe.txt", "znkorvowu"}));
        for (const QString& entry : qAsConst(entries))
            QVERIFY(QFile::exists(entry));
    }

    // The program removes its own file first, so the removal cannot find it: the failure box names what
    // could not be removed, and the dialog stays open.
    void failedRemovalShowsTheFailureBox()
    {
        const Run result = run("fail");
        // The box's text has two lines.
        QCOMPARE(result.lines, (QStringList{confirmationBox} + failureBox.split('\n') +
                                QStringList{"dialog open 1", "dialog result 0", "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(fileContent(sibling), QByteArray("left alone\n"));
    }

    // An install this user may not change (owned by root) is left whole, and the box names the files.
    void installOfAnotherUserIsLeftWhole()
    {
        if (::geteuid() == 0)
            QSKIP("root may remove any file: run as another user to see the refusal");
        QVERIFY(QFile::setPermissions(prefix + "/share/applications", QFile::ReadOwner | QFile::ExeOwner |
                                                                          QFile::ReadOther |
                                                                          QFile::ExeOther));
        const Run result = run("refuse");
        QVERIFY(QFile::setPermissions(prefix + "/share/applications",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(result.lines.mid(1, 2),
                 QStringLiteral("box|Uninstallation failed. You may not remove these files (ask whoever "
                                "installed Korvo TUIO):\n%1|Korvo TUIO|2|OK:0||modal")
                     .arg(entries[0])
                     .split('\n'));
        QVERIFY(QFile::exists(program));
        for (const QString& entry : qAsConst(entries))
            QVERIFY(QFile::exists(entry));
    }
};

QTEST_MAIN(TestSettingsUninstall)
#include "tst_settingsuninstall.moc"
