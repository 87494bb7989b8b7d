// A VISCA camera driven end to end: PTZCamera, its factory-made controller and
// transport, and the virtual camera on the other side of a real loopback UDP
// socket or a real pseudo-terminal.
#include "camera/ptzcamera.h"
#include "connection/ptzserialportconnection.h"
#include "connection/ptzudpconnection.h"

#include "ptypair.h"
#include "simcamera.h"
#include "simlink.h"
#include "viscasim.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The camera end of a PtyPair, as a link of the virtual camera.
class PtyPairLink : public SimLink
{
public:
    explicit PtyPairLink(PtyPair &pty)
        : m_pty(pty)
    {
        // PtyPair has no notifier; a short poll is plenty for a test line.
        m_poll.setInterval(2);
        connect(&m_poll, &QTimer::timeout, this, [this] {
            const QByteArray bytes = m_pty.readAvailable();
            if (!bytes.isEmpty())
                emit received(bytes, SimPeer());
        });
        m_poll.start();
    }
    bool isStream() const override { return true; }
    bool send(const QByteArray &bytes, const SimPeer &) override { return m_pty.write(bytes); }
    QString where() const override { return m_pty.slavePath(); }

private:
    PtyPair &m_pty;
    QTimer m_poll;
};

// Between a link and the virtual camera: loses the first request that holds
// `lose` once armed, as a noisy line or a lost datagram would.
class LossyLink : public SimLink
{
public:
    explicit LossyLink(SimLink *inner)
        : m_inner(inner)
    {
        connect(inner, &SimLink::received, this, [this](const QByteArray &bytes, const SimPeer &from) {
            QByteArray kept = bytes;
            const int at = lose.isEmpty() ? -1 : kept.indexOf(lose);
            if (at >= 0) {
                ++lost;
                const int size = lose.size();
                lose.clear();
                if (!m_inner->isStream())
                    return; // the whole datagram
                kept.remove(at, size);
            }
            emit received(kept, from);
        });
    }
    bool isStream() const override { return m_inner->isStream(); }
    bool send(const QByteArray &bytes, const SimPeer &to) override { return m_inner->send(bytes, to); }
    QString where() const override { return m_inner->where(); }

    QByteArray lose;
    int lost = 0;

private:
    SimLink *m_inner;
};

// A PTZCamera with protocol VISCA on either transport, and the virtual camera.
struct Rig
{
    explicit Rig(const QString &transport)
        : visca(&head)
    {
        camera.setCameraID(1);
        if (transport == "udp header")
            visca.setIpForm(ViscaSim::IpForm::HeaderOnly);
        else if (transport == "udp plain")
            visca.setIpForm(ViscaSim::IpForm::PlainOnly);
        if (transport.startsWith("udp")) {
            auto *udpLink = new SimUdpLink(&visca);
            bound = udpLink->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0);
            link = udpLink;
            camera.setConnectionType(PTZCamera::Network);
            camera.setEnabled(true);
            camera.componentComplete();
            auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
            if (!udp)
                return;
            udp->setSenderAddress(QStringLiteral("127.0.0.2"));
            udp->setAddress(QStringLiteral("127.0.0.2:%1").arg(udpLink->port()));
        } else {
            bound = pty.isValid();
            link = new PtyPairLink(pty);
            camera.setConnectionType(PTZCamera::SerialPort);
            camera.setEnabled(true);
            camera.componentComplete();
            auto *serial = qobject_cast<PTZSerialPortConnection *>(camera.getConnection());
            if (!serial)
                return;
            serial->setPortName(pty.slavePath());
        }
        lossy = new LossyLink(link);
        visca.addLink(lossy);
    }
    ~Rig()
    {
        delete lossy;
        delete link;
    }

    // Settled: the connect traffic (cancels, state, tally, first poll) is over.
    bool settle()
    {
        return QTest::qWaitFor([this] { return visca.requests().size() >= 6 && visca.busySockets() == 0; }, 3000)
            && (QTest::qWait(300), true);
    }

    SimCamera head;
    ViscaSim visca;
    SimLink *link = nullptr;
    LossyLink *lossy = nullptr;
    PtyPair pty;
    bool bound = false;
    PTZCamera camera;
};

} // namespace

class tst_ViscaEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void panAndStop_data() { transports(); }
    void panAndStop();
    void absoluteMoveReachesPosition_data() { transports(); }
    void absoluteMoveReachesPosition();
    void presetRecall_data() { transports(); }
    void presetRecall();
    void positionsReported_data() { transports(); }
    void positionsReported();
    void droppedStopStillArrives_data() { transports(); }
    void droppedStopStillArrives();
    void moveCompletesOnlyAtItsTarget_data() { transports(); }
    void moveCompletesOnlyAtItsTarget();
    void fullSpeedIsInViscaRange_data() { transports(); }
    void fullSpeedIsInViscaRange();
    void cameraLackingTallyFocusCancelKeepsReportingPositions_data() { transports(); }
    void cameraLackingTallyFocusCancelKeepsReportingPositions();
    void protocolChangedOnTheOpenLineDrivesAgain_data() { transports(); }
    void protocolChangedOnTheOpenLineDrivesAgain();
    void soakWithGarbageAndLostAnswersEndsStopped_data() { transports(); }
    void soakWithGarbageAndLostAnswersEndsStopped();

