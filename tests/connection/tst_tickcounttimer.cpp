/*
 * Checks when TickCountTimer fires, mostly by moving a ManualClock by hand while Qt's event loop
 * runs in real time. The timer gets its start tick and timeout from the test and then notices the
 * clock's changes by itself, so a test advances the clock first and then waits long enough for the
 * timer to look. One test uses the real tick count instead.
 */
#include "connection/tickcounttimer.h"

#include "manualclock.h"

#include <QSignalSpy>
#include <QtTest>

class tst_TickCountTimer : public QObject
{
    Q_OBJECT

private slots:
    void expiresOnlyPastTheTimeout_data();
    void expiresOnlyPastTheTimeout();
    void followsTheRealClock();
    void stopAndRestart();
};

void tst_TickCountTimer::expiresOnlyPastTheTimeout_data()
{
    QTest::addColumn<quint32>("start");
    QTest::newRow("ordinary") << quint32(5000);
    // Started 296 ms before the counter wraps to zero.
    QTest::newRow("across the wrap") << quint32(0xFFFFFFFFu - 295);
    // The next millisecond wraps to 0, so 1000 ms later the count reads 999, far below the start.
    QTest::newRow("at the top") << quint32(0xFFFFFFFFu);
}

void tst_TickCountTimer::expiresOnlyPastTheTimeout()
{
    QFETCH(quint32, start);
    ManualClock clock(start);
    TickCountTimer timer;
    QSignalSpy expired(&timer, &TickCountTimer::expired);

    timer.start(clock.now(), 1000);
    QVERIFY(timer.isActive());
    // Exactly 1000 ms elapsed is not yet expiry; the one further millisecond below is.
    clock.advance(1000);
    // The timer looks at the tick count at least every maxStep ms.
    QTest::qWait(2 * TickCountTimer::maxStep);
    QCOMPARE(expired.count(), 0);

    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(expired.count(), 1, 2 * TickCountTimer::maxStep);
    QVERIFY(!timer.isActive());
    QTest::qWait(2 * TickCountTimer::maxStep);
    QCOMPARE(expired.count(), 1);
}

void tst_TickCountTimer::followsTheRealClock()
{
    TickCountTimer timer;
    QSignalSpy expired(&timer, &TickCountTimer::expired);
    // Started before the timer, so that its span covers the timer's whole run.
    QElapsedTimer elapsed;
    elapsed.start();
    timer.start(tickCount(), 250);
    QTRY_COMPARE_WITH_TIMEOUT(expired.count(), 1, 2000);
    QVERIFY2(elapsed.elapsed() > 250, qPrintable(QString::number(elapsed.elapsed())));
}

void tst_TickCountTimer::stopAndRestart()
{
    ManualClock clock;
    TickCountTimer timer;
    QSignalSpy expired(&timer, &TickCountTimer::expired);

    timer.start(clock.now(), 1000);
    timer.stop();
    QVERIFY(!timer.isActive());
    clock.advance(5000);
    QTest::qWait(2 * TickCountTimer::maxStep);
    QCOMPARE(expired.count(), 0);

    // A restart measures from its own start, and an expired start fires at once.
    timer.start(clock.now(), 1000);
    clock.advance(999);
    QTest::qWait(2 * TickCountTimer::maxStep);
    QCOMPARE(expired.count(), 0);
    // Restarting without stop() replaces the start still running. 2000 ms have already passed, so
    // one maxStep is enough.
    timer.start(clock.now() - 2000, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(expired.count(), 1, TickCountTimer::maxStep);
}

QTEST_GUILESS_MAIN(tst_TickCountTimer)
#include "tst_tickcounttimer.moc"
