#include "freed/freedcameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/postedcall.h"
#include "connection/ptzudpconnection.h"
#include "fakeconnection.h"
#include "manualclock.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// With its checksum: 0x40 minus the sum of the 28 bytes before it, mod 256.
QByteArray d1(const char *pan, const char *tilt, const char *zoom, const char *focus)
{
    QByteArray message = hex("d1 01") + hex(pan) + hex(tilt) + hex("000000 000000 000000 000000")
                       + hex(zoom) + hex(focus) + hex("0000");
    int sum = 0;
    for (char c : message)
        sum += quint8(c);
    return message + char((0x40 - sum) & 0xFF);
}

// Opens up the command members for inspection.
class Probe : public FreeDCameraController
{
public:
    using FreeDCameraController::FreeDCameraController;
    using FreeDCommandSet::cancel;
    using FreeDCommandSet::positionQuery;
};

struct Rig
{
    explicit Rig(int cameraID = 1)
    {
        camera.setCameraID(cameraID);
        controller = new Probe(&camera);
        controller->setConnection(&wire);
    }
    ~Rig() { delete controller; }

    // The camera answers after the pass of the event loop that wrote the requests.
    void reply(const char *packet)
    {
        PostedCall::sendPostedEventsAndCalls();
        wire.inject(hex(packet));
    }
    QByteArrayList written() { return wire.takeWritten(); }

    PTZCamera camera;
    FakeConnection wire;
    Probe *controller = nullptr;
};

// A FreeD camera on its UDP transport, and a peer on 127.0.0.2 that plays the
// camera: the transport listens on the peer's port number on every address.
struct NetworkRig
{
    bool start()
    {
        if (!peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            return false;
        camera.setCameraID(1);
        camera.setProtocol(PTZCamera::FreeD);
        camera.setConnectionType(PTZCamera::Network);
        camera.setEnabled(true);
        camera.componentComplete();
        auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
        if (!udp || !dynamic_cast<FreeDCameraController *>(camera.controller()))
            return false;
        udp->setSenderAddress(QStringLiteral("127.0.0.2"));
        udp->setAddress(QStringLiteral("127.0.0.2:%1").arg(peer.localPort()));
        return true;
    }

    QUdpSocket peer;
    PTZCamera camera;
};

// Collects what arrives at a loopback peer.
QByteArrayList receiveAll(QUdpSocket &peer, QHostAddress *from = nullptr, quint16 *port = nullptr)
{
    QByteArrayList datagrams;
    while (peer.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = peer.receiveDatagram();
        datagrams.append(datagram.data());
        if (from)
            *from = datagram.senderAddress();
        if (port)
            *port = quint16(datagram.senderPort());
    }
    return datagrams;
}

// A FreeD element whose transport talks to `peer` on loopback.
std::unique_ptr<PTZCamera> cameraTalkingTo(QUdpSocket &peer)
{
    auto camera = std::make_unique<PTZCamera>();
    camera->setCameraID(1);
    camera->setProtocol(PTZCamera::FreeD);
    camera->setConnectionType(PTZCamera::Network);
    camera->setEnabled(true);
    camera->componentComplete();
    if (auto *udp = qobject_cast<PTZUdpConnection *>(camera->getConnection())) {
        udp->setSenderAddress(QStringLiteral("127.0.0.2"));
        udp->setAddress(QStringLiteral("127.0.0.2:%1").arg(peer.localPort()));
    }
    return camera;
}

// Answers in the header form what reached `peer`, each reply naming its
// message: the greeting's inquiry with a version, a cancel with "no
// socket", any other command with acknowledge and completion, unless
// `answersFor` gives other answers for it. Returns what arrived.
QByteArrayList serveInHeaderForm(QUdpSocket &peer,
                                 const std::function<bool(const QByteArray &, QByteArrayList &)> &answersFor = {})
{
    const QHostAddress plugin(QStringLiteral("127.0.0.1"));
    const QByteArrayList arrived = receiveAll(peer);
    for (const QByteArray &datagram : arrived) {
        if (datagram.size() < 11 || datagram.at(0) != 0x01)
            continue;
        const QByteArray packet = datagram.mid(8);
        QByteArrayList answers{hex("9041ff"), hex("9051ff")};
        if (packet == hex("81090002ff")) {
            answers = {hex("905000010513010002ff")};
        } else if (packet.size() == 3) {
            QByteArray noSocket = hex("906005ff");
            noSocket[1] = char(0x60 | (packet.at(1) & 0x0F));
            answers = {noSocket};
        }
        if (answersFor && !answersFor(datagram, answers))
            continue;
        for (const QByteArray &answer : answers) {
            QByteArray reply = hex("01110000") + datagram.mid(4, 4) + answer;
            reply[3] = char(answer.size());
            peer.writeDatagram(reply, plugin, peer.localPort());
        }
    }
    return arrived;
}

} // namespace

