/*
 * Checks how angles, zoom ratios and velocities turn into raw camera integers, with truncation,
 * clamping, wrapping and inputs such as NaN and infinity. A function ending in _data fills a
 * table, and Qt Test runs the function without that suffix once per row, which fetches the columns
 * by name. Results are cast to int before comparing, so a negative pan or tilt value appears as
 * 65536 minus its size. Each test builds its own limits, so no test depends on another.
 */
#include "camera/ptzcameralimits.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::nan("");

// The defaults start at 0, so negative results need this range. It scales at 5 raw units per
// degree: 50 gives 250 and -50 gives -250.
PTZCameraLimits signedPanRange()
{
    PTZCameraLimits limits;
    limits.minPanAngle = -100;
    limits.maxPanAngle = 100;
    limits.minPanValue = -500;
    limits.maxPanValue = 500;
    return limits;
}
} // namespace


class tst_PTZCameraLimits : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void panValue_data();
    void panValue();
    void tiltUsesTiltFields();
    void zoomValue_data();
    void zoomValue();
    void speed_data();
    void speed();
    void direction_data();
    void direction();
    void writeNibbles_data();
    void writeNibbles();
    void gadgetPropertiesReadAndWrite();
};

void tst_PTZCameraLimits::defaults()
{
    // Later rows are worked out from these defaults, so changing one also moves expected values in
    // panValue_data() and zoomValue_data().
    const PTZCameraLimits l;
    QCOMPARE(l.minPanAngle, 0.0);
    QCOMPARE(l.maxPanAngle, 360.0);
    QCOMPARE(l.minPanValue, 0);
    QCOMPARE(l.maxPanValue, 35999);
    QCOMPARE(l.maxPanSpeed, 63);
    QCOMPARE(l.minTiltAngle, 0.0);
    QCOMPARE(l.maxTiltAngle, 360.0);
    QCOMPARE(l.minTiltValue, 0);
    QCOMPARE(l.maxTiltValue, 35999);
    QCOMPARE(l.maxTiltSpeed, 63);
    QCOMPARE(l.maxZoomRatio, 12.0);
    QCOMPARE(l.minZoomValue, 0);
    QCOMPARE(l.maxZoomValue, 65535);
}

void tst_PTZCameraLimits::panValue_data()
{
    QTest::addColumn<PTZCameraLimits>("limits");
    QTest::addColumn<double>("angle");
    QTest::addColumn<int>("raw");

    const PTZCameraLimits defaults;
    QTest::newRow("zero") << defaults << 0.0 << 0;
    QTest::newRow("90 degrees truncates 8999.75") << defaults << 90.0 << 8999;
    QTest::newRow("90.001 degrees is still 8999") << defaults << 90.001 << 8999;
    QTest::newRow("full circle") << defaults << 360.0 << 35999;
    QTest::newRow("beyond the maximum clamps") << defaults << 400.0 << 35999;
    QTest::newRow("negative with min 0 clamps to 0") << defaults << -10.0 << 0;
    QTest::newRow("signed range, positive") << signedPanRange() << 50.0 << 250;
    QTest::newRow("signed range, negative in two's complement")
        << signedPanRange() << -50.0 << 65536 - 250;
    QTest::newRow("signed range, below the minimum clamps")
        << signedPanRange() << -1000.0 << 65536 - 500;
    QTest::newRow("zero for any limits") << signedPanRange() << 0.0 << 0;
    // NaN compares false with every number, so comparisons alone may not clamp it, and converting
    // it to an integer is undefined in C++.
    QTest::newRow("NaN gives 0") << defaults << notANumber << 0;
    QTest::newRow("+inf clamps to the maximum") << defaults << inf << 35999;
    // The signed range is used because with the default minimum of 0 this result would look the
    // same as the NaN one.
    QTest::newRow("-inf clamps to the minimum") << signedPanRange() << -inf << 65536 - 500;

    PTZCameraLimits zeroMax;
    zeroMax.maxPanAngle = 0;
    QTest::newRow("max angle 0") << zeroMax << 10.0 << 0;

    PTZCameraLimits huge;
    huge.maxPanValue = std::numeric_limits<int>::max();
    huge.maxPanAngle = 1e-300;
    QTest::newRow("overflowing product saturates instead of undefined behaviour")
        << huge << 1e-300 << int(quint16(std::numeric_limits<qint32>::max()));
}

void tst_PTZCameraLimits::panValue()
{
    QFETCH(PTZCameraLimits, limits);
    QFETCH(double, angle);
    QFETCH(int, raw);
    QCOMPARE(int(limits.panValue(angle)), raw);
}

// At 100 raw units per degree, 45 gives 4500 and -15 gives -1500. Pan on its defaults gives 45 *
// 35999 / 360 = 4499.875, cut to 4499, so mixing up the two sets of fields shows as a difference
// of one.
void tst_PTZCameraLimits::tiltUsesTiltFields()
{
    PTZCameraLimits l;
    l.maxTiltAngle = 90;
    l.maxTiltValue = 9000;
    l.minTiltAngle = -30;
    l.minTiltValue = -3000;
    QCOMPARE(int(l.tiltValue(45)), 4500);
    QCOMPARE(int(l.tiltValue(-15)), 65536 - 1500);
    QCOMPARE(int(l.panValue(45)), 4499); // pan still on its defaults
}

