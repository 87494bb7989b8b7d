/*
 * Checks hex dumps, the tick counter, the default levels of the logging categories and the limiter
 * that caps repeated warnings. Tests of the limiter create a ManualClock, which drives tickCount()
 * while it lives, so seconds pass through advance() and not by waiting. Log output is observed by
 * swapping in a Qt message handler for a while. The small functions ignorePacket(), senderFull()
 * and commandFailed() each wrap one limited log statement, so repeated calls to one of them share
 * a limit, while different functions do not.
 */
#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/tickcount.h"
#include "manualclock.h"

#include <QtTest>

namespace {

// Collects the messages of the category "PTZCameraControl" while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        // The static handler reads current, so this has to be set before the handler goes in. The
        // destructor undoes the two steps in reverse order for the same reason.
        current = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList lines;
    qint64 bytes = 0;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The match is exact: a subcategory such as PTZCameraControl.visca goes on to the earlier
        // handler.
        if (qstrcmp(context.category, "PTZCameraControl") != 0) {
            current->previous(type, context, message);
            return;
        }
        current->lines.append(message);
        // Adds one for the line end. size() counts UTF-16 units, which equals bytes for the ASCII
        // text logged here.
        current->bytes += message.size() + 1;
    }
    // A Qt message handler is a plain function without a context argument, so it finds its object
    // here, and only one LogCapture may live at a time.
    static LogCapture *current;
    QtMessageHandler previous = nullptr;
};
LogCapture *LogCapture::current = nullptr;

// One place in the code that hostile input reaches once per packet.
void ignorePacket(const QByteArray &packet)
{
    qCWarningLimited(lcPtz) << "Packet ignored!" << toHexDump(packet);
}

void senderFull(const QString &text)
{
    qCWarningLimited(lcPtz).noquote() << "PTZUdpConnection: sender list full, not listing" << text;
}

void commandFailed(int socket)
{
    qCWarningLimited(lcPtz, "%s command failed: %s (socket %d)", "VISCA", "syntax error", socket);
}

} // namespace

// The test functions run one after another in the same process. Filter rules and the message
// handler are global to it, so a test that changes them has to put them back.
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
    void hexDump_data();
    void hexDump();
    void limiterPassesABurstThenOneLineASecond();
    void limiterGivesTheBurstBackAfterAQuietSpell();
    void limitedLinesKeepTheirWordsAndCountTheRest();
    void printfLinesAreLimitedToo();
    void eachPlaceIsLimitedOnItsOwn();
    void silencedCategoryCountsNothing();
    void floodOfAMinuteStaysSmall();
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
    // Accepts less than the 20 ms waited, which leaves room for a coarse counter; the upper bound
    // is loose enough for a busy machine.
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
    // 0xFFFFFF00 + 0x200 wraps to 0x100. Unsigned subtraction wraps too, so 0x100 - 0xFFFFFF00
    // gives 0x200 again.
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
    // Indexed by QtMsgType, in which QtInfoMsg is 4 and comes after fatal, so this order must
    // stay.
    static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
    capturedLines << QStringLiteral("%1 %2: %3")
                         .arg(QLatin1String(context.category), QLatin1String(names[type]), text);
}

} // namespace

void tst_Common::categoriesDefaultToInfo_data()
{
    // Index into the array of category functions in categoriesDefaultToInfo(); rows and array must
    // keep the same order.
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
    // Results are stored now and checked only after the handler and rules are back, because a
    // failing QVERIFY returns at once and would leave them changed for later tests.
    const bool debugByDefault = category.isDebugEnabled();
    const bool infoByDefault = category.isInfoEnabled();
    // Debug is off at this point, so this line must not be captured; the one debug line expected
    // below comes from the second call.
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

void tst_Common::hexDump_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("short, as toHexString") << QByteArray::fromHex("9041ff") << "90 41 FF";
    const QByteArray exactly(64, char(0xAB));
    QTest::newRow("64 bytes, whole") << exactly << toHexString(exactly);
    // The different first byte shows that the dump keeps the start of the data: 64 bytes are
    // printed, then the full length.
    QByteArray longer(65536, char(0x01));
    longer[0] = char(0x90);
    QTest::newRow("64 KB, cut") << longer
                                << toHexString(QByteArray(1, char(0x90)) + QByteArray(63, char(0x01)))
                                       + " ... (65536 bytes)";
}

void tst_Common::hexDump()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(toHexDump(bytes), text);
}

void tst_Common::limiterPassesABurstThenOneLineASecond()
{
    ManualClock clock(1000);
    LogLimiter limiter(3, 1000);
    int held = -1;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(limiter.admit(&held));
        QCOMPARE(held, 0);
    }
    for (int i = 0; i < 10; ++i)
        QVERIFY(!limiter.admit(&held));
    QCOMPARE(limiter.heldBack(), 10);
    clock.advance(999);
    QVERIFY(!limiter.admit(&held));
    clock.advance(1);
    QVERIFY(limiter.admit(&held));
    // Ten refusals at the start and one at 999 ms; reporting them resets the count.
    QCOMPARE(held, 11);
    QCOMPARE(limiter.heldBack(), 0);
    // The next second's line comes a second after this one, not earlier.
    clock.advance(500);
    QVERIFY(!limiter.admit(&held));
    clock.advance(499);
    QVERIFY(!limiter.admit(&held));
    clock.advance(1);
    QVERIFY(limiter.admit(&held));
    QCOMPARE(held, 2);
}

