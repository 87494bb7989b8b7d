#include "common/hexstring.h"
#include "common/tickcount.h"
#include "manualclock.h"

#include <QtTest>

class tst_Common : public QObject
{
    Q_OBJECT

private slots:
    void hexString_data();
    void hexString();
    void tickCountIsMonotonic();
    void manualClockSetsAndAdvances();
    void intervalsSurviveTheWrap();
};

void tst_Common::hexString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("one byte") << QByteArray::fromHex("0a") << "0A";
    QTest::newRow("visca pan") << QByteArray::fromHex("8101060118140203ff")
                               << "81 01 06 01 18 14 02 03 FF";
    QTest::newRow("zero and high bytes") << QByteArray::fromHex("00ff80") << "00 FF 80";
}

void tst_Common::hexString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(toHexString(bytes), text);
}

void tst_Common::tickCountIsMonotonic()
{
    const quint32 before = tickCount();
    QTest::qWait(20);
    const quint32 elapsed = ticksSince(before);
    QVERIFY(elapsed >= 15);
    QVERIFY(elapsed < 10000);
}

void tst_Common::manualClockSetsAndAdvances()
{
    {
        ManualClock clock(5000);
        QCOMPARE(tickCount(), 5000u);
        clock.advance(1500);
        QCOMPARE(tickCount(), 6500u);
        QCOMPARE(ticksSince(5000), 1500u);
    }
    // Released: back on the system clock, which is nowhere near 6500 for long.
    const quint32 a = tickCount();
    QTest::qWait(5);
    QVERIFY(ticksSince(a) >= 1);
}

void tst_Common::intervalsSurviveTheWrap()
{
    ManualClock clock(0xFFFFFF00u);
    const quint32 start = tickCount();
    clock.advance(0x200);
    QVERIFY(tickCount() < start); // the raw value wrapped
    QCOMPARE(ticksSince(start), 0x200u);
}

QTEST_GUILESS_MAIN(tst_Common)
#include "tst_common.moc"