void tst_PTZCameraLimits::zoomValue_data()
{
    QTest::addColumn<PTZCameraLimits>("limits");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("raw");

    const PTZCameraLimits defaults;
    QTest::newRow("wide end") << defaults << 1.0 << 0;
    QTest::newRow("tele end") << defaults << 12.0 << 65535;
    // Ratio 1 is the zero point: (6.5 - 1) / (12 - 1) is one half, and half of 65535 is 32767.5,
    // cut to 32767.
    QTest::newRow("middle") << defaults << 6.5 << 32767;
    QTest::newRow("below 1") << defaults << 0.5 << 0;
    QTest::newRow("above the maximum") << defaults << 30.0 << 65535;
    QTest::newRow("NaN") << defaults << notANumber << 0;
    QTest::newRow("+inf") << defaults << inf << 65535;

    // A maximum of 1 leaves a zoom span of 0 and 0.5 a negative one; both have to give 0.
    PTZCameraLimits noZoom;
    noZoom.maxZoomRatio = 1;
    QTest::newRow("max ratio 1 is always 0") << noZoom << 5.0 << 0;
    noZoom.maxZoomRatio = 0.5;
    QTest::newRow("max ratio below 1 is always 0") << noZoom << 5.0 << 0;

    PTZCameraLimits wide;
    wide.maxZoomValue = 70000;
    QTest::newRow("raw maximum beyond 16 bits wraps") << wide << 12.0 << 70000 - 65536;
}

void tst_PTZCameraLimits::zoomValue()
{
    QFETCH(PTZCameraLimits, limits);
    QFETCH(double, ratio);
    QFETCH(int, raw);
    QCOMPARE(int(limits.zoomValue(ratio)), raw);
}

void tst_PTZCameraLimits::speed_data()
{
    QTest::addColumn<int>("maxSpeed");
    QTest::addColumn<double>("velocity");
    QTest::addColumn<int>("speed");
    QTest::newRow("full") << 63 << 1.0 << 63;
    QTest::newRow("full reverse drops the sign") << 63 << -1.0 << 63;
    QTest::newRow("half truncates") << 63 << 0.5 << 31;
    QTest::newRow("stopped") << 63 << 0.0 << 0;
    QTest::newRow("NaN is stopped") << 63 << notANumber << 0;
    QTest::newRow("max speed above 255 wraps") << 300 << 1.0 << 300 - 256;
    // 0xFF equals the low eight bits of the largest qint32, so an infinite velocity does not come
    // out as the maximum speed of 63.
    QTest::newRow("infinity saturates instead of undefined behaviour") << 63 << inf << 0xFF;
}

void tst_PTZCameraLimits::speed()
{
    QFETCH(int, maxSpeed);
    QFETCH(double, velocity);
    QFETCH(int, speed);
    PTZCameraLimits l;
    l.maxPanSpeed = maxSpeed;
    l.maxTiltSpeed = maxSpeed;
    QCOMPARE(int(l.panSpeed(velocity)), speed);
    QCOMPARE(int(l.tiltSpeed(velocity)), speed);
}

void tst_PTZCameraLimits::direction_data()
{
    QTest::addColumn<double>("velocity");
    QTest::addColumn<int>("direction");
    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("inside the dead band") << 1e-17 << 0;
    // The dead band includes its edge, about 2.2e-16, so only values beyond it count as movement.
    QTest::newRow("epsilon itself") << std::numeric_limits<double>::epsilon() << 0;
    QTest::newRow("small positive") << 0.001 << 1;
    QTest::newRow("small negative") << -0.001 << -1;
    QTest::newRow("NaN") << notANumber << 0;
}

void tst_PTZCameraLimits::direction()
{
    QFETCH(double, velocity);
    QFETCH(int, direction);
    QCOMPARE(PTZCameraLimits::direction(velocity), direction);
}

void tst_PTZCameraLimits::writeNibbles_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("bytes");
    // The highest nibble comes first, one per byte in the low half: 0x1234 becomes 01 02 03 04.
    QTest::newRow("0x1234") << 0x1234 << QByteArray::fromHex("01020304");
    QTest::newRow("0xFFFF") << 0xFFFF << QByteArray::fromHex("0f0f0f0f");
    QTest::newRow("0") << 0 << QByteArray::fromHex("00000000");
}

void tst_PTZCameraLimits::writeNibbles()
{
    QFETCH(int, value);
    QFETCH(QByteArray, bytes);
    // The four output bytes sit between two guard bytes. 0x55 can't be mistaken for output, since
    // a nibble is at most 0x0F. The call below needs the leading :: because this method hides the
    // free function of the same name.
    QByteArray out(6, '\x55');
    ::writeNibbles(quint16(value), out.data() + 1);
    QCOMPARE(out.mid(1, 4), bytes);
    QCOMPARE(out.at(0), '\x55'); // nothing written outside the four bytes
    QCOMPARE(out.at(5), '\x55');
}

void tst_PTZCameraLimits::gadgetPropertiesReadAndWrite()
{
    PTZCameraLimits l;
    const QMetaObject &mo = PTZCameraLimits::staticMetaObject;
    // One property for each of the 13 fields checked in defaults(); adding a property means
    // raising this number.
    QCOMPARE(mo.propertyCount(), 13);
    const QMetaProperty maxZoom = mo.property(mo.indexOfProperty("maxZoomValue"));
    QCOMPARE(maxZoom.readOnGadget(&l).toInt(), 65535);
    QVERIFY(maxZoom.writeOnGadget(&l, 4000));
    QCOMPARE(l.maxZoomValue, 4000);
}

// Runs with a QCoreApplication, so no display is needed. The moc include must follow because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_PTZCameraLimits)
#include "tst_ptzcameralimits.moc"
