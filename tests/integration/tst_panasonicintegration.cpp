// A Panasonic camera driven through PTZCamera against the virtual camera's
// HTTP interface, with faults on the way.

#include "camera/ptzcamera.h"
#include "connection/ptzhttpconnection.h"
#include "panasonicsim.h"
#include "simcamera.h"
#include "simcontrol.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

struct Rig
{
    explicit Rig(SimControl &sim)
    {
        sim.reset();
        // Strict: one command per 130 ms at the camera, no other fault.
        PanasonicSim &panasonic = *sim.panasonic();
        panasonic.setMinimumInterval(130);
        panasonic.setLacking({});
        panasonic.setResetEvery(0);
        panasonic.setIdleClose(0);
        panasonic.beBusyFor(0);
        panasonic.resetMeasurements();
        camera.setProtocol(PTZCamera::Panasonic);
        camera.setConnectionType(PTZCamera::Network);
        camera.setEnabled(true);
        camera.classBegin();
        camera.componentComplete();
        auto *http = qobject_cast<PTZHttpConnection *>(camera.getConnection());
        Q_ASSERT(http);
        http->setAddress(sim.udpAddress()); // host:port of the HTTP server
    }
    PTZCamera camera;
};

// Counts the warnings that start with a text, and passes every message on.
class WarningCounter
{
public:
    explicit WarningCounter(const QString &prefix)
    {
        instance = this;
        this->prefix = prefix;
        previous = qInstallMessageHandler(&handle);
    }
    ~WarningCounter()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    int count = 0;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtWarningMsg && text.startsWith(instance->prefix))
            ++instance->count;
        instance->previous(type, context, text);
    }
    static inline WarningCounter *instance = nullptr;
    QString prefix;
    QtMessageHandler previous = nullptr;
};

} // namespace

class tst_PanasonicIntegration : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<SimControl> sim;

    // Moves and stops the head, so that a lost stop would leave it moving.
    void panThenStop(PTZCamera &camera)
    {
        camera.setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0, 3000);
    }

