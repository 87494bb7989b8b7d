// A Pelco-D camera driven through PTZCamera against the virtual camera, over
// UDP and over a pseudo-terminal serial line, with faults on the way.

#include "camera/ptzcamera.h"
#include "connection/ptzserialportconnection.h"
#include "connection/ptzudpconnection.h"
#include "pelcosim.h"
#include "simcamera.h"
#include "simcontrol.h"

#include <QtTest>

#include <cmath>

namespace {

struct Rig
{
    explicit Rig(SimControl &sim, const QString &transport)
    {
        // The previous rig's last stop may still be on its way to the camera.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        sim.reset();
        camera.setProtocol(PTZCamera::PelcoD);
        camera.setConnectionType(transport == QLatin1String("serial") ? PTZCamera::SerialPort : PTZCamera::Network);
        camera.setCameraID(1);
        camera.setEnabled(true);
        camera.classBegin();
        camera.componentComplete();
        if (auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection())) {
            udp->setSenderAddress(sim.host());
            udp->setAddress(sim.udpAddress());
        } else if (auto *serial = qobject_cast<PTZSerialPortConnection *>(camera.getConnection())) {
            serial->setPortName(sim.ptyPath());
        }
    }
    PTZCamera camera;
};

} // namespace

class tst_PelcoIntegration : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<SimControl> sim;

    static bool near(double a, double b) { return std::abs(a - b) <= 1; }

