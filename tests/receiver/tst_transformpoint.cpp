/*
 * Checks the mapping from a driver position to coordinates where 65535 becomes 1, with calibration
 * and rotation applied. The data method lists inputs together with the result still in driver
 * units, and the test method runs once per row, divides the expected units by 65535 and compares.
 * Calibration turns a point the opposite way to rotation, so equal angles cancel.
 */
#include "PointTransform.h"

#include <QtTest>

class TestTransformPoint : public QObject
{
    Q_OBJECT
private slots:
    void transform_data();
    void transform();
};

void TestTransformPoint::transform_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("calibration");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("expectedX"); // in driver units; the result is this divided by 65535
    QTest::addColumn<int>("expectedY");

    QTest::newRow("unrotated") << 100 << 200 << 0 << 0 << 100 << 200;
    QTest::newRow("full scale is exactly 1") << 65535 << 65535 << 0 << 0 << 65535 << 65535;
    // A rotation of 90 maps (x, y) to (65535 - y, x), so the origin lands at (65535, 0).
    QTest::newRow("rotation 90, origin") << 0 << 0 << 0 << 90 << 65535 << 0;
    QTest::newRow("rotation 90, right edge") << 65535 << 0 << 0 << 90 << 65535 << 65535;
    QTest::newRow("rotation 180") << 100 << 200 << 0 << 180 << 65435 << 65335;
    QTest::newRow("rotation 270") << 100 << 200 << 0 << 270 << 200 << 65435;
    // Calibration 90 gives (y, 65535 - x): (100, 200) becomes (200, 65435), the same as rotation
    // 270.
    QTest::newRow("calibration 90") << 100 << 200 << 90 << 0 << 200 << 65435;
    QTest::newRow("calibration 180") << 0 << 65535 << 180 << 0 << 65535 << 0;
    QTest::newRow("calibration 270") << 100 << 200 << 270 << 0 << 65335 << 100;
    QTest::newRow("equal rotations cancel, 90") << 100 << 200 << 90 << 90 << 100 << 200;
    QTest::newRow("equal rotations cancel, 270") << 1234 << 50000 << 270 << 270 << 1234 << 50000;
    QTest::newRow("calibration 90 then rotation 180") << 100 << 200 << 90 << 180 << 65335 << 100;
    QTest::newRow("45 degrees is no rotation") << 100 << 200 << 45 << 45 << 100 << 200;
    QTest::newRow("rotation -90 is 270") << 100 << 200 << 0 << -90 << 200 << 65435;
    QTest::newRow("rotation 450 is 90") << 0 << 0 << 0 << 450 << 65535 << 0;
    QTest::newRow("calibration -90 is 270") << 100 << 200 << -90 << 0 << 65335 << 100;
    QTest::newRow("rotation -720 is none") << 100 << 200 << 0 << -720 << 100 << 200;
    QTest::newRow("rotation 45 is none") << 100 << 200 << 0 << 45 << 100 << 200;
    QTest::newRow("no clamping") << 70000 << -5 << 0 << 0 << 70000 << -5;
}

void TestTransformPoint::transform()
{
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, calibration);
    QFETCH(int, rotation);
    QFETCH(int, expectedX);
    QFETCH(int, expectedY);

    // -1 is no row's expected value, so an output left unwritten fails the comparison.
    double nx = -1;
    double ny = -1;
    ZnTransformPoint(x, y, calibration, rotation, &nx, &ny);
    QCOMPARE(nx, expectedX / 65535.0);
    QCOMPARE(ny, expectedY / 65535.0);
}

QTEST_GUILESS_MAIN(TestTransformPoint)
#include "tst_transformpoint.moc"
