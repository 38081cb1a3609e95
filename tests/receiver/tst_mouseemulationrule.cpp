// The mouse-emulation rule and the forwarding conditions on their own: which inputs turn the driver's mouse
// emulation off and when driver events stop being forwarded.
#include "MouseEmulationRule.h"

#include <QtTest>

// Tests the rule object alone, with no session or driver behind it. The table test hands each
// row's settings, front names and calibration state to a new rule and checks both of its answers,
// forwarding and mouse emulation. The other test holds two named conditions in one rule, to show
// that forwarding returns only once neither is false.
class TestMouseEmulationRule : public QObject
{
    Q_OBJECT
private slots:
    void answer_data();
    void answer();
    void forwardingNeedsEveryCondition();
};

void TestMouseEmulationRule::answer_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<QStringList>("apps");  // apps without mouse emulation
    QTest::addColumn<QStringList>("front"); // names of the front application
    QTest::addColumn<bool>("calibrating");  // the calibration condition is false
    QTest::addColumn<bool>("wanted");
    const QStringList none;
    const QStringList apps{QStringLiteral("xclock"), QStringLiteral("firefox")};
    QTest::newRow("on, nothing listed")
        << true << none << QStringList{QStringLiteral("xclock")} << false << true;
    QTest::newRow("setting off") << false << none << none << false << false;
    QTest::newRow("listed app in front")
        << true << apps << QStringList{QStringLiteral("firefox")} << false << false;
    // The front name's suffix is dropped whatever its case, so xclock.EXE becomes xclock and is
    // found in the list.
    QTest::newRow("listed app in front as .exe")
        << true << apps << QStringList{QStringLiteral("xclock.EXE")} << false << false;
    QTest::newRow("any of the front names counts")
        << true << apps << QStringList{QStringLiteral("org.mozilla.Firefox"), QStringLiteral("firefox")}
        << false << false;
    QTest::newRow("unlisted app in front")
        << true << apps << QStringList{QStringLiteral("gedit")} << false << true;
    // Setting on and nothing listed: the false condition alone turns the emulation off.
    QTest::newRow("forwarding stopped") << true << none << none << true << false;
}

void TestMouseEmulationRule::answer()
{
    QFETCH(bool, setting);
    QFETCH(QStringList, apps);
    QFETCH(QStringList, front);
    QFETCH(bool, calibrating);
    QFETCH(bool, wanted);
    MouseEmulationRule rule;
    rule.setSettings(setting, apps);
    rule.setFrontProcess(front);
    // setCondition answers whether forwarding is stopped after the call, so the result equals
    // calibrating, the opposite of the value passed in.
    QCOMPARE(rule.setCondition(QStringLiteral("calibrate"), !calibrating), calibrating);
    QCOMPARE(rule.forwarding(), !calibrating);
    QCOMPARE(rule.mouseEmulationWanted(), wanted);
}

void TestMouseEmulationRule::forwardingNeedsEveryCondition()
{
    MouseEmulationRule rule;
    QVERIFY(rule.forwarding());
    QVERIFY(rule.setCondition(QStringLiteral("calibrate"), false));
    // The answer covers all conditions: this one is true, yet the call still reports stopped.
    QVERIFY(rule.setCondition(QStringLiteral("other"), true)); // still stopped by the first
    QVERIFY(!rule.forwarding());
    QVERIFY(!rule.setCondition(QStringLiteral("calibrate"), true));
    QVERIFY(rule.forwarding());
    QVERIFY(rule.mouseEmulationWanted());
}

QTEST_GUILESS_MAIN(TestMouseEmulationRule)
#include "tst_mouseemulationrule.moc"