private slots:
    void initTestCase()
    {
        sim.reset(new SimControl(SimControl::Protocol::Pelco, QStringLiteral("127.0.0.32"), 52918));
        QVERIFY(sim->isListening());
    }

    void transports_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("udp") << QStringLiteral("udp");
        QTest::newRow("serial") << QStringLiteral("serial");
    }

    void panStopAndReportedPosition_data() { transports_data(); }
    void panStopAndReportedPosition()
    {
        QFETCH(QString, transport);
        Rig rig(*sim, transport);
        rig.camera.setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
        QTest::qWait(200);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        // the positions are asked for once the stop frames have been repeated
        QTRY_VERIFY_WITH_TIMEOUT(rig.camera.getPanPosition() > 0 && near(rig.camera.getPanPosition(), sim->pan()), 4000);
    }

    void tiltAndZoom_data() { transports_data(); }
    void tiltAndZoom()
    {
        QFETCH(QString, transport);
        Rig rig(*sim, transport);
        rig.camera.setTiltVelocity(1);
        rig.camera.setZoomVelocity(1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->tilt() > 0 && sim->zoom() > 0, 3000);
        rig.camera.setTiltVelocity(0);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(near(rig.camera.getTiltPosition(), sim->tilt())
                                     && near(rig.camera.getZoomRatio(), sim->zoom()) && sim->zoom() > 0, 4000);
    }

    void presets_data() { transports_data(); }
    void presets()
    {
        QFETCH(QString, transport);
        Rig rig(*sim, transport);
        sim->place(1234, 567, 8901);
        rig.camera.savePreset(4);
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->hasPreset(4), 3000);
        sim->place(20000, 0, 0);
        // The stop frames repeated after the connect would stop the recall,
        // as they stop any motion of this camera: let them pass first.
        QTest::qWait(1300);
        rig.camera.loadPreset(4);
        QTRY_VERIFY_WITH_TIMEOUT(sim->pan() == 1234 && sim->tilt() == 567 && sim->zoom() == 8901, 3000);
        rig.camera.clearPreset(4);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->camera()->hasPreset(4), 3000);
    }

    // On a serial line the save went out only if the port had finished the
    // clear before it; otherwise the recall took its place and the save was lost.
    void presetsInQuickSuccession_data() { transports_data(); }
    void presetsInQuickSuccession()
    {
        QFETCH(QString, transport);
        Rig rig(*sim, transport);
        QTest::qWait(1300); // the stop frames after the connect would stop the recall
        sim->place(3000, 100, 200);
        rig.camera.savePreset(1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->hasPreset(1), 3000);
        sim->place(5000, 0, 0);
        rig.camera.clearPreset(5);
        rig.camera.savePreset(5);
        rig.camera.loadPreset(1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->pan() == 3000 && sim->tilt() == 100, 3000);
        QVERIFY(sim->camera()->hasPreset(5));
        sim->place(0, 0, 0);
        rig.camera.loadPreset(5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->pan() == 5000, 3000);
    }

    // Every frame of a connect and a drive is one a strict camera takes: the
    // auto iris frame carries 01 (automatic), not 00.
    void connectAndDriveWriteOnlyValidFrames_data() { transports_data(); }
    void connectAndDriveWriteOnlyValidFrames()
    {
        QFETCH(QString, transport);
        PelcoSim *peer = transport == QLatin1String("serial") ? sim->pelcoSerial() : sim->pelco();
        QVERIFY(peer);
        const int refusedBefore = peer->refusedFrames();
        const int heardBefore = peer->requests().size();
        Rig rig(*sim, transport);
        rig.camera.setPanVelocity(1);
        rig.camera.setTiltVelocity(-1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
        rig.camera.setPanVelocity(0);
        rig.camera.setTiltVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        QTest::qWait(1300); // the stop frames and the position queries
        QVERIFY(peer->requests().size() > heardBefore || peer->requests().size() == 256);
        QVERIFY(peer->requests().contains(QByteArray::fromHex("ff01002d00012f"))); // auto iris on
        QVERIFY2(peer->refusedFrames() == refusedBefore, peer->lastRefused().toHex().constData());
    }

    void autoFocus()
    {
        Rig rig(*sim, QStringLiteral("udp"));
        rig.camera.setAutoFocus(true);
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->autoFocus, 3000);
        rig.camera.setAutoFocus(false);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->camera()->autoFocus, 3000);
    }

    void lostStopFramesStillStop_data() { transports_data(); }
    void lostStopFramesStillStop()
    {
        QFETCH(QString, transport);
        Rig rig(*sim, transport);
        rig.camera.setPanVelocity(-0.5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() < 0 || sim->pan() == 0, 3000);
        sim->place(20000, 0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() < 0, 3000);
        sim->dropRequests(4); // the stop and the first repeats are lost
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000); // the later repeats stop it
    }

    void cameraAwayDuringTheStopComesBack()
    {
        Rig rig(*sim, QStringLiteral("udp"));
        sim->place(20000, 0, 0);
        rig.camera.setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
        sim->setOffline(true);
        rig.camera.setPanVelocity(0);
        QTest::qWait(400);
        QVERIFY(sim->moving());
        sim->setOffline(false);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
    }

    void cameraAwayLongerThanTheStopFrames()
    {
        Rig rig(*sim, QStringLiteral("udp"));
        rig.camera.setPanVelocity(0.2);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
        sim->setOffline(true);
        rig.camera.setPanVelocity(0);
        QTest::qWait(1500);
        sim->setOffline(false);
        // Pelco-D has no answers to commands: once the stop frames are through,
        // nothing tells the controller that the camera missed them.
        QEXPECT_FAIL("", "the stop frames end 1.1 s after the stop; a camera away longer keeps moving", Continue);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 2000);
        rig.camera.setPanVelocity(0.1);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000); // a new request does reach it
    }

    void garbledAnswersThenCleanOnes()
    {
        Rig rig(*sim, QStringLiteral("serial"));
        sim->garbageAnswers(3); // the three position answers after the first stop
        rig.camera.setZoomVelocity(1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->zoom() > 1000, 3000);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        QTest::qWait(1500); // stop frames and the garbled answers go by
        rig.camera.setZoomVelocity(-0.1);
        QTest::qWait(100);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving() && near(rig.camera.getZoomRatio(), sim->zoom()), 5000);
    }

    void cleanupTestCase() { sim.reset(); }
};

QTEST_GUILESS_MAIN(tst_PelcoIntegration)
#include "tst_pelcointegration.moc"
