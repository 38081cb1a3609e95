// Uninstalling from the settings dialog, for real: a copy of a small program that opens the dialog is run
// from the bin folder of an install whose prefix has spaces and quotes in its name, and the test watches what
// happens to the files: the whole install goes (the programs, the driver's library, data, manual pages,
// menu entry, icon, extensions, user unit, login entries), its user unit stopped first; other programs'
// files stay.
#include "ProgramRun.h" // processRunsWithArgument

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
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
    QString home;         // the driver home the program uses
    QString config;       // the user's configuration folder (XDG_CONFIG_HOME)
    QStringList entries;  // what the install put beside the program
    QStringList foreign;  // other programs' files in the same prefix, which stay
    QString unit;         // the install's user unit
    QString systemctlLog; // what the stand-in systemctl was asked, one line per call

    // Every file below folder, relative to it, sorted.
    static QStringList filesBelow(const QString& folder)
    {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder).relativeFilePath(it.next());
        files.sort();
        return files;
    }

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

    // Runs the program copy; as another user (nobody) when asUser is set.
    Run run(const QString& mode, bool asNobody = false)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZNKORVO_HOME", home);
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("PATH", root->filePath("stand-ins") + ':' + env.value("PATH"));
        env.insert("KORVO_TEST_UNIT", unit);
        env.insert("KORVO_TEST_SYSTEMCTL_LOG", systemctlLog);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (asNobody)
            process.start(QStringLiteral("setpriv"),
                          {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--reset-env", "--", "env",
                           "ZNKORVO_HOME=" + home, "XDG_CONFIG_HOME=" + config, "QT_QPA_PLATFORM=offscreen",
                           program, mode});
        else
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
        config = root->filePath("config");
        unit = prefix + "/lib/systemd/user/znkorvowu.service";
        // The install as cmake --install lays it out (contents do not matter).
        const QString libraries = QDir::cleanPath(folder + "/" KORVO_BIN_TO_LIB);
        entries = QStringList{
            folder + "/znkorvowu",
            folder + "/znkorvoctl",
            folder + "/znkorvocalib",
            folder + "/tuiomonitor",
            libraries + "/libznapi.so",
            prefix + "/share/znkorvo/scripts/tap.sh",
            prefix + "/share/znkorvo/udev/70-znkorvo-touchscreen.rules",
            prefix + "/share/doc/korvo-tuio/copyright",
            prefix + "/share/gnome-shell/extensions/korvo-tuio@korvo-tuio.org/extension.js",
            prefix + "/share/gnome-shell/extensions/korvo-tuio-legacy@korvo-tuio.org/metadata.json",
            prefix + "/share/man/man1/korvo-tuio.1.gz",
            prefix + "/share/man/man1/znkorvocalib.1.gz",
            prefix + "/share/applications/korvo-tuio.desktop",
            prefix + "/share/icons/hicolor/32x32/apps/korvo-tuio.png",
            prefix + "/etc/xdg/autostart/korvo-tuio.desktop",
            unit,
            config + "/autostart/korvo-tuio.desktop"};
        for (const QString& entry : qAsConst(entries))
            QVERIFY(writeFile(entry, "an entry\n"));
        foreign =
            QStringList{"bin/korvo tuio probe.txt", "share/applications/other.desktop",
                        "share/man/man1/other.1.gz", "share/gnome-shell/extensions/other@example.org/x.js"};
        foreign.sort();
        for (const QString& file : qAsConst(foreign))
            if (!QFile::exists(prefix + "/" + file))
                QVERIFY(writeFile(prefix + "/" + file, "another program's\n"));
        // A systemctl that runs the install's unit and notes what it was asked.
        systemctlLog = root->filePath("systemctl.log");
        QVERIFY(writeFile(root->filePath("stand-ins/systemctl"),
                          "#!/bin/sh\n"
                          "echo \"$*\" >>\"$KORVO_TEST_SYSTEMCTL_LOG\"\n"
                          "case \"$*\" in\n"
                          "*show*) echo \"FragmentPath=$KORVO_TEST_UNIT\" ;;\n"
                          "*disable*) [ -e \"$KORVO_TEST_UNIT\" ] && echo \"its file was there\" "
                          ">>\"$KORVO_TEST_SYSTEMCTL_LOG\" ;;\n"
                          "esac\n"));
        QVERIFY(QFile::setPermissions(root->filePath("stand-ins/systemctl"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        home = root->filePath("home");
        QVERIFY(QDir().mkpath(home));
        QFile ini(home + "/znkorvo.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[driver]\ntuio host = \"10.9.8.7\"\n");
    }

    void confirmedUninstallRemovesTheWholeInstall()
    {
        const Run result = run("confirm");
        QCOMPARE(result.lines, (QStringList{confirmationBox, "dialog result 0", "event loop ended 0"}));
        QCOMPARE(result.exitCode, 0);
        // The user unit was stopped and disabled while its file was still there.
        QCOMPARE(fileContent(systemctlLog),
                 QByteArray("--user show --property=FragmentPath znkorvowu.service\n"
                            "--user disable --now znkorvowu.service\n"
                            "its file was there\n"));
        for (const QString& entry : qAsConst(entries))
            QVERIFY2(!QFile::exists(entry), qPrintable(entry + " is still there"));
        // The removal waits about four seconds, so the file outlives the program.
        QVERIFY(QFile::exists(program));

        QElapsedTimer waited;
        waited.start();
        while (QFile::exists(program) && waited.elapsed() < 10000)
            QTest::qSleep(100);
        QVERIFY2(!QFile::exists(program), "the program file is still there after 10 s");
        // Other programs' files stay, and nothing else; the install's own folders are gone.
        QCOMPARE(filesBelow(prefix), foreign);
        QVERIFY(!QFileInfo::exists(QDir::cleanPath(folder + "/" KORVO_BIN_TO_LIB)));
        QVERIFY(!QFileInfo::exists(prefix + "/share/znkorvo"));
        QVERIFY(!QFileInfo::exists(prefix + "/etc"));
        QCOMPARE(fileContent(prefix + "/share/applications/other.desktop"),
                 QByteArray("another program's\n"));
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
        for (const QString& entry : qAsConst(entries))
            QVERIFY(QFile::exists(entry));
        QVERIFY(!QFile::exists(systemctlLog));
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

    // An install this user may not change (owned by another user) is left whole, and the box names the
    // files. Run as root, the program runs as nobody, to whom the test's install is foreign.
    void installOfAnotherUserIsLeftWhole()
    {
        const bool asNobody = ::geteuid() == 0;
        Run result;
        if (asNobody) {
            if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
                QSKIP("setpriv (util-linux) is missing: cannot run the program as another user");
            // nobody may read and run the install, and change nothing of it.
            QVERIFY(QFile::setPermissions(root->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ReadOther |
                                                            QFile::ExeOther));
            QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther));
            result = run("refuse", true);
        } else {
            QVERIFY(QFile::setPermissions(prefix + "/share/applications", QFile::ReadOwner | QFile::ExeOwner |
                                                                              QFile::ReadOther |
                                                                              QFile::ExeOther));
            result = run("refuse");
            QVERIFY(QFile::setPermissions(prefix + "/share/applications",
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QString refusal =
            QStringLiteral("box|Uninstallation failed. You may not remove these files (ask "
                           "whoever installed Korvo TUIO):");
        QVERIFY2(result.lines.size() > 2 && result.lines[1] == refusal, qPrintable(result.lines.join('\n')));
        // The box's other lines name the files, the last one followed by the box's title and buttons.
        QStringList named;
        for (int index = 2; index < result.lines.size(); ++index) {
            const int end = result.lines[index].indexOf(QStringLiteral("|Korvo TUIO|2|OK:0||modal"));
            named << result.lines[index].left(end);
            if (end >= 0)
                break;
        }
        // Without write access to any folder, every file; with one folder closed, the file in it.
        if (asNobody) {
            QCOMPARE(named.size(), entries.size() + 1);
            QVERIFY2(named.contains(program), qPrintable(named.join('\n')));
        } else {
            QCOMPARE(named, QStringList{prefix + "/share/applications/korvo-tuio.desktop"});
        }
        QCOMPARE(result.exitCode, 0);
        QVERIFY(QFile::exists(program));
        for (const QString& entry : qAsConst(entries))
            QVERIFY(QFile::exists(entry));
        QVERIFY(!QFile::exists(systemctlLog));
    }
};

QTEST_MAIN(TestSettingsUninstall)
#include "tst_settingsuninstall.moc"
