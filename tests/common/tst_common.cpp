#include "common/hexstring.h"
#include "common/logging.h"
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
    void categoriesDefaultToInfo_data();
    void categoriesDefaultToInfo();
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

namespace {

// Lines that reach the message handler, as "<category> <type>: <text>".
QStringList capturedLines;

void captureLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
    capturedLines << QStringLiteral("%1 %2: %3")
                         .arg(QLatin1String(context.category), QLatin1String(names[type]), text);
}

} // namespace

void tst_Common::categoriesDefaultToInfo_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("name");
    QTest::newRow("core") << 0 << "PTZCameraControl";
    QTest::newRow("visca") << 1 << "PTZCameraControl.visca";
    QTest::newRow("freed") << 2 << "PTZCameraControl.freed";
    QTest::newRow("pelco") << 3 << "PTZCameraControl.pelco";
}

void tst_Common::categoriesDefaultToInfo()
{
    QFETCH(int, which);
    QFETCH(QString, name);
    const QLoggingCategory &(*const categories[])() = {lcPtz, lcPtzVisca, lcPtzFreed, lcPtzPelco};
    const QLoggingCategory &category = categories[which]();
    QCOMPARE(QString::fromLatin1(category.categoryName()), name);

    capturedLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLine);
    QLoggingCategory::setFilterRules(QString());
    const bool debugByDefault = category.isDebugEnabled();
    const bool infoByDefault = category.isInfoEnabled();
    qCDebug(category) << "Sent packet:" << "81 01 06 01 18 14 02 03 FF";
    qCInfo(category) << "New sender address:" << "127.0.0.2";
    qCWarning(category, "%s", "cannot bind");

    // The rules still turn the debug lines on, with their words unchanged.
    QLoggingCategory::setFilterRules(name + QStringLiteral(".debug=true"));
    const bool debugByRule = category.isDebugEnabled();
    qCDebug(category) << "Sent packet:" << "81 01 06 01 18 14 02 03 FF";
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);

    QVERIFY(!debugByDefault);
    QVERIFY(infoByDefault);
    QVERIFY(debugByRule);
    QCOMPARE(capturedLines, QStringList({
                                name + " info: New sender address: 127.0.0.2",
                                name + " warning: cannot bind",
                                name + " debug: Sent packet: 81 01 06 01 18 14 02 03 FF",
                            }));
}

QTEST_GUILESS_MAIN(tst_Common)
#include "tst_common.moc"