class tst_FreedController : public QObject
{
    Q_OBJECT

private slots:
    void d1ReportsPositions();
    void d1PathRunsNoSendStep();
    void notD1IsAViscaAnswer_data();
    void notD1IsAViscaAnswer();
    void connectCancelsBothSockets();
    void addressesOnlySendList();
    void absoluteMoveCompletes();
    void longMoveSurvivesLaterSendSteps();
    void presetRecallReachesPosition();
    void supersededMoveFailsWithItsReason();
    void unclaimedErrorReleasesQuietly();
    void stopReachesACameraThatComesBackNotOnD1();
    void lastStopIsTakenAfterALostMessage();
    void cancelAnswerNamingTheDrivesNumberIsNotTheDrives();
    void stopInFlightWhenTheTransportFailsGoesAgain_data();
    void stopInFlightWhenTheTransportFailsGoesAgain();
    void d1OverLoopbackUdp();
    void requestsReachThePeer();
};

void tst_FreedController::d1ReportsPositions()
{
    Rig rig;
    QSignalSpy pan(&rig.camera, &PTZCamera::panPositionChanged);
    QSignalSpy tilt(&rig.camera, &PTZCamera::tiltPositionChanged);
    QSignalSpy zoom(&rig.camera, &PTZCamera::zoomRatioChanged);
    QSignalSpy focus(&rig.camera, &PTZCamera::focusChanged);
    QSignalSpy updated(&rig.camera, &PTZCamera::ptzUpdated);
    rig.wire.inject(d1("008000", "000000", "000000", "000000"));
    QCOMPARE(rig.camera.getPanPosition(), 1.0);
    QCOMPARE(pan.count(), 1);
    QCOMPARE(tilt.count(), 0);
    QCOMPARE(updated.count(), 1);
    rig.wire.inject(d1("008000", "000000", "000000", "000000"));
    QCOMPARE(pan.count(), 1);
    QCOMPARE(updated.count(), 2);
    rig.wire.inject(d1("008000", "ff0000", "000400", "000010"));
    QCOMPARE(rig.camera.getTiltPosition(), -2.0);
    QCOMPARE(rig.camera.getZoomRatio(), 1024.0);
    QCOMPARE(rig.camera.getFocus(), 16.0);
    QCOMPARE(tilt.count(), 1);
    QCOMPARE(zoom.count(), 1);
    QCOMPARE(focus.count(), 1);
    QCOMPARE(focus.at(0).at(0).toDouble(), 16.0);
    QCOMPARE(updated.count(), 3);
}

void tst_FreedController::d1PathRunsNoSendStep()
{
    Rig rig;
    rig.wire.ready = false;
    rig.camera.setAutoFocus(true); // dirty, waiting for a send step
    QVERIFY(rig.written().isEmpty());
    rig.wire.ready = true;          // ready, but nobody said so
    rig.wire.inject(d1("008000", "000000", "000000", "000000"));
    QVERIFY(rig.written().isEmpty());
    rig.reply("9051ff"); // any answer runs one
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
}

void tst_FreedController::notD1IsAViscaAnswer_data()
{
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray message = d1("008000", "000000", "000000", "000000");
    QTest::newRow("28 bytes") << message.left(28);
    QTest::newRow("30 bytes") << message + hex("ff");
}

void tst_FreedController::notD1IsAViscaAnswer()
{
    QFETCH(QByteArray, datagram);
    Rig rig;
    QSignalSpy updated(&rig.camera, &PTZCamera::ptzUpdated);
    rig.wire.ready = false;
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.written().isEmpty());
    rig.wire.ready = true;
    rig.wire.inject(datagram);
    QCOMPARE(updated.count(), 0);
    QCOMPARE(rig.camera.getPanPosition(), 0.0);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")}); // decoded, ignored, send step
}

