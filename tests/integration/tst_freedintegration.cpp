// A FreeD camera driven through PTZCamera against the virtual camera: D1
// positions in, VISCA commands and answers over the same UDP port.

#include "camera/ptzcamera.h"
#include "connection/ptzudpconnection.h"
#include "freedsim.h"
#include "simcamera.h"
#include "simcontrol.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {

struct Rig
{
    // The spies are declared after the camera, so they are built once it exists and before it gets
    // an address, and no early signal is missed. The simulator is reset first, so the camera never
    // meets the faults or position of the previous test. classBegin() and componentComplete() are
    // called by hand because no QML engine does it here.
    explicit Rig(SimControl &sim) : reached(&camera, &PTZCamera::requestedPositionReached),
                                    updated(&camera, &PTZCamera::ptzUpdated)
    {
        sim.reset();
        camera.setProtocol(PTZCamera::FreeD);
        camera.setConnectionType(PTZCamera::Network);
        camera.setCameraID(1);
        camera.setEnabled(true);
        camera.classBegin();
        camera.componentComplete();
        auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
        Q_ASSERT(udp);
        udp->setSenderAddress(sim.host());
        udp->setAddress(sim.udpAddress());
    }
    PTZCamera camera;
    QSignalSpy reached;
    QSignalSpy updated;
};

// In degrees, limit included. One raw unit of the head is 0.01 degree, so the default allows two
// units: 89.99 passes for 90.
bool near(double a, double b, double tolerance = 0.02)
{
    return std::abs(a - b) <= tolerance;
}

} // namespace

class tst_FreeDIntegration : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests, since the port is fixed; each test's Rig brings it back to rest.
    QScopedPointer<SimControl> sim;

    // Waits for the D1 stream and for the controller's cancels on connect.
    void settle(Rig &rig)
    {
        // Six updates show that the stream is running. The pause after it keeps a late cancel from
        // stopping the first move of the test.
        QTRY_VERIFY_WITH_TIMEOUT(rig.updated.count() > 5, 3000);
        QTest::qWait(200);
    }

private slots:
    void initTestCase()
    {
        sim.reset(new SimControl(SimControl::Protocol::FreeD, QStringLiteral("127.0.0.34"), 52919));
        QVERIFY(sim->isListening());
    }

    void positionsInDegrees()
    {
        Rig rig(*sim);
        sim->place(4500, 1000, 12345); // 45 and 10 degrees
        QTRY_VERIFY_WITH_TIMEOUT(near(rig.camera.getPanPosition(), 45) && near(rig.camera.getTiltPosition(), 10)
                                     && rig.camera.getZoomRatio() == 12345, 3000);
        // A D1 message carries zoom and focus together, so once the zoom has arrived the focus can
        // be compared without waiting.
        QCOMPARE(rig.camera.getFocus(), sim->camera()->focus);
        QVERIFY(rig.updated.count() > 0);
    }

    // Every second message corrupted on the way: only the intact ones report.
    void corruptedMessagesReportNothing()
    {
        Rig rig(*sim);
        sim->place(4500, 700, 0); // 45 and 7 degrees
        QTRY_VERIFY_WITH_TIMEOUT(near(rig.camera.getPanPosition(), 45), 3000);
        QList<double> reported;
        // Connected only after the pan has arrived at 45. The head stands still from here on, so
        // any change reported must come from a damaged message.
        connect(&rig.camera, &PTZCamera::panPositionChanged, this,
                [&] { reported.append(rig.camera.getPanPosition()); });
        sim->freed()->setCorruptEvery(2);
        const int sent = sim->freed()->sentCount();
        // At least 21 more messages, about ten of them corrupted.
        QTRY_VERIFY_WITH_TIMEOUT(sim->freed()->sentCount() > sent + 20, 3000);
        sim->freed()->setCorruptEvery(0);
        QVERIFY2(reported.isEmpty(), qPrintable(QString::number(reported.value(0))));
        QVERIFY(near(rig.camera.getPanPosition(), 45));
    }

    void velocityAndStop()
    {
        Rig rig(*sim);
        settle(rig);
        rig.camera.setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(rig.camera.getPanPosition() > 1, 3000);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        // The head stops before the camera has heard its final position, so this waits for the
        // report to catch up. pan() is raw: 4500 would be 45 degrees.
        QTRY_VERIFY_WITH_TIMEOUT(near(rig.camera.getPanPosition(), sim->pan() / 100), 3000);
    }

    void absoluteMoveAndPresetComplete()
    {
        Rig rig(*sim);
        settle(rig);
        rig.camera.setPanPosition(90);
        rig.camera.setTiltPosition(20);
        QTRY_VERIFY_WITH_TIMEOUT(rig.reached.count() >= 1, 5000);
        // Moves end one raw unit below the round figure: 90 degrees gives 8999 and 20 gives 1999.
        // The later checks for 999 and 2999 follow the same pattern.
        QTRY_VERIFY_WITH_TIMEOUT(sim->pan() == 8999 && sim->tilt() == 1999, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(near(rig.camera.getPanPosition(), 89.99), 3000);
        rig.camera.savePreset(2);
        // The preset must be stored before the next move starts, or it could hold a position on
        // the way to 10 degrees.
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->hasPreset(2), 3000);
        rig.camera.setPanPosition(10);
        const int before = rig.reached.count();
        QTRY_VERIFY_WITH_TIMEOUT(rig.reached.count() > before && sim->pan() == 999, 5000);
        rig.camera.loadPreset(2);
        // The move to 10 and the recall must each report completion. If before was 1, the move
        // makes it 2 and the recall has to make it 3.
        QTRY_VERIFY_WITH_TIMEOUT(rig.reached.count() > before + 1 && sim->pan() == 8999, 5000);
    }

    void lostStopIsResent()
    {
        Rig rig(*sim);
        settle(rig);
        rig.camera.setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
        QTest::qWait(200);
        // Set after a quiet 200 ms, so that the one lost request is the stop and not something
        // left over from the start. The head can then only come to rest if the camera sends the
        // stop again.
        sim->dropRequests(1);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
    }

    void garbageAndAnOutage()
    {
        Rig rig(*sim);
        settle(rig);
        // The next four answers are garbage, yet the stop below must still take effect.
        sim->garbageAnswers(4);
        rig.camera.setZoomVelocity(0.5);
        QTest::qWait(100);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        sim->setOffline(true);
        const int updates = rig.updated.count();
        QTest::qWait(300);
        // One update is allowed because a message sent before the outage may still be waiting in
        // the socket.
        QVERIFY(rig.updated.count() <= updates + 1); // no positions while it is away
        sim->setOffline(false);
        QTRY_VERIFY_WITH_TIMEOUT(rig.updated.count() > updates + 5, 3000);
        rig.camera.setPanPosition(30);
        QTRY_VERIFY_WITH_TIMEOUT(rig.reached.count() >= 1 && sim->pan() == 2999, 5000);
    }

    // This is the scoped pointer's reset(), which deletes the simulator and frees its port, not
    // SimControl::reset(), which keeps it listening.
    void cleanupTestCase() { sim.reset(); }
};

QTEST_GUILESS_MAIN(tst_FreeDIntegration)
#include "tst_freedintegration.moc"
