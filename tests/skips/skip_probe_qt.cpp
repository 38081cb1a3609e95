// A Qt Test program whose functions pass, skip or fail as asked on its command line ("passes skips");
// "-skipall" skips the whole case in initTestCase.
#include <QCoreApplication>
#include <QTest>

class SkipProbe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QCoreApplication::arguments().contains(QStringLiteral("-skipall")))
            QSKIP("the whole case skips on purpose");
    }
    void passes() { QCOMPARE(QStringLiteral("a") + "b", QStringLiteral("ab")); }
    void skips() { QSKIP("skips on purpose"); }
    void fails() { QFAIL("fails on purpose"); }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // "-skipall" is ours, not Qt Test's: keep it from the test's own argument parser.
    QStringList args = app.arguments();
    args.removeAll(QStringLiteral("-skipall"));
    SkipProbe probe;
    return QTest::qExec(&probe, args);
}

#include "skip_probe_qt.moc"