private:
    void transports()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("udp") << "udp";
        QTest::newRow("udp header") << "udp header";
        QTest::newRow("udp plain") << "udp plain";
        QTest::newRow("serial") << "serial";
    }
};

void tst_ViscaEndToEnd::initTestCase()
{
    // The connect traffic warns about answers nobody waits for; not under test here.
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl*.debug=false\n"
                                                    "PTZCameraControl*.info=false"));
}

void tst_ViscaEndToEnd::panAndStop()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.camera.setPanVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) > 0, 1000);
    rig.camera.setTiltVelocity(-0.5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Tilt) < 0, 1000);
    rig.camera.setPanVelocity(0);
    rig.camera.setTiltVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 1000);
}

void tst_ViscaEndToEnd::absoluteMoveReachesPosition()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.camera.setPanPosition(10);  // raw 999
    rig.camera.setTiltPosition(5);  // raw 499
    QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 1, 3000);
    QCOMPARE(rig.head.position(SimCamera::Pan), 999.0);
    QCOMPARE(rig.head.position(SimCamera::Tilt), 499.0);
}

void tst_ViscaEndToEnd::presetRecall()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.head.setPosition(SimCamera::Pan, 3000);
    rig.camera.savePreset(4);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.hasPreset(4), 1000);
    rig.head.setPosition(SimCamera::Pan, 1000);
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.camera.loadPreset(4);
    QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 1, 3000);
    QCOMPARE(rig.head.position(SimCamera::Pan), 3000.0);
}

void tst_ViscaEndToEnd::positionsReported()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    rig.head.setPosition(SimCamera::Pan, 1234);
    rig.head.setPosition(SimCamera::Zoom, 4321);
    // The poll after the connect reports where the head stands.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.getPanPosition(), 1234.0, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.getZoomRatio(), 4321.0, 1000);

    // While it moves, and once more after it stopped.
    rig.camera.setPanVelocity(1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.camera.getPanPosition() > 1500, 2000);
    rig.camera.setPanVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 1000);
    // Raw VISCA units are whole numbers; the model's head stands between two.
    QTRY_VERIFY_WITH_TIMEOUT(std::fabs(rig.camera.getPanPosition() - rig.head.position(SimCamera::Pan)) < 1,
                             1000);
}

void tst_ViscaEndToEnd::droppedStopStillArrives()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.camera.setPanVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) > 0, 1000);
    const QByteArray stop = QByteArray::fromHex("8101060100000303ff");
    rig.lossy->lose = stop; // the first stop never reaches the camera
    rig.camera.setPanVelocity(0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.lossy->lost, 1, 1000);
    QVERIFY(rig.head.velocity(SimCamera::Pan) > 0);
    // Resent after the 300 ms acknowledge time-out.
    QTRY_COMPARE_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan), 0.0, 2000);
}

// Answers used to be credited to whichever waiting command took them first, and
// a pan and a tilt target went as a pan-only move (tilt speed 00) that was
// cancelled and sent again: the move was reported done while the head was on
// its way. Against the strict camera the report comes at the target, and the
// targets travel in one packet.
void tst_ViscaEndToEnd::moveCompletesOnlyAtItsTarget()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    QList<double> panAtReport;
    QObject::connect(&rig.camera, &PTZCamera::requestedPositionReached, &rig.camera,
                     [&] { panAtReport.append(rig.head.position(SimCamera::Pan)); });
    rig.visca.clearRequests();
    rig.camera.setPanPosition(100); // raw 9999
    rig.camera.setTiltPosition(5);  // raw 499
    QTRY_COMPARE_WITH_TIMEOUT(panAtReport.size(), 1, 6000);
    QCOMPARE(panAtReport.first(), 9999.0);
    QCOMPARE(rig.head.position(SimCamera::Tilt), 499.0);
    int moves = 0;
    for (const QByteArray &request : rig.visca.requests())
        moves += request.contains(QByteArray::fromHex("810106020c0a")) ? 1 : 0;
    QCOMPARE(moves, 1);
    QCOMPARE(rig.visca.sequenceAnomalies(), 0);
}

// Speed 3Fh (and 1Fh for a move) used to go out at full velocity, speed 00
// with a direction at a small one; a camera that checks refuses both.
void tst_ViscaEndToEnd::fullSpeedIsInViscaRange()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.camera.setPanVelocity(1);
    rig.camera.setTiltVelocity(-1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) > 0 && rig.head.velocity(SimCamera::Tilt) < 0, 1000);
    QCOMPARE(rig.head.velocity(SimCamera::Pan), rig.head.config().maxDegreesPerSecond * rig.head.config().unitsPerDegree);
    rig.camera.setPanVelocity(0.01);
    rig.camera.setTiltVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Tilt) == 0, 1000);
    QVERIFY(rig.head.velocity(SimCamera::Pan) > 0);
    rig.camera.setPanVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 1000);
}