void tst_FreedController::connectCancelsBothSockets()
{
    Rig rig(3);
    QTest::ignoreMessage(QtDebugMsg, "Cancelling command in socket 1...");
    QTest::ignoreMessage(QtDebugMsg, "Cancelling command in socket 2...");
    rig.wire.open();
    // One at a time: each cancel awaits its answer.
    QCOMPARE(rig.written(), QByteArrayList{hex("8321ff")});
    rig.reply("b06105ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8322ff")});
    rig.reply("b06205ff");
    // Then the camera's current requests, from the zoom stop on.
    QCOMPARE(rig.written(), QByteArrayList{hex("8301040700ff")});
}

void tst_FreedController::addressesOnlySendList()
{
    Rig rig(3);
    QCOMPARE(quint8(rig.controller->positionQuery.packet().at(0)), quint8(0x81));
    QCOMPARE(quint8(rig.controller->cancel.packet().at(0)), quint8(0x81));
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("830106010c000203ff")});
    rig.reply("b041ff");
    rig.reply("b051ff");
    rig.camera.setCameraID(4);
    QCOMPARE(quint8(rig.controller->positionQuery.packet().at(0)), quint8(0x81));
    QCOMPARE(rig.written(), QByteArrayList{hex("840106010c000203ff")}); // the drive, to camera 4
    rig.reply("c041ff");
    rig.reply("c051ff");
    rig.camera.setPanVelocity(1);
    QCOMPARE(rig.written(), QByteArrayList{hex("8401060118000203ff")});
}

void tst_FreedController::absoluteMoveCompletes()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    // Pan and tilt targets set one after the other used to go as a pan-only
    // move that was then cancelled and sent again: now one packet.
    rig.controller->setPanPosition(8999);
    rig.controller->setTiltPosition(100);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0203020700000604ff")});
    rig.reply("9041ff");
    QVERIFY(rig.written().isEmpty());
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);
}

void tst_FreedController::longMoveSurvivesLaterSendSteps()
{
    // Every send step used to release and cancel what was on its way, so a
    // move could never complete; now only what has expired is released.
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->setPanPosition(4000);
    rig.written();
    rig.reply("9041ff");
    rig.wire.becomeReady();
    rig.reply("9071ff"); // an answer nobody takes runs a send step too
    QVERIFY(rig.written().isEmpty());
    QCOMPARE(rig.controller->commandInPlace(0)->status(), freed::CommandStatus::Executing);
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);

    // A new request still supersedes a move under way.
    rig.controller->setZoomPosition(0x4000);
    rig.written();
    rig.reply("9041ff");
    rig.controller->setPanPosition(5);
    QCOMPARE(rig.written().first(), hex("8121ff"));
}

void tst_FreedController::presetRecallReachesPosition()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->loadPreset(7);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0207ff")});
    rig.reply("9041ff");
    rig.wire.becomeReady();
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);
    rig.controller->savePreset(7);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0107ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);
}

void tst_FreedController::supersededMoveFailsWithItsReason()
{
    Rig rig;
    rig.controller->setPanPosition(8999);
    rig.written();
    rig.reply("9042ff");
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), (QByteArrayList{hex("8122ff")}));
    QTest::ignoreMessage(QtWarningMsg, "FREED command failed: command was cancelled (socket 2)");
    rig.reply("906204ff");
    QCOMPARE(rig.written(), (QByteArrayList{hex("8101040723ff")}));
    QCOMPARE(rig.controller->commandInPlace(0)->status(), freed::CommandStatus::Sent);
}

// An error for socket 0 used to empty both places; it answers the one packet
// awaiting its first answer, here the cancel of the move.
void tst_FreedController::unclaimedErrorReleasesQuietly()
{
    Rig rig;
    rig.controller->setPanPosition(8999);
    rig.reply("9041ff");
    rig.written();
    rig.camera.setPanVelocity(0.5); // the move becomes Cancelling, its cancel goes
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    rig.reply("906005ff");
    QCOMPARE(rig.controller->commandInPlace(0)->status(), freed::CommandStatus::Cancelling);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.reply("9042ff");
    rig.reply("9051ff"); // the move ends with its completion
    QVERIFY(!rig.controller->commandInPlace(0));
}

void tst_FreedController::stopReachesACameraThatComesBackNotOnD1()
{
    // The send discipline is VISCA's: a stop given up stays owed. Its D1
    // stream is no answer to the VISCA commands; a VISCA answer is.
    ManualClock clock;
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();
    const QByteArray stop = hex("8101060100000303ff");
    rig.camera.setPanVelocity(0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Command given up, no acknowledge after 3 resends: .*"
                                                          "81 01 06 01 00 00 03 03 FF"));
    for (int sent = 0; sent <= 3; ++sent) {
        QCOMPARE(rig.written(), QByteArrayList{stop});
        clock.advance(300);
        rig.wire.becomeReady();
    }
    QVERIFY(rig.controller->isProbing());
    rig.wire.inject(d1("008000", "000000", "000000", "000000"));
    QVERIFY(rig.written().isEmpty());
    clock.advance(1000);
    rig.controller->probeCamera();
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{stop});
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Command delivered after the camera came back: .*"
                                                       "81 01 06 01 00 00 03 03 FF"));
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(!rig.controller->isProbing());
}