void tst_Common::limiterGivesTheBurstBackAfterAQuietSpell()
{
    ManualClock clock(0xFFFFF000u); // across the counter's wrap
    LogLimiter limiter(2, 1000, 10000);
    QVERIFY(limiter.admit());
    QVERIFY(limiter.admit());
    QVERIFY(!limiter.admit());
    // A steady trickle below the quiet spell keeps the limit on.
    for (int i = 0; i < 20; ++i) {
        // 20 steps of 500 ms add up to the whole quiet spell of 10000, but no single gap comes
        // near it, so the burst stays spent.
        clock.advance(500);
        limiter.admit();
    }
    clock.advance(100);
    // This refusal is the one reported as held == 1 below; those inside the loop were already told
    // by its last admitted line.
    QVERIFY(!limiter.admit());
    clock.advance(10000);
    int held = -1;
    QVERIFY(limiter.admit(&held));
    QCOMPARE(held, 1); // what was held back is still told, with the first line
    QVERIFY(limiter.admit(&held));
    QCOMPARE(held, 0);
    QVERIFY(!limiter.admit());
}

void tst_Common::limitedLinesKeepTheirWordsAndCountTheRest()
{
    ManualClock clock(1000);
    LogCapture log;
    const QByteArray packet = QByteArray::fromHex("974b569041ff");
    // The clock stands still, so only the burst passes. With defaultBurst at 5, 995 of the 1000
    // calls are held back; changing it also changes the counts spelled out in the expected texts.
    for (int i = 0; i < 1000; ++i)
        ignorePacket(packet);
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst);
    for (const QString &line : qAsConst(log.lines))
        QCOMPARE(line, QStringLiteral("Packet ignored! \"97 4B 56 90 41 FF\""));
    clock.advance(1000);
    ignorePacket(packet);
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst + 1);
    QCOMPARE(log.lines.last(), QStringLiteral("Packet ignored! \"97 4B 56 90 41 FF\" (995 similar lines held back)"));
    clock.advance(1000);
    ignorePacket(packet);
    QCOMPARE(log.lines.last(), QStringLiteral("Packet ignored! \"97 4B 56 90 41 FF\""));
}

void tst_Common::printfLinesAreLimitedToo()
{
    ManualClock clock(1000);
    LogCapture log;
    // Seven calls less a burst of five leave two held back. The limit follows the statement, not
    // the text, so the line for socket 2 reports those of socket 1.
    for (int i = 0; i < 7; ++i)
        commandFailed(1);
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst);
    QCOMPARE(log.lines.first(), QStringLiteral("VISCA command failed: syntax error (socket 1)"));
    clock.advance(1000);
    commandFailed(2);
    QCOMPARE(log.lines.last(),
             QStringLiteral("VISCA command failed: syntax error (socket 2) (2 similar lines held back)"));
}

void tst_Common::eachPlaceIsLimitedOnItsOwn()
{
    ManualClock clock(1000);
    LogCapture log;
    // Uses up the limit of ignorePacket() without moving the clock; the other two places still
    // print at once and without a suffix.
    for (int i = 0; i < 100; ++i)
        ignorePacket("x");
    commandFailed(1);
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst + 1);
    QCOMPARE(log.lines.last(), QStringLiteral("VISCA command failed: syntax error (socket 1)"));
    senderFull(QStringLiteral("10.0.0.1"));
    QCOMPARE(log.lines.last(), QStringLiteral("PTZUdpConnection: sender list full, not listing 10.0.0.1"));
}

void tst_Common::silencedCategoryCountsNothing()
{
    ManualClock clock(1000);
    LogCapture log;
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl.warning=false"));
    // If these calls counted against the limit, they would use up the burst, and the call after
    // the rules are reset would be refused or carry a count.
    for (int i = 0; i < 100; ++i)
        commandFailed(1);
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(log.lines.isEmpty());
    // Nothing was held back while nothing would have been printed.
    commandFailed(1);
    QCOMPARE(log.lines, QStringList{QStringLiteral("VISCA command failed: syntax error (socket 1)")});
}

void tst_Common::floodOfAMinuteStaysSmall()
{
    // A peer sprays 64 KB datagrams, ten a millisecond, for a minute.
    ManualClock clock(1000);
    LogCapture log;
    const QByteArray datagram(65507, char(0x90));
    // 600000 calls may leave at most 5 + 60 = 65 lines. A cut dump with its count of held-back
    // lines is about 260 characters, so the total stays near 17000. A single uncut dump, at three
    // characters a byte, would already pass the 20000 allowed.
    for (int ms = 0; ms < 60000; ++ms) {
        for (int i = 0; i < 10; ++i)
            ignorePacket(datagram);
        clock.advance(1);
    }
    QVERIFY2(log.lines.size() <= LogLimiter::defaultBurst + 60, qPrintable(QString::number(log.lines.size())));
    QVERIFY2(log.bytes < 20000, qPrintable(QString::number(log.bytes)));
}

// Makes a QCoreApplication without a GUI, which is enough for the event processing in
// QTest::qWait().
QTEST_GUILESS_MAIN(tst_Common)
#include "tst_common.moc"
