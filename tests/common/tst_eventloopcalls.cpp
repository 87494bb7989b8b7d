// SharedTimer and PostedCall: what the controllers rely on when their timers
// and deferred send steps share one Qt timer and one queue per thread.
#include "common/postedcall.h"
#include "common/sharedtimer.h"

#include "manualclock.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Receives PostedCalls as a controller does.
class Receiver : public QObject
{
public:
    QStringList calls;
};

// Counts the events of registered types that the application delivers.
class EventCounter : public QObject
{
public:
    int userEvents = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() >= QEvent::User)
            ++userEvents;
        return false;
    }
};

} // namespace

class tst_EventLoopCalls : public QObject
{
    Q_OBJECT

private slots:
    void singleShotNeverFiresEarly_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("0 ms") << 0;
        QTest::newRow("1 ms") << 1;
        QTest::newRow("25 ms") << 25;
        QTest::newRow("130 ms") << 130;
    }
    void singleShotNeverFiresEarly()
    {
        QFETCH(int, interval);
        SharedTimer timer;
        timer.setSingleShot(true);
        QElapsedTimer clock;
        qint64 firedAfterNs = -1;
        bool activeInCallback = true;
        timer.callOnTimeout([&] {
            firedAfterNs = clock.nsecsElapsed();
            activeInCallback = timer.isActive();
        });
        clock.start();
        timer.start(interval);
        QVERIFY(timer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(firedAfterNs >= 0, 2000);
        QVERIFY2(firedAfterNs >= qint64(interval) * 1000000, qPrintable(QString::number(firedAfterNs)));
        QVERIFY(!activeInCallback);
        QVERIFY(!timer.isActive());
    }

    void periodicKeepsFiringUntilStopped()
    {
        SharedTimer timer;
        timer.setInterval(10);
        int fired = 0;
        timer.callOnTimeout([&] {
            QVERIFY(timer.isActive());
            if (++fired == 5)
                timer.stop();
        });
        QElapsedTimer clock;
        clock.start();
        timer.start();
        QTRY_COMPARE_WITH_TIMEOUT(fired, 5, 2000);
        QVERIFY(clock.elapsed() >= 50);
        QVERIFY(!timer.isActive());
        QTest::qWait(30);
        QCOMPARE(fired, 5);
    }

    void restartMovesTheDeadline()
    {
        SharedTimer timer;
        timer.setSingleShot(true);
        QElapsedTimer clock;
        qint64 firedAt = -1;
        timer.callOnTimeout([&] { firedAt = clock.elapsed(); });
        clock.start();
        timer.start(20);
        QTest::qWait(10);
        timer.start(60); // later than the first deadline
        QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 2000);
        QVERIFY2(firedAt >= 70, qPrintable(QString::number(firedAt)));

        // Earlier than a deadline far off: the single Qt timer is armed again.
        firedAt = -1;
        timer.start(10000);
        clock.start();
        timer.start(15);
        QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 1000);
        QVERIFY(firedAt >= 15);
    }

    void stoppedTimerStaysQuiet()
    {
        SharedTimer timer;
        timer.setSingleShot(true);
        int fired = 0;
        timer.callOnTimeout([&] { ++fired; });
        timer.start(5);
        timer.stop();
        QVERIFY(!timer.isActive());
        QTest::qWait(40);
        QCOMPARE(fired, 0);
    }

    void equalDeadlinesFireInStartOrder()
    {
        std::vector<std::unique_ptr<SharedTimer>> timers;
        QList<int> order;
        for (int i = 0; i < 50; ++i) {
            timers.push_back(std::make_unique<SharedTimer>());
            timers.back()->setSingleShot(true);
            timers.back()->callOnTimeout([&order, i] { order.append(i); });
        }
        // The same interval in a tight loop: deadlines a few ns apart or equal.
        for (const auto &timer : timers)
            timer->start(5);
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 50, 2000);
        QList<int> expected;
        for (int i = 0; i < 50; ++i)
            expected.append(i);
        QCOMPARE(order, expected);
    }

    // A callback may delete or stop timers due in the same round, itself included.
    void callbackDeletesTimersOfTheSameRound()
    {
        auto first = std::make_unique<SharedTimer>();
        auto second = std::make_unique<SharedTimer>();
        auto third = std::make_unique<SharedTimer>();
        int thirdFired = 0;
        bool secondFired = false;
        first->setSingleShot(true);
        second->setSingleShot(true);
        third->setSingleShot(true);
        first->callOnTimeout([&] { second.reset(); });
        second->callOnTimeout([&] { secondFired = true; });
        third->callOnTimeout([&] {
            ++thirdFired;
            third.reset();
        });
        first->start(5);
        second->start(5);
        third->start(5);
        QTRY_COMPARE_WITH_TIMEOUT(thirdFired, 1, 1000);
        QVERIFY(!secondFired);
        QVERIFY(!third);
    }

    // A zero-interval timer that restarts itself runs once per pass of the
    // event loop, not forever inside one.
    void restartInCallbackWaitsForTheNextRound()
    {
        SharedTimer timer;
        timer.setSingleShot(true);
        int fired = 0;
        timer.callOnTimeout([&] {
            if (++fired < 3)
                timer.start(0);
        });
        timer.start(0);
        QCoreApplication::processEvents();
        QVERIFY(fired <= 1);
        QTRY_COMPARE_WITH_TIMEOUT(fired, 3, 1000);
    }

    // A handler that runs a nested event loop (a modal dialog, say) must not
    // hold back the other cameras' timers.
    void nestedEventLoopStillFiresOtherTimers()
    {
        SharedTimer outer;
        SharedTimer other;
        outer.setSingleShot(true);
        other.setSingleShot(true);
        bool otherFired = false;
        bool otherFiredInside = false;
        other.callOnTimeout([&] { otherFired = true; });
        outer.callOnTimeout([&] {
            other.start(20);
            QEventLoop loop;
            QTimer::singleShot(500, &loop, &QEventLoop::quit);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (otherFired)
                    loop.quit();
            });
            poll.start(5);
            loop.exec();
            otherFiredInside = otherFired;
        });
        outer.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(otherFiredInside || (!outer.isActive() && otherFired), 2000);
        QVERIFY(otherFiredInside);
    }

    // A harness whose event dispatcher runs Qt's timers on the tick count
    // moves the SharedTimers with it: on the seam a timer is due once the
    // tick count has moved its interval, whatever the real clock did, and
    // the seam switches only while no timer of the thread is active.
    void followsTheTickCountOnTheSeam()
    {
        ManualClock clock(0xFFFFFFFFu - 40); // across the counter's wrap
        SharedTimer timer;
        timer.setSingleShot(true);
        int fired = 0;
        timer.callOnTimeout([&] { ++fired; });
        timer.start(10);
        QVERIFY(!SharedTimerForTesting::followTickCount(true));
        timer.stop();
        QVERIFY(SharedTimerForTesting::followTickCount(true));

        timer.start(100);
        QTest::qWait(150); // the real clock moves, the tick count stands
        QCOMPARE(fired, 0);
        clock.advance(99);
        QTest::qWait(50);
        QCOMPARE(fired, 0);
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 500);
        QVERIFY(!timer.isActive());

        QVERIFY(SharedTimerForTesting::followTickCount(false));
        // Back on the real clock: the tick count no longer matters.
        timer.start(20);
        QTRY_COMPARE_WITH_TIMEOUT(fired, 2, 1000);
    }

    // The Panasonic controller fuzzer sets the tick count back to the same
    // start for each input: a step back of the timers' clock, where a step
    // of 49 days forward each time overflowed it after a few thousand.
    void tickCountSetBackForEachRunKeepsTheClock()
    {
        ManualClock clock(1000);
        QVERIFY(SharedTimerForTesting::followTickCount(true));
        SharedTimer timer;
        timer.setSingleShot(true);
        int fired = 0;
        timer.callOnTimeout([&] { ++fired; });
        for (int run = 0; run < 5000; ++run) {
            TickCountForTesting::set(1000);
            timer.start(50);
            clock.advance(60);
            timer.start(50); // reads the clock
            timer.stop();
        }
        TickCountForTesting::set(1000);
        timer.start(100);
        clock.advance(99);
        QTest::qWait(50);
        QCOMPARE(fired, 0);
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 500);
        QVERIFY(SharedTimerForTesting::followTickCount(false));
    }

    void manyTimersAllFire()
    {
        constexpr int count = 2000;
        std::vector<std::unique_ptr<SharedTimer>> timers;
        int fired = 0;
        for (int i = 0; i < count; ++i) {
            timers.push_back(std::make_unique<SharedTimer>());
            timers.back()->setSingleShot(true);
            timers.back()->callOnTimeout([&fired] { ++fired; });
            timers.back()->start(i % 50);
        }
        // Half of them stopped before they fire.
        for (int i = 0; i < count; i += 2)
            timers[size_t(i)]->stop();
        QTRY_COMPARE_WITH_TIMEOUT(fired, count / 2, 2000);
        QTest::qWait(60);
        QCOMPARE(fired, count / 2);
    }

    void postedCallsRunInOrderFromTheEventLoop()
    {
        Receiver receiver;
        PostedCall::post(&receiver, [](QObject *self) { static_cast<Receiver *>(self)->calls << "first"; });
        PostedCall::post(&receiver, [](QObject *self) { static_cast<Receiver *>(self)->calls << "second"; });
        QVERIFY(receiver.calls.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(receiver.calls, QStringList({"first", "second"}));
    }

    // Once a pass of the loop has run the calls, a call costs the loop no
    // event and no wake-up: a deferred send step of a joystick's request
    // would pay as much for them as for its datagram.
    void passesRunTheCallsWithoutAnEvent()
    {
        Receiver receiver;
        PostedCall::post(&receiver, [](QObject *self) { static_cast<Receiver *>(self)->calls << "seen"; });
        QCoreApplication::processEvents();
        QCOMPARE(receiver.calls, QStringList({"seen"}));

        EventCounter counter;
        QCoreApplication::instance()->installEventFilter(&counter);
        PostedCall::post(&receiver, [](QObject *self) { static_cast<Receiver *>(self)->calls << "next"; });
        QCoreApplication::processEvents();
        QCoreApplication::instance()->removeEventFilter(&counter);
        QCOMPARE(receiver.calls, QStringList({"seen", "next"}));
        QCOMPARE(counter.userEvents, 0);
    }

    // A call that a call posts runs although the pass that ran the first
    // one goes on to wait for events, with nothing else to wake it.
    void callPostedByACallWakesTheWaitingLoop()
    {
        Receiver receiver;
        PostedCall::post(&receiver, [](QObject *) {});
        QCoreApplication::processEvents();

        QEventLoop loop;
        bool gaveUp = false;
        QTimer::singleShot(2000, &loop, [&] {
            gaveUp = true;
            loop.quit();
        });
        static QEventLoop *waiting = nullptr;
        waiting = &loop;
        PostedCall::post(&receiver, [](QObject *self) {
            static_cast<Receiver *>(self)->calls << "first";
            PostedCall::post(self, [](QObject *again) {
                static_cast<Receiver *>(again)->calls << "second";
                waiting->quit();
            });
        });
        loop.exec();
        QCOMPARE(receiver.calls, QStringList({"first", "second"}));
        QVERIFY(!gaveUp);
    }

    void postedCallIsDroppedWithItsReceiver()
    {
        static int ran = 0;
        ran = 0;
        auto *receiver = new Receiver;
        PostedCall::post(receiver, [](QObject *) { ++ran; });
        delete receiver;
        QCoreApplication::processEvents();
        QCOMPARE(ran, 0);
        // Posting still works afterwards.
        Receiver other;
        PostedCall::post(&other, [](QObject *) { ++ran; });
        QCoreApplication::processEvents();
        QCOMPARE(ran, 1);
    }

    // Two receivers' calls interleaved, a call that posts another, and a
    // second run before the event loop: each call runs once, oldest first,
    // and one posted while the queue runs waits for the next run.
    void runPendingRunsDueCallsOnceInOrder()
    {
        Receiver a, b;
        PostedCall::post(&a, [](QObject *self) { static_cast<Receiver *>(self)->calls << "a1"; });
        PostedCall::post(&b, [](QObject *self) {
            auto *receiver = static_cast<Receiver *>(self);
            receiver->calls << "b1";
            PostedCall::post(receiver, [](QObject *again) { static_cast<Receiver *>(again)->calls << "b2"; });
        });
        PostedCall::post(&a, [](QObject *self) { static_cast<Receiver *>(self)->calls << "a2"; });
        PostedCall::runPending();
        QCOMPARE(a.calls, QStringList({"a1", "a2"}));
        QCOMPARE(b.calls, QStringList({"b1"}));
        PostedCall::runPending();
        QCOMPARE(b.calls, QStringList({"b1", "b2"}));
        QCoreApplication::processEvents();
        QCOMPARE(a.calls, QStringList({"a1", "a2"}));
        QCOMPARE(b.calls, QStringList({"b1", "b2"}));
    }

    // A call that spins an event loop of its own (a modal dialog in a handler,
    // a controller finishing its last stop while the application quits) must
    // not hold back the calls queued behind it, nor run them twice.
    void nestedEventLoopRunsTheCallsBehind()
    {
        Receiver receiver;
        PostedCall::post(&receiver, [](QObject *self) {
            auto *r = static_cast<Receiver *>(self);
            r->calls << "outer begins";
            QEventLoop loop;
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
            loop.exec();
            r->calls << "outer ends";
        });
        PostedCall::post(&receiver, [](QObject *self) { static_cast<Receiver *>(self)->calls << "next"; });
        QTRY_COMPARE(receiver.calls, QStringList({"outer begins", "next", "outer ends"}));
        QCoreApplication::processEvents();
        QCOMPARE(receiver.calls, QStringList({"outer begins", "next", "outer ends"}));
    }
};

QTEST_GUILESS_MAIN(tst_EventLoopCalls)
#include "tst_eventloopcalls.moc"