private slots:
    void initTestCase()
    {
        sim.reset(new SimControl(SimControl::Protocol::Panasonic, QStringLiteral("127.0.0.33"), 0));
        QVERIFY(sim->isListening());
    }

    void panTiltZoomAndStop()
    {
        Rig rig(*sim);
        rig.camera.setPanVelocity(0.5);
        rig.camera.setTiltVelocity(-0.5);
        rig.camera.setZoomVelocity(1);
        QTRY_VERIFY_WITH_TIMEOUT(sim->panVelocity() > 0 && sim->camera()->velocity(SimCamera::Tilt) < 0
                                     && sim->zoomVelocity() > 0, 3000);
        rig.camera.setPanVelocity(0);
        rig.camera.setTiltVelocity(0);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        QVERIFY(sim->panasonic()->requestCount() >= 4);
        // one request at a time, 130 ms apart (measured where they arrive)
        QVERIFY2(sim->panasonic()->shortestInterval() >= 110,
                 qPrintable(QString::number(sim->panasonic()->shortestInterval())));
    }

    void presetsAndAutoFocus()
    {
        Rig rig(*sim);
        sim->place(2500, 400, 3000);
        rig.camera.savePreset(6);
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->hasPreset(6), 3000);
        sim->place(100, 0, 0);
        rig.camera.loadPreset(6);
        QTRY_VERIFY_WITH_TIMEOUT(sim->pan() == 2500 && sim->tilt() == 400 && sim->zoom() == 3000, 3000);
        rig.camera.setAutoFocus(false);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->camera()->autoFocus, 3000);
        rig.camera.setAutoFocus(true);
        QTRY_VERIFY_WITH_TIMEOUT(sim->camera()->autoFocus, 3000);
    }

    void brokenAnswerToTheStop()
    {
        Rig rig(*sim);
        panThenStop(rig.camera);
        QTest::qWait(300);
        sim->dropAnswers(2); // the connection breaks under the stop, twice
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
    }

    void lostStopIsResent()
    {
        Rig rig(*sim);
        panThenStop(rig.camera);
        QTest::qWait(300);
        sim->dropRequests(1); // the camera hangs on the stop without acting on it
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 5000);
    }

    void busyCameraGetsTheStopAgain()
    {
        Rig rig(*sim);
        panThenStop(rig.camera);
        QTest::qWait(300);
        sim->refuseAsBusy(2);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
    }

    void hangingCameraComesBack()
    {
        Rig rig(*sim);
        panThenStop(rig.camera);
        QTest::qWait(300);
        sim->setSilent(true);
        rig.camera.setZoomVelocity(0.5); // hangs; the transport gives up after 1.5 s
        QTest::qWait(2000);
        sim->setSilent(false);
        rig.camera.setPanVelocity(0);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 5000);
    }

    void garbageAnswers()
    {
        Rig rig(*sim);
        sim->garbageAnswers(3);
        rig.camera.setPanVelocity(0.5);
        rig.camera.setZoomVelocity(0.5);
        QTest::qWait(300);
        rig.camera.setPanVelocity(0);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 6000);
    }

    void cameraAwayAndBack()
    {
        Rig rig(*sim);
        panThenStop(rig.camera);
        sim->setOffline(true);
        rig.camera.setPanVelocity(0);
        QTest::qWait(2000);
        sim->setOffline(false);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000);
        rig.camera.setPanVelocity(0.1);
        rig.camera.setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 3000); // a new request does reach it
    }

    // A camera that is busy for a while, lacks zoom and cuts connections under
    // requests, driven as a joystick drives it: the busy commands are waited
    // out and resent, the zoom is dropped with one warning, the head ends
    // stopped, and no two requests ever arrive less than 130 ms apart.
    void busyUnsupportedAndCutConnectionsKeepTheGap()
    {
        Rig rig(*sim);
        PanasonicSim &camera = *sim->panasonic();
        camera.setLacking({"Z"});
        camera.setResetEvery(7);
        camera.beBusyFor(700);
        WarningCounter unsupported(QStringLiteral("Command failed: \"eR1:Z"));
        sim->place(10000, 5000, 0);

        rig.camera.savePreset(3); // asked for while the camera is busy
        QElapsedTimer run;
        run.start();
        int step = 0;
        while (run.elapsed() < 6000) {
            ++step;
            rig.camera.setPanVelocity(((step % 9) - 4) / 4.0);
            rig.camera.setTiltVelocity(((step % 5) - 2) / 2.0);
            if (step % 20 == 0)
                rig.camera.setZoomVelocity((step / 20) % 2 ? 0.5 : 0.0);
            QTest::qWait(45);
        }
        rig.camera.setPanVelocity(0);
        rig.camera.setTiltVelocity(0);
        rig.camera.setZoomVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 6000);
        QVERIFY(sim->camera()->hasPreset(3));
        QCOMPARE(unsupported.count, 1);
        QVERIFY(camera.busyAnswers() > 0);
        QVERIFY(camera.resetCount() > 0);
        QVERIFY(camera.requestCount() > 20);
        QVERIFY2(camera.gapsBelowLimit() == 0 && camera.shortestIntervalUs() >= 130000,
                 qPrintable(QStringLiteral("%1 gaps below 130 ms, shortest %2 us")
                                .arg(camera.gapsBelowLimit())
                                .arg(camera.shortestIntervalUs())));
    }

    // A camera that closes kept-alive connections left idle: commands after a
    // pause go on a new connection, and every move and stop still arrives.
    void idleConnectionsClosedByTheCamera()
    {
        Rig rig(*sim);
        PanasonicSim &camera = *sim->panasonic();
        camera.setIdleClose(80);
        WarningCounter failures(QStringLiteral("PTZ connection error:"));
        sim->place(10000, 5000, 0);
        for (int round = 0; round < 4; ++round) {
            rig.camera.setPanVelocity(round % 2 ? -0.5 : 0.5);
            QTRY_VERIFY_WITH_TIMEOUT(sim->moving(), 2000);
            QTest::qWait(200); // longer than the camera keeps an idle connection
            rig.camera.setPanVelocity(0);
            QTRY_VERIFY_WITH_TIMEOUT(!sim->moving(), 2000);
            QTest::qWait(200);
        }
        QVERIFY(camera.idleClosed() >= 4);
        QCOMPARE(camera.resetCount(), 0);
        // The pauses are far longer than the camera waits before it closes:
        // no request may go into a connection that it has closed.
        QCOMPARE(failures.count, 0);
    }

    void cleanupTestCase() { sim.reset(); }
};

QTEST_GUILESS_MAIN(tst_PanasonicIntegration)
#include "tst_panasonicintegration.moc"
