/*
 * Tests how SimCamera moves its axes and ends its jobs, and how SimFaultInjector decides the fate
 * of requests and answers, with no network or child process. Where exact positions matter, the
 * camera is put on manual time and moves only by the seconds passed to advance();
 * movesRunOnTheirOwnTimer() leaves it on its own timer and waits. A move returns a job number, and
 * signal spies on jobFinished and jobAborted show how that job ended. The fault tests fill in a
 * plan and then ask for one decision at a time.
 */
#include "simcamera.h"
#include "simfaults.h"

#include <QSignalSpy>
#include <QtTest>

// The virtual camera's motion model and fault dice.
class tst_SimCamera : public QObject
{
    Q_OBJECT

private:
    static SimCameraConfig config()
    {
        SimCameraConfig c;
        c.maxDegreesPerSecond = 100; // 10000 raw units per second at full speed
        // The zoom range of 65535 units in 2 seconds makes 32767.5 units per second at full speed.
        c.zoomFullRangeSeconds = 2;
        return c;
    }

private slots:
    void positionFollowsVelocity()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        camera.drive(SimCamera::Pan, 1000);
        // 1000 units per second for 0.5 s gives 500; the next half second at -400 takes off 200
        // and leaves 300.
        camera.advance(0.5);
        QCOMPARE(camera.position(SimCamera::Pan), 500.0);
        camera.drive(SimCamera::Pan, -400);
        camera.advance(0.5);
        QCOMPARE(camera.position(SimCamera::Pan), 300.0);
        camera.drive(SimCamera::Pan, 0);
        camera.advance(1);
        QCOMPARE(camera.position(SimCamera::Pan), 300.0);
        QVERIFY(!camera.isMoving());
    }

    void limitsHold_data()
    {
        QTest::addColumn<int>("axis");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("expected");
        // The rates are far past any limit. Even at the configured full speed of 10000 units per
        // second, ten seconds would cover 100000 units, so each axis has to end exactly on its
        // limit.
        QTest::newRow("pan past the top") << int(SimCamera::Pan) << 1e6 << 35999.0;
        // The axis starts at 0, so this row checks that it doesn't go negative or wrap round to
        // the top.
        QTest::newRow("pan below zero") << int(SimCamera::Pan) << -1e6 << 0.0;
        QTest::newRow("tilt past the top") << int(SimCamera::Tilt) << 1e6 << 35999.0;
        QTest::newRow("zoom past tele") << int(SimCamera::Zoom) << 1e6 << 65535.0;
        QTest::newRow("zoom past wide") << int(SimCamera::Zoom) << -1e6 << 0.0;
    }
    void limitsHold()
    {
        QFETCH(int, axis);
        QFETCH(double, rate);
        QFETCH(double, expected);
        SimCamera camera(config());
        camera.setManualTime(true);
        camera.drive(SimCamera::Axis(axis), rate);
        camera.advance(10);
        QCOMPARE(camera.position(SimCamera::Axis(axis)), expected);
    }

    void absoluteMoveTakesTimeProportionalToDistance()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        // One job covers both axes. Tilt needs only 0.1 s for its 1000 units, but the job may not
        // finish before pan does.
        const int job = camera.movePanTilt(9000, 1000, 10000, 10000); // 0.9 s for pan
        camera.advance(0.5);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(camera.position(SimCamera::Pan), 5000.0);
        QCOMPARE(camera.position(SimCamera::Tilt), 1000.0); // tilt arrived, pan still on its way
        camera.advance(0.5);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), job);
        QCOMPARE(camera.position(SimCamera::Pan), 9000.0);
        QVERIFY(!camera.isJobRunning(job));
    }

    void targetsOutsideTheLimitsStopAtTheLimit()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        // A rate of 0 means full speed. Pan then reaches its limit after about 3.6 s, well within
        // the ten seconds given.
        camera.movePanTilt(50000, -5, 0, 0);
        camera.advance(10);
        QCOMPARE(camera.position(SimCamera::Pan), 35999.0);
        QCOMPARE(camera.position(SimCamera::Tilt), 0.0);
    }

    void anotherMotionAbortsTheMove()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        QSignalSpy aborted(&camera, &SimCamera::jobAborted);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        // No time passes between the recall and the drive, so the job is still open when the zoom
        // motion takes over.
        const int job = camera.recallPreset(3);
        camera.savePreset(4);
        camera.drive(SimCamera::Zoom, 100); // the recall moves zoom too
        QCOMPARE(aborted.count(), 1);
        QCOMPARE(aborted.at(0).at(0).toInt(), job);
        camera.advance(1);
        // An aborted job must not report completion later as well: each job ends only once.
        QCOMPARE(finished.count(), 0);
    }

    void cancelStopsWhereTheHeadIs()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        // The whole way would take about 6.6 s at this rate, so one second leaves the zoom at
        // 10000 with the job still running.
        const int job = camera.moveZoom(65535, 10000);
        camera.advance(1);
        QVERIFY(camera.cancelJob(job));
        // The first call ended the job, so a second one finds nothing to cancel and returns false.
        QVERIFY(!camera.cancelJob(job));
        camera.advance(5);
        QCOMPARE(camera.position(SimCamera::Zoom), 10000.0);
        QCOMPARE(finished.count(), 0);
    }

    void presetRecallReturnsToTheSavedPlace()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        camera.setPosition(SimCamera::Pan, 1200);
        camera.setPosition(SimCamera::Tilt, 300);
        camera.setPosition(SimCamera::Zoom, 4000);
        camera.savePreset(7);
        // Pan and zoom are moved away but tilt is left alone, so the recall must bring two axes
        // back and keep the third at 300.
        camera.setPosition(SimCamera::Pan, 20000);
        camera.setPosition(SimCamera::Zoom, 0);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        camera.recallPreset(7);
        // Pan has 18800 units to go, at least 1.88 s at full speed, so the job can't be done after
        // half a second.
        camera.advance(0.5);
        QCOMPARE(finished.count(), 0);
        camera.advance(5);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(camera.position(SimCamera::Pan), 1200.0);
        QCOMPARE(camera.position(SimCamera::Tilt), 300.0);
        QCOMPARE(camera.position(SimCamera::Zoom), 4000.0);
    }

    void recallOfAnEmptySlotCompletesWithoutMoving()
    {
        SimCamera camera(config());
        camera.setManualTime(true);
        camera.setPosition(SimCamera::Pan, 1200);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        camera.recallPreset(99);
        // A step of zero seconds is enough to complete a job that has no distance to cover.
        camera.advance(0);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(camera.position(SimCamera::Pan), 1200.0);
    }

    void movesRunOnTheirOwnTimer()
    {
        SimCameraConfig c = config();
        // Ten times the usual speed, 100000 units per second, keeps this test short because it
        // runs in real time.
        c.maxDegreesPerSecond = 1000;
        SimCamera camera(c);
        QSignalSpy finished(&camera, &SimCamera::jobFinished);
        camera.movePanTilt(5000, 0, 0, 0); // 50 ms at full speed
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 2000);
        QCOMPARE(camera.position(SimCamera::Pan), 5000.0);
    }

    void speedsMapOntoRates()
    {
        SimCamera camera(config());
        QCOMPARE(camera.panTiltRate(63), 10000.0);
        // The sign gives only the direction; the rate comes back positive.
        QCOMPARE(camera.panTiltRate(-63), 10000.0);
        QCOMPARE(camera.panTiltRate(255), 10000.0); // beyond full speed
        // The expected value is about 4920.6. The tolerance allows for rounding when the same
        // product is worked out in another order.
        QVERIFY(qAbs(camera.panTiltRate(31) - 10000.0 * 31 / 63) < 1e-9);
        QCOMPARE(camera.zoomRate(1), 65535.0 / 2);
    }

    void faultCountsAreUsedUpOneByOne()
    {
        SimFaultInjector faults;
        faults.plan().dropAnswers = 1;
        faults.plan().duplicateAnswers = 1;
        faults.plan().garbageAnswers = 1;
        // Each count is used up by one answer. Drop comes before garbage and garbage before
        // duplicate, although the plan was filled in another order; with all counts at zero the
        // answer is delivered.
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Drop);
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Garbage);
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Duplicate);
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Deliver);
        QCOMPARE(faults.counters().answersDropped, 1);
        QCOMPARE(faults.counters().answersGarbled, 1);
    }

    void faultRatesAreRepeatableFromTheSeed()
    {
        auto run = [] {
            // A new injector with the same seed starts the same sequence of random numbers on each
            // call of run().
            SimFaultInjector faults(42);
            faults.plan().requestDropRate = 0.3;
            QString pattern;
            for (int i = 0; i < 200; ++i)
                pattern += faults.hearRequest() ? QLatin1Char('.') : QLatin1Char('x');
            return pattern;
        };
        const QString first = run();
        QCOMPARE(run(), first);
        const int dropped = first.count(QLatin1Char('x'));
        // At a rate of 0.3, about 60 of 200 requests should be dropped. The wide bounds check the
        // rate without depending on the exact sequence.
        QVERIFY2(dropped > 30 && dropped < 90, qPrintable(first));
    }

    void offlineHearsAndSaysNothing()
    {
        SimFaultInjector faults;
        faults.plan().offline = true;
        QVERIFY(!faults.hearRequest());
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Drop);
        faults.plan().offline = false;
        // Silent differs from offline in one direction only: requests are still heard, but answers
        // are dropped.
        faults.plan().silent = true;
        QVERIFY(faults.hearRequest());
        QCOMPARE(faults.fateOfAnswer(), SimFaultInjector::Fate::Drop);
    }

    void garbageStaysWithinItsBounds()
    {
        SimFaultInjector faults;
        for (int i = 0; i < 100; ++i) {
            // The size is drawn anew on each call, so many draws are checked; both bounds are
            // allowed values.
            const QByteArray bytes = faults.garbage(3, 5);
            QVERIFY(bytes.size() >= 3 && bytes.size() <= 5);
        }
    }
};

QTEST_GUILESS_MAIN(tst_SimCamera)
#include "tst_simcamera.moc"