// A model without tally, focus mode and cancel answers them with syntax
// errors. Those used to be credited to the next waiting commands, a tally
// error taken as the position inquiry's refusal switched polling off.
void tst_ViscaEndToEnd::cameraLackingTallyFocusCancelKeepsReportingPositions()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    rig.visca.setLacks({QStringLiteral("tally"), QStringLiteral("focus"), QStringLiteral("cancel")});
    QVERIFY(rig.settle());
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    for (int round = 0; round < 3; ++round) {
        rig.camera.setTallyLevel(round % 2 + 1);
        rig.camera.setAutoFocus(round % 2 == 0);
        rig.camera.setPanPosition(20 + round * 10);
        rig.camera.setTiltPosition(5);
        QTRY_COMPARE_WITH_TIMEOUT(reached.count(), round + 1, 4000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.camera.getPanPosition(), rig.head.position(SimCamera::Pan), 2000);
    }
    // A move superseded by a drive: the cancel is refused, the drive goes on.
    rig.camera.setPanPosition(100);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.isMoving(), 1000);
    rig.camera.setPanVelocity(-0.5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) < 0, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.camera.getPanPosition() < rig.head.position(SimCamera::Pan) + 600, 2000);
    rig.camera.setPanVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(std::fabs(rig.camera.getPanPosition() - rig.head.position(SimCamera::Pan)) < 1, 2000);
    // Still polled while it moves.
    rig.head.setPosition(SimCamera::Pan, 4321);
    rig.camera.setPanVelocity(0.2);
    QTRY_VERIFY_WITH_TIMEOUT(rig.camera.getPanPosition() > 4321, 2000);
    rig.camera.setPanVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 1000);
}

// Garbage, lost answers and outages, then a stop: the camera ends stopped, in
// each form. (A stray datagram used to switch a header-form camera to plain
// for good, and it never answered again.)
// The protocol changes on a line that stays open: the outgoing controller's
// last stop, then the new controller's connect step. The line announced
// itself to the controller before, so the new one ran none: the camera kept
// the stop while the element still asked for the drive.
void tst_ViscaEndToEnd::protocolChangedOnTheOpenLineDrivesAgain()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.camera.setPanVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) > 0, 1000);
    const int before = rig.visca.requests().size();
    rig.camera.setProtocol(PTZCamera::FreeD);
    const QByteArray cancel = QByteArray::fromHex("8121ff");
    const auto cancelled = [&] {
        const QByteArrayList since = rig.visca.requests().mid(before);
        return std::any_of(since.begin(), since.end(), [&](const QByteArray &r) { return r.endsWith(cancel); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(cancelled(), 2000); // header form: after the datagram header
    QTRY_VERIFY_WITH_TIMEOUT(rig.head.velocity(SimCamera::Pan) > 0, 2000);
    QTest::qWait(300);
    QVERIFY(rig.head.velocity(SimCamera::Pan) > 0);
}

void tst_ViscaEndToEnd::soakWithGarbageAndLostAnswersEndsStopped()
{
    QFETCH(QString, transport);
    Rig rig(transport);
    QVERIFY(rig.bound);
    QVERIFY(rig.settle());
    rig.visca.faultPlan().garbageRate = 0.05;
    rig.visca.faultPlan().answerDropRate = 0.2;
    rig.visca.faults().reseed(7);
    const double velocities[] = {0.5, -0.3, 1, 0.2, -1, 0.7};
    int movingSteps = 0;
    for (int step = 0; step < 12; ++step) {
        rig.camera.setPanVelocity(velocities[step % 6]);
        rig.camera.setTiltVelocity(-velocities[(step + 2) % 6] / 2);
        rig.camera.setZoomVelocity(step % 3 == 0 ? 0.5 : 0);
        if (step % 4 == 1) {
            rig.camera.setPanPosition(10 * step);
            rig.camera.setTiltPosition(step);
        }
        if (step == 6)
            rig.visca.setOffline(true);
        if (step == 8)
            rig.visca.setOffline(false);
        QTest::qWait(150);
        movingSteps += rig.head.isMoving() ? 1 : 0;
    }
    QVERIFY(movingSteps >= 6); // the camera took the drives on the way
    rig.camera.setPanVelocity(0);
    rig.camera.setTiltVelocity(0);
    rig.camera.setZoomVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.head.isMoving(), 8000);
    if (transport == "udp header")
        QVERIFY(qobject_cast<PTZUdpConnection *>(rig.camera.getConnection())->isExtended());
}

QTEST_GUILESS_MAIN(tst_ViscaEndToEnd)
#include "tst_viscaendtoend.moc"