void tst_FreedController::lastStopIsTakenAfterALostMessage()
{
    // Header form: a camera that missed a message refuses every number after
    // it until RESET, and nothing answers its refusal of the last stop, so the
    // stop goes after a RESET, numbered from 0 (found by the controller fuzzer).
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0,
                      QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    auto camera = cameraTalkingTo(peer);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera->getConnection());
    QVERIFY(udp);
    QByteArrayList heard;
    bool losing = false;
    auto serve = [&] { heard += serveInHeaderForm(peer, [&](const QByteArray &, QByteArrayList &) { return !losing; }); };
    auto heardCommand = [&](const char *packet) {
        serve();
        for (const QByteArray &d : qAsConst(heard))
            if (d.startsWith(hex("0100")) && d.mid(8) == hex(packet))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT((serve(), udp->isExtended() && udp->connectionState() == PTZUdpConnection::Connected), 2000);
    camera->setPanVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT(heardCommand("810106010c000203ff"), 2000);
    QTRY_VERIFY_WITH_TIMEOUT((serve(), !camera->controller()->isBusy()), 2000);
    // The zoom drive is lost on the way, and the element goes.
    losing = true;
    camera->setZoomVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT((serve(), heard.last().endsWith(hex("8101040723ff"))), 2000);
    heard.clear();
    camera.reset();
    QTRY_VERIFY_WITH_TIMEOUT((serve(), heard.size() >= 3), 2000);
    QCOMPARE(heard.at(0), hex("020000010000000001")); // RESET
    QCOMPARE(heard.at(1), hex("0100000900000000") + hex("8101060100000303ff"));
    QCOMPARE(heard.at(2), hex("0100000600000001") + hex("8101040700ff"));
}

void tst_FreedController::cancelAnswerNamingTheDrivesNumberIsNotTheDrives()
{
    // Header form: the RESET of a new link was lost, and the camera took the
    // drive's number for a repeat of an older message (a cancel) and answered
    // "no socket" again. The drive was failed and never went: that error
    // answers a cancel, never a packet awaiting its acknowledge, so the drive
    // goes again under a new number (found by the controller fuzzer).
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0,
                      QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    auto camera = cameraTalkingTo(peer);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera->getConnection());
    QVERIFY(udp);
    const QByteArray drive = hex("810106010c000203ff");
    QByteArrayList driveHeaders;
    auto serve = [&] {
        serveInHeaderForm(peer, [&](const QByteArray &datagram, QByteArrayList &answers) {
            if (datagram.mid(8) == drive) {
                driveHeaders.append(datagram.left(8));
                if (driveHeaders.size() == 1)
                    answers = {hex("906105ff")}; // an older cancel's answer, repeated
            }
            return true;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT((serve(), udp->isExtended() && udp->connectionState() == PTZUdpConnection::Connected), 2000);
    QTRY_VERIFY_WITH_TIMEOUT((serve(), !camera->controller()->isBusy()), 2000);
    camera->setPanVelocity(0.5);
    QTRY_COMPARE_WITH_TIMEOUT((serve(), driveHeaders.size()), 2, 2000);
    QVERIFY(driveHeaders.at(0).mid(4) != driveHeaders.at(1).mid(4));
    QTRY_VERIFY_WITH_TIMEOUT((serve(), !camera->controller()->isBusy()), 2000);
}

void tst_FreedController::stopInFlightWhenTheTransportFailsGoesAgain_data()
{
    QTest::addColumn<bool>("withError");
    QTest::newRow("transport error") << true;
    QTest::newRow("transport closed") << false;
}

void tst_FreedController::stopInFlightWhenTheTransportFailsGoesAgain()
{
    // The stop was written but never acknowledged when the transport went:
    // once it is back, the camera still gets it (found by the controller fuzzer).
    QFETCH(bool, withError);
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();
    const QByteArray stop = hex("8101060100000303ff");
    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.written(), QByteArrayList{stop});
    // As a real transport: not ready to write until it is back.
    rig.wire.ready = false;
    emit rig.wire.disconnected();
    if (withError)
        emit rig.wire.error(QStringLiteral("Request failed:gone"));
    PostedCall::sendPostedEventsAndCalls();
    QVERIFY(rig.written().isEmpty());
    rig.wire.ready = true;
    emit rig.wire.connected();
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    rig.reply("906105ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8122ff")});
    rig.reply("906205ff");
    QByteArrayList after = rig.written();
    for (int i = 0; i < 4 && !after.contains(stop); ++i) {
        rig.reply(i % 2 ? "9051ff" : "9041ff");
        after += rig.written();
    }
    QVERIFY2(after.contains(stop), qPrintable(QByteArray(after.join(' ').toHex(' '))));
}

