// Which package installed a file, as the uninstall asks dpkg: a file of a package names it; a file of no
// package, and a missing one, name none.
#include "Uninstall.h"

#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtTest>

class TestPackageOwning : public QObject
{
    Q_OBJECT

private slots:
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

    // The running test program belongs to no package, so its plan names none.
    void aBuiltProgramHasNoPackage() { QCOMPARE(uninstallPlan().package, std::string()); }
};

QTEST_GUILESS_MAIN(TestPackageOwning)
#include "tst_packageowning.moc"
