// What the uninstall removes. A file of a package names its package (dpkg is asked), and the plan then
// removes nothing; a program in a build tree names its build folder, and nothing is removed either; a real
// install, made with cmake --install or unpacked from the package's file tree, is removed whole.
#include "Uninstall.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

class TestUninstallPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The user's own login entry is part of every plan: one of the test's own, absent.
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    }

    void packageFilesNameTheirPackage()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg-query")).isEmpty())
            QSKIP("dpkg-query is missing: not a Debian system");
        QCOMPARE(packageOwning("/usr/bin/dpkg-query"), std::string("dpkg"));
        QTemporaryFile loose;
        QVERIFY(loose.open());
        QCOMPARE(packageOwning(QFile::encodeName(loose.fileName()).toStdString()), std::string());
        QCOMPARE(packageOwning("/no/such/file/korvo-tuio"), std::string());
    }

    // The plan for a program a package installed: the package, nothing to remove.
    void planForAPackage()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg-query")).isEmpty())
            QSKIP("dpkg-query is missing: not a Debian system");
        const UninstallPlan plan = uninstallPlanFor("/usr/bin/dpkg-query");
        QCOMPARE(plan.package, std::string("dpkg"));
        QVERIFY(plan.entries.empty());
        QVERIFY(plan.userUnit.empty());
        QVERIFY(plan.buildFolder.empty());
    }

    // The plan for the program in its build tree: the build folder, nothing to remove.
    void planForABuildTree()
    {
        const UninstallPlan plan = uninstallPlanFor(KORVO_TUIO_PATH);
        QCOMPARE(plan.package, std::string());
        QCOMPARE(QString::fromStdString(plan.buildFolder), QDir(KORVO_BUILD_DIR).canonicalPath());
        QVERIFY(plan.entries.empty());
        QVERIFY(plan.userUnit.empty());
        QVERIFY(plan.folders.empty());
    }

    void planForAnInstall_data()
    {
        QTest::addColumn<QString>("prefix"); // as given to cmake --install
        QTest::addColumn<bool>("destdir");   // staged below a folder, as the package's files unpacked
        QTest::newRow("cmake --install --prefix") << QString() << false;
        QTest::newRow("unpacked package") << QStringLiteral("/usr") << true;
    }

    // The plan for an install names every file of it, the user unit among them, and its own folders.
    void planForAnInstall()
    {
        QFETCH(QString, prefix);
        QFETCH(bool, destdir);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString top = root.filePath(QStringLiteral("korvo install"));
        QProcess install;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (destdir)
            environment.insert(QStringLiteral("DESTDIR"), top);
        install.setProcessEnvironment(environment);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(KORVO_BUILD_DIR),
                                                QStringLiteral("--prefix"), destdir ? prefix : top});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAll().constData());
        const QString bin = (destdir ? top + prefix : top) + QStringLiteral("/bin");
        QStringList installed;
        QDirIterator it(top, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            installed << it.next();
        installed.sort();
        QVERIFY(installed.contains(bin + QStringLiteral("/znkorvowu")));

        const UninstallPlan plan =
            uninstallPlanFor(QFile::encodeName(bin + QStringLiteral("/korvo-tuio")).toStdString());
        QCOMPARE(plan.package, std::string());
        QCOMPARE(plan.buildFolder, std::string());
        QCOMPARE(QString::fromStdString(plan.root), top);
        QStringList planned{QString::fromStdString(plan.executable)};
        for (const std::string& entry : plan.entries)
            planned << QString::fromStdString(entry);
        planned.sort();
        QCOMPARE(planned, installed);
        QVERIFY(installed.contains(QString::fromStdString(plan.userUnit)));
        // Its own folders, and no folder shared with other programs.
        QStringList folders;
        for (const std::string& folder : plan.folders)
            folders << QDir(top).relativeFilePath(QString::fromStdString(folder));
        QVERIFY2(
            folders.contains((destdir ? prefix.mid(1) + '/' : QString()) + QStringLiteral("share/znkorvo")),
            qPrintable(folders.join(' ')));
        for (const QString& folder : qAsConst(folders)) {
            const QString name = folder.section('/', -1);
            QVERIFY2(folder.contains(QLatin1String("korvo-tuio")) ||
                         folder.contains(QLatin1String("znkorvo")),
                     qPrintable(folder));
            QVERIFY2(name != QLatin1String("share") && name != QLatin1String("lib"), qPrintable(folder));
        }
    }

private:
    QTemporaryDir config;
};

QTEST_GUILESS_MAIN(TestUninstallPlan)
#include "tst_uninstallplan.moc"