void tst_FreedController::d1OverLoopbackUdp()
{
    NetworkRig rig;
    QVERIFY(rig.start());
    QUdpSocket &peer = rig.peer;
    PTZCamera &camera = rig.camera;

    QSignalSpy pan(&camera, &PTZCamera::panPositionChanged);
    QSignalSpy updated(&camera, &PTZCamera::ptzUpdated);
    // The transport listens on the camera's port number on every address.
    const QHostAddress plugin(QStringLiteral("127.0.0.1"));
    peer.writeDatagram(d1("0a8000", "ffc000", "001000", "000200"), plugin, peer.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 2000);
    QCOMPARE(camera.getPanPosition(), 21.0);
    QCOMPARE(camera.getTiltPosition(), -0.5);
    QCOMPARE(camera.getZoomRatio(), 4096.0);
    QCOMPARE(camera.getFocus(), 512.0);
    QCOMPARE(pan.count(), 1);
    peer.writeDatagram(d1("0a8000", "ffc000", "001000", "000200"), plugin, peer.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 2000);
    QCOMPARE(pan.count(), 1);
    peer.writeDatagram(d1("0b0000", "ffc000", "001000", "000200"), plugin, peer.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 3, 2000);
    QCOMPARE(camera.getPanPosition(), 22.0);
    QCOMPARE(pan.count(), 2);
}

void tst_FreedController::requestsReachThePeer()
{
    NetworkRig rig;
    QVERIFY(rig.start());
    QUdpSocket &peer = rig.peer;
    PTZCamera &camera = rig.camera;
    const QHostAddress plugin(QStringLiteral("127.0.0.1"));
    QSignalSpy updated(&camera, &PTZCamera::ptzUpdated);

    // A camera that takes every command into socket 1 and completes it.
    QByteArrayList heard;
    auto serve = [&] {
        for (const QByteArray &datagram : receiveAll(peer)) {
            heard.append(datagram);
            if (datagram.size() > 3 && datagram.at(1) == 0x01) {
                peer.writeDatagram(hex("9041ff"), plugin, peer.localPort());
                peer.writeDatagram(hex("9051ff"), plugin, peer.localPort());
            } else if (datagram == hex("81090002ff")) { // the greeting's version inquiry
                peer.writeDatagram(hex("905000010513010002ff"), plugin, peer.localPort());
            } else if (datagram.size() == 3 && (datagram.at(1) & 0xF0) == 0x20) {
                QByteArray noSocket = hex("906005ff");
                noSocket[1] = char(0x60 | (datagram.at(1) & 0x0F));
                peer.writeDatagram(noSocket, plugin, peer.localPort());
            }
        }
    };
    auto heardPacket = [&](const char *packet) {
        serve();
        return heard.contains(hex(packet));
    };
    // Its plain answer to the greeting settles the form; D1 messages do not.
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("81090002ff"), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!qobject_cast<PTZUdpConnection *>(camera.getConnection())->isExtended(), 2000);
    peer.writeDatagram(d1("000000", "000000", "000000", "000000"), plugin, peer.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("8121ff") && heardPacket("8122ff"), 2000);

    camera.setPanVelocity(0.5);
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("810106010c000203ff"), 2000);
    QSignalSpy reached(&camera, &PTZCamera::requestedPositionReached);
    camera.setPanPosition(90);
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("810106020c0a02030207 00000000ff"), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 1, 2000);
    camera.loadPreset(3);
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("8101043f0203ff"), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 2, 2000);
    camera.setAutoFocus(true);
    QTRY_VERIFY_WITH_TIMEOUT(heardPacket("8101043802ff"), 2000);
}

QTEST_GUILESS_MAIN(tst_FreedController)
#include "tst_freedcontroller.moc"
