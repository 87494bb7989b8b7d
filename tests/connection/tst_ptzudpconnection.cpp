#include "common/loglimit.h"
#include "common/tickcount.h"
#include "connection/ptzudpconnection.h"
#include "connection/udpportshare.h"
#include "manualclock.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

const QByteArrayList greeting {
    QByteArray::fromHex("88010001ff"),
    QByteArray::fromHex("81090002ff"),
    QByteArray::fromHex("012000050000000088010001ff"),
    QByteArray::fromHex("020000010000000001"),
    QByteArray::fromHex("011000050000000081090002ff"),
};

constexpr auto shared = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// A port number that nothing on the machine uses right now.
quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    return probe.localPort();
}

QByteArray freedMessage()
{
    QByteArray d1 = QByteArray::fromHex("d101");
    d1.append(QByteArray(27, '\x11'));
    return d1;
}

// The camera side: a socket bound to its own loopback address on the
// camera's port, as a VISCA-over-IP camera or a virtual camera binds.
class Peer
{
public:
    Peer(const QString &address, quint16 port)
        : address(address)
        , port(port)
    {
        bound = socket.bind(QHostAddress(address), port, shared);
    }

    bool isBound() const { return bound; }
    // Sent to the loopback address the transports' shared socket receives on.
    void send(const QByteArray &datagram) { socket.writeDatagram(datagram, QHostAddress::LocalHost, port); }
    void sendTo(const QByteArray &datagram, quint16 to) { socket.writeDatagram(datagram, QHostAddress::LocalHost, to); }

    // The next `count` datagrams (fewer when they do not come in time).
    QByteArrayList take(int count, int timeoutMs = 1000)
    {
        (void)QTest::qWaitFor([&] { drain(); return received.size() >= count; }, timeoutMs);
        const QByteArrayList out = received.mid(0, count);
        received = received.mid(out.size());
        return out;
    }
    QByteArray takeOne() { const QByteArrayList one = take(1); return one.value(0); }
    QList<quint16> senderPorts;

    const QString address;
    const quint16 port;

private:
    void drain()
    {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            received.append(d.data());
            senderPorts.append(quint16(d.senderPort()));
        }
    }

    QUdpSocket socket;
    bool bound = false;
    QByteArrayList received;
};

// The transport's signals in the order they came, with their arguments.
class SignalLog : public QStringList
{
public:
    explicit SignalLog(PTZUdpConnection &c)
    {
        QObject::connect(&c, &PTZCameraConnection::connected, &context, [this] { append("connected"); });
        QObject::connect(&c, &PTZCameraConnection::disconnected, &context, [this] { append("disconnected"); });
        QObject::connect(&c, &PTZCameraConnection::readyToWrite, &context, [this] { append("readyToWrite"); });
        QObject::connect(&c, &PTZCameraConnection::error, &context, [this](const QString &m) { append("error:" + m); });
        QObject::connect(&c, &PTZCameraConnection::packetRead, &context,
                         [this](const QByteArray &p) { append("packetRead:" + p.toHex()); });
        QObject::connect(&c, &PTZUdpConnection::addressChanged, &context, [this] { append("addressChanged"); });
        QObject::connect(&c, &PTZUdpConnection::senderAddressChanged, &context, [this] { append("senderAddressChanged"); });
        QObject::connect(&c, &PTZUdpConnection::senderAddressesChanged, &context, [this] { append("senderAddressesChanged"); });
    }

private:
    QObject context; // the connections end with the log
};

QString endpoint(const Peer &peer) { return QStringLiteral("%1:%2").arg(peer.address).arg(peer.port); }

// A transport aimed at `peer`, accepting its datagrams, opened, greeting drained.
std::unique_ptr<PTZUdpConnection> transportFor(Peer &peer, bool drainGreeting = true)
{
    auto c = std::make_unique<PTZUdpConnection>();
    c->setSenderAddress(peer.address);
    c->setAddress(endpoint(peer)); // opens on the new address
    if (drainGreeting)
        peer.take(greeting.size());
    return c;
}

QTimer *reopenTimerOf(PTZUdpConnection &c) { return c.findChild<QTimer *>("reopenTimer"); }
QTimer *greetingTimerOf(PTZUdpConnection &c) { return c.findChild<QTimer *>("greetingTimer"); }

// A member of a port share that selects one sender and counts what it gets.
class ShareMember : public UdpPortMember
{
public:
    QHostAddress filter;
    QList<QHostAddress> seen;
    QHostAddress senderFilter() const override { return filter; }
    void senderSeen(const QHostAddress &sender) override { seen.append(sender); }
    void datagramAccepted(const QByteArray &) override {}
    void socketFailed(QAbstractSocket::SocketError) override {}
};

} // namespace

class tst_PTZUdpConnection : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void defaultAddressGreetsLocalHostOnPort52381();
    void portHeldByAnotherProgramGivesAFreePort();
    void opensBindsTheCameraPortAndGreetsInBothForms();
    void headerIsFilledWithLengthAndSequenceNumber();
    void resendKeepsItsNumberAndRepliesNameTheirMessage();
    void sequenceErrorIsAnsweredWithResetAndResend();
    void refusalThatConnectsIsNotTakenForTheMessageWrittenThen();
    void newLinkNumbersPastTheOneBeforeUntilTheGreetingIsAnswered();
    void formIsSettledByWellFormedAnswersOnly();
    void strayHeaderDatagramLeavesAPlainCameraPlain_data();
    void strayHeaderDatagramLeavesAPlainCameraPlain();
    void plainPeerGetsPacketsAsTheyAre();
    void emptyPacketOrClosedTransportSendsNothing();
    void acceptedDatagramsAreDelivered_data();
    void acceptedDatagramsAreDelivered();
    void otherSendersAreListedButNotDelivered();
    void localHostIsNeverListedButCanBeSelected();
    void senderFilterSelectsOneOfSeveralPeers();
    void senderListStopsGrowingAtItsLimit();
    void invalidOrUnchangedAddressesChangeNothing();
    void addressChangeForgetsSendersAndGreetsTheNewPeer();
    void hostNameIsNotSentToTheLocalHost();
    void ipv6PeerIsReachedAndItsSenderCanBeSelected();

    void plainModeSendsOnlyBarePayloads();
    void plainModeOnAnOpenTransportTakesEffectAtOnce();
    void leavingPlainModeGreetsAgain();

    void socketErrorReportsAndReopensAfterOneSecond();
    void closeCancelsThePendingReopen();
    void busyPortIsReportedAndRetried();

    void threeCamerasShareOnePortAtOnce();
    void senderSelectedByAnotherTransportIsNoCandidate();
    void greetingIsRepeatedUntilTheCameraAnswers();
    void greetingGoesOnAfterAFreeDMessageUntilVisca();
    void nothingIsSentBeforeOpen();
    void sharedSocketAsksForAReceiveBufferForEveryCamera();
    void writeErrorOfOneCameraLeavesTheOthersOpen();
    void sharedSocketLivesWhileATransportUsesThePort();
    void transportDeletedFromItsPacketHandlerIsSafe();
    void burstOfManyDatagramsReachesEachTransportInOrder();
    void transportLeavingInTheMiddleOfABurstGetsNoMore();
    void nestedReadInTheMiddleOfABurstKeepsTheOrder();

private:
    quint16 port = 0;
};

void tst_PTZUdpConnection::init()
{
    port = freePort();
    QVERIFY(port != 0);
}

// The only test on a fixed port (the executable runs serially). The peer on
// 127.0.0.1:52381 holds the port for the transport's own bind, so the
// transport greets it from a free port, to which it would answer.
void tst_PTZUdpConnection::defaultAddressGreetsLocalHostOnPort52381()
{
    Peer camera(QStringLiteral("127.0.0.1"), 52381);
    QVERIFY(camera.isBound());
    PTZUdpConnection c;
    QCOMPARE(c.getAddress(), QStringLiteral("127.0.0.1"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^UDP port 52381 is held by another program; using port \\d+"));
    QVERIFY(c.open());
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
    QVERIFY(c.isOpen());
    const QByteArrayList got = camera.take(greeting.size());
    QCOMPARE(got, greeting);
    QVERIFY(c.localPort() != 52381);
    QCOMPARE(camera.senderPorts.value(0), c.localPort());
}

// Two programs that both bind the camera port with address reuse: the kernel
// hands every answer to one of them. A transport that finds the port held by
// another program binds a free port of its own, and gets its answers there.
void tst_PTZUdpConnection::portHeldByAnotherProgramGivesAFreePort()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    QUdpSocket otherProgram; // an older instance, bound as this transport used to bind
    QVERIFY(otherProgram.bind(QHostAddress::Any, port, shared));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^UDP port %1 is held by another program").arg(port)));
    auto c = transportFor(camera);
    QVERIFY(c->localPort() != 0);
    QVERIFY(c->localPort() != port);
    QCOMPARE(camera.senderPorts.value(0), c->localPort());
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    camera.sendTo(QByteArray::fromHex("01110003000000009041ff"), c->localPort());
    QTRY_COMPARE(packets.count(), 1);
    QVERIFY(!otherProgram.hasPendingDatagrams());

    // A FreeD tracker sends to the configured port: that transport shares it.
    PTZUdpConnection freed;
    freed.setKeepLocalPort(true);
    freed.setAddress(endpoint(camera));
    QCOMPARE(freed.localPort(), port);
}

void tst_PTZUdpConnection::opensBindsTheCameraPortAndGreetsInBothForms()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    QVERIFY(camera.isBound());
    auto c = transportFor(camera, false);
    QCOMPARE(c->connectionState(), PTZUdpConnection::Opened);
    QVERIFY(c->isOpen());
    QVERIFY(c->isReadyToWrite());
    QCOMPARE(camera.take(greeting.size()), greeting);
    // Sent from the camera's port number: the transport bound it locally.
    QCOMPARE(camera.senderPorts.size(), greeting.size());
    for (quint16 from : camera.senderPorts)
        QCOMPARE(from, port);
    // The greeting's RESET starts the count; its inquiry after it is number 0.
    QCOMPARE(c->nextSequenceNumber(), 1u);
}

void tst_PTZUdpConnection::headerIsFilledWithLengthAndSequenceNumber()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QVERIFY(c->isExtended());
    for (quint32 n = 1; n < 5; ++n) {
        QByteArray packet = QByteArray::fromHex("8101040002ff");
        packet[4] = char(n);
        QVERIFY(c->writePacket(packet));
        QByteArray expected = QByteArray::fromHex("0100000600000000") + packet;
        expected[7] = char(n);
        QCOMPARE(camera.takeOne().toHex(), expected.toHex());
    }
    QCOMPARE(c->nextSequenceNumber(), 5u);
    QVERIFY(c->writePacket(QByteArray::fromHex("8101060118140303ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000009000000058101060118140303ff"));
    QCOMPARE(c->nextSequenceNumber(), 6u);
    // An inquiry (second VISCA byte 0x09) gets payload type 0x0110.
    QVERIFY(c->writePacket(QByteArray::fromHex("81090612ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("011000050000000681090612ff"));
    QCOMPARE(c->nextSequenceNumber(), 7u);
}

// Sony's rules: a resend after a time-out keeps its number, a new message
// takes the next one, and each reply names the message it answers.
void tst_PTZUdpConnection::resendKeepsItsNumberAndRepliesNameTheirMessage()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QList<quint32> answered;
    connect(c.get(), &PTZCameraConnection::packetRead, [&] { answered.append(c->answeredMessageId()); });

    const QByteArray stop = QByteArray::fromHex("8101060100000303ff");
    QVERIFY(c->writePacket(stop));
    const quint32 stopId = c->lastMessageId();
    QVERIFY(stopId != 0);
    QVERIFY(c->writePacket(stop)); // unanswered: the same message again
    QCOMPARE(c->lastMessageId(), stopId);
    QCOMPARE(camera.take(2), QByteArrayList({QByteArray::fromHex("0100000900000001") + stop,
                                             QByteArray::fromHex("0100000900000001") + stop}));
    camera.send(QByteArray::fromHex("01110003000000019041ff"));
    QTRY_COMPARE(answered, QList<quint32>({stopId}));
    // Answered: the same bytes now are a new message with the next number.
    QVERIFY(c->writePacket(stop));
    QVERIFY(c->lastMessageId() != stopId);
    const quint32 secondId = c->lastMessageId();
    QCOMPARE(camera.takeOne().toHex(), (QByteArray::fromHex("0100000900000002") + stop).toHex());
    // A reply naming no message of ours (9), and a late completion of the first.
    camera.send(QByteArray::fromHex("01110003000000099051ff"));
    camera.send(QByteArray::fromHex("01110003000000019051ff"));
    camera.send(QByteArray::fromHex("01110003000000029041ff"));
    QTRY_COMPARE(answered, QList<quint32>({stopId, stopId, secondId}));
}

// A camera that missed the RESET of a new link answered its message 1 with
// the answers of the last link's message 1, and never ran it (found by the
// FreeD controller fuzzer): the new link's numbers go on past the old ones
// until the camera answers the greeting, and start at 1 once it did.
void tst_PTZUdpConnection::newLinkNumbersPastTheOneBeforeUntilTheGreetingIsAnswered()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    const QByteArray zoom = QByteArray::fromHex("8101040723ff");
    const QByteArray pan = QByteArray::fromHex("810106010c000203ff");
    QVERIFY(c->writePacket(zoom));
    QCOMPARE(camera.takeOne().toHex(), (QByteArray::fromHex("0100000600000001") + zoom).toHex());
    camera.send(QByteArray::fromHex("01110003000000019041ff"));
    QTRY_COMPARE(c->connectionState(), PTZUdpConnection::Connected);

    c->close();
    c->open();
    QCOMPARE(camera.take(greeting.size()), greeting); // lost on its way, say
    QVERIFY(c->writePacket(pan));
    QCOMPARE(camera.takeOne().toHex(), (QByteArray::fromHex("0100000900000002") + pan).toHex());
    // A late answer of the link before names a number of nothing in flight.
    QSignalSpy read(c.get(), &PTZCameraConnection::packetRead);
    camera.send(QByteArray::fromHex("01110003000000019051ff"));
    camera.send(QByteArray::fromHex("01110003000000029041ff"));
    QTRY_COMPARE(read.count(), 1);
    QCOMPARE(c->answeredMessageId(), quint32(0)); // delivered and done

    // This time the greeting is answered before anything is written.
    c->close();
    c->open();
    QCOMPARE(camera.take(greeting.size()), greeting);
    camera.send(QByteArray::fromHex("0111000a00000000905000010513010002ff"));
    QTRY_COMPARE(c->connectionState(), PTZUdpConnection::Connected);
    QVERIFY(c->writePacket(zoom));
    QCOMPARE(camera.takeOne().toHex(), (QByteArray::fromHex("0100000600000001") + zoom).toHex());
}

// The camera refuses a number out of order (control reply 0F 01): RESET, and
// the refused message again as number 0, under the same id.
void tst_PTZUdpConnection::sequenceErrorIsAnsweredWithResetAndResend()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    const QByteArray move = QByteArray::fromHex("810106020c0a0203020700000000ff");
    QVERIFY(c->writePacket(move));
    const quint32 id = c->lastMessageId();
    camera.takeOne();
    QTest::ignoreMessage(QtInfoMsg, "PTZUdpConnection: sequence number 1 refused by the camera, RESET and resend");
    camera.send(QByteArray::fromHex("02010002000000010f01"));
    QCOMPARE(camera.take(2), QByteArrayList({QByteArray::fromHex("020000010000000001"),
                                             QByteArray::fromHex("0100000f00000000") + move}));
    QCOMPARE(c->nextSequenceNumber(), 1u);
    QList<quint32> answered;
    connect(c.get(), &PTZCameraConnection::packetRead, [&] { answered.append(c->answeredMessageId()); });
    camera.send(QByteArray::fromHex("01110003000000009041ff"));
    QTRY_COMPARE(answered, QList<quint32>({id}));
}

// A refusal (0F 01) that is the camera's first answer connects the link, and
// a controller writes on connected(). The refusal names a message sent
// before: the one written on connected() took it, and went twice, the second
// time as number 0 (found by the FreeD controller fuzzer).
void tst_PTZUdpConnection::refusalThatConnectsIsNotTakenForTheMessageWrittenThen()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    const QByteArray cancel = QByteArray::fromHex("8121ff");
    connect(c.get(), &PTZCameraConnection::connected, [&] { c->writePacket(cancel); });
    camera.send(QByteArray::fromHex("02010002000000010f01"));
    QCOMPARE(camera.take(3, 300), QByteArrayList({QByteArray::fromHex("020000010000000001"),
                                                  QByteArray::fromHex("0100000300000000") + cancel}));
    QCOMPARE(c->connectionState(), PTZUdpConnection::Connected);
}

void tst_PTZUdpConnection::plainPeerGetsPacketsAsTheyAre()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    SignalLog log(*c);

    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(log.size(), 4);
    // The answer that connects goes first: it answers a packet from before the connect step.
    QCOMPARE(log, QStringList({"senderAddressesChanged", "packetRead:9041ff", "connected", "readyToWrite"}));
    QCOMPARE(c->connectionState(), PTZUdpConnection::Connected);
    QVERIFY(!c->isExtended());
    QCOMPARE(c->lastMessageId(), 0u);
    // No connect datagram: the controller speaks for itself.
    QVERIFY(camera.take(1, 100).isEmpty());

    log.clear();
    camera.send(QByteArray::fromHex("9051ff"));
    QTRY_COMPARE(log, QStringList({"packetRead:9051ff", "readyToWrite"}));

    const quint32 sequence = c->nextSequenceNumber();
    QVERIFY(c->writePacket(QByteArray::fromHex("8101040700ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("8101040700ff"));
    QCOMPARE(c->nextSequenceNumber(), sequence);
}

void tst_PTZUdpConnection::emptyPacketOrClosedTransportSendsNothing()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QVERIFY(c->writePacket(QByteArray()));
    QVERIFY(c->close());
    QCOMPARE(c->connectionState(), PTZUdpConnection::Closed);
    QVERIFY(!c->isOpen());
    QVERIFY(c->writePacket(QByteArray::fromHex("8101040002ff")));
    QCOMPARE(c->nextSequenceNumber(), 1u);
    QVERIFY(c->close()); // closing again is harmless

    // Nothing of the above reached the camera: the next datagram is a new greeting.
    c->open();
    QCOMPARE(camera.takeOne(), greeting.first());
}

void tst_PTZUdpConnection::acceptedDatagramsAreDelivered_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArrayList>("delivered");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<bool>("connected");

    const QByteArrayList none;
    QTest::newRow("plain ack") << QByteArray::fromHex("9041ff")
                               << QByteArrayList { QByteArray::fromHex("9041ff") } << false << true;
    // A plain camera whose address is not 1 answers only the greeting's
    // interface clear, which it passes back: it was spoken to in the header
    // form for good.
    QTest::newRow("interface clear passed back") << QByteArray::fromHex("88010001ff")
                                                 << QByteArrayList { QByteArray::fromHex("88010001ff") } << false << true;
    QTest::newRow("header-framed answer to the greeting") << QByteArray::fromHex("0111000a00000000905000010513010002ff")
                                       << QByteArrayList { QByteArray::fromHex("905000010513010002ff") } << true << true;
    // Answers nothing of ours: not the camera answering (a sprayer's, say).
    QTest::newRow("header-framed ack naming no message") << QByteArray::fromHex("01110003000000079041ff")
                                       << none << true << false;
    QTest::newRow("control reply") << QByteArray::fromHex("020100010000000001") << none << true << true;
    QTest::newRow("FreeD D1 position") << freedMessage() << QByteArrayList { freedMessage() } << true << true;
    QTest::newRow("header only") << QByteArray::fromHex("0111000000000007") << none << true << false;
    QTest::newRow("header-framed, shorter than its header") << QByteArray::fromHex("011100") << none << true << false;
    // A reply naming the greeting's message that carries no VISCA answer
    // settled the header form and connected a camera that speaks plain only.
    QTest::newRow("header-framed D1 message") << QByteArray::fromHex("0111001d00000000") + freedMessage()
                                              << none << true << false;
    QTest::newRow("header-framed noise") << QByteArray::fromHex("01110003000000001234ff") << none << true << false;
    QTest::newRow("header length does not match") << QByteArray::fromHex("01110005000000009041ff") << none << true << false;
    QTest::newRow("unknown payload type") << QByteArray::fromHex("01550003000000009041ff") << none << true << false;
    QTest::newRow("empty") << QByteArray() << none << true << false;
    QTest::newRow("garbage") << QByteArray::fromHex("1234ff") << none << true << false;
    QTest::newRow("bit 7 inside a plain packet") << QByteArray::fromHex("90c1ff") << none << true << false;
}

void tst_PTZUdpConnection::acceptedDatagramsAreDelivered()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArrayList, delivered);
    QFETCH(bool, extended);
    QFETCH(bool, connected);

    Peer camera(QStringLiteral("127.0.0.2"), port);
    Peer marker(QStringLiteral("127.0.0.3"), port);
    auto c = transportFor(camera);
    QByteArrayList packets;
    connect(c.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { packets.append(p); });
    QSignalSpy ready(c.get(), &PTZCameraConnection::readyToWrite);
    QSignalSpy senders(c.get(), &PTZUdpConnection::senderAddressesChanged);

    camera.send(datagram);
    // Loopback keeps the order: once the marker is listed, the datagram was handled.
    marker.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(senders.count(), 2);
    QCOMPARE(packets, delivered);
    QCOMPARE(ready.count(), delivered.size());
    QCOMPARE(c->isExtended(), extended);
    QCOMPARE(c->connectionState(), connected ? PTZUdpConnection::Connected : PTZUdpConnection::Opened);
    // No connect datagram, whatever came.
    QVERIFY(camera.take(1, 50).isEmpty());
}

// A camera that speaks the header form keeps it: a stray datagram from its
// address (empty, garbled, a bare VISCA answer, a D1 message) never switches
// the transport to plain, so its stop still reaches the camera with a header.
void tst_PTZUdpConnection::formIsSettledByWellFormedAnswersOnly()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    camera.send(QByteArray::fromHex("0111000a00000000905000010513010002ff"));
    QTRY_COMPARE(packets.count(), 1);
    QVERIFY(c->isExtended());
    for (const char *stray : {"", "9041ff", "00", "90ff", "0111"})
        camera.send(QByteArray::fromHex(stray));
    camera.send(freedMessage());
    QTRY_COMPARE(packets.count(), 2); // the D1 message, delivered whole
    QVERIFY(c->isExtended());
    QVERIFY(c->writePacket(QByteArray::fromHex("8101060100000303ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000009000000018101060100000303ff"));

    // A camera that answers in the plain form only.
    c.reset();
    c = transportFor(camera);
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_VERIFY(!c->isExtended());
    QVERIFY(c->writePacket(QByteArray::fromHex("8101060100000303ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("8101060100000303ff"));
}

void tst_PTZUdpConnection::strayHeaderDatagramLeavesAPlainCameraPlain_data()
{
    QTest::addColumn<QByteArray>("stray");
    // Well-formed header datagrams from the camera's address that answer
    // nothing we sent: a sprayer's, or another program's.
    QTest::newRow("reply naming no message") << QByteArray::fromHex("01110003800012349041ff");
    QTest::newRow("completion naming no message") << QByteArray::fromHex("01110003000000079051ff");
    QTest::newRow("command") << QByteArray::fromHex("01000009800012348101060100000303ff");
    QTest::newRow("inquiry") << QByteArray::fromHex("011000050000000581090002ff");
    QTest::newRow("setting") << QByteArray::fromHex("012000050000000588010001ff");
    QTest::newRow("control command") << QByteArray::fromHex("020000010000000901");
}

void tst_PTZUdpConnection::strayHeaderDatagramLeavesAPlainCameraPlain()
{
    // Broke: one such datagram switched a plain camera to the header form
    // until the next open, and every answer of the camera was ignored.
    QFETCH(QByteArray, stray);
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(packets.count(), 1);
    QVERIFY(!c->isExtended());

    camera.send(stray);
    camera.send(QByteArray::fromHex("9051ff"));
    QTRY_COMPARE(packets.count(), 2);
    QCOMPARE(packets.last().first().toByteArray().toHex(), QByteArray("9051ff"));
    QVERIFY(!c->isExtended());
    QVERIFY(c->writePacket(QByteArray::fromHex("8101060100000303ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("8101060100000303ff"));
}

void tst_PTZUdpConnection::otherSendersAreListedButNotDelivered()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    PTZUdpConnection c;
    c.setAddress(endpoint(camera));
    camera.take(greeting.size());
    QCOMPARE(c.getSenderAddress(), QString());
    SignalLog log(c);
    // Lines that a peer can repeat are limited per place; a clock past the
    // limiter's quiet time gives this test the whole burst.
    ManualClock clock(tickCount() + LogLimiter::defaultQuietMs + 1);

    // The answer reaches the dual-stack socket as ::ffff:127.0.0.2.
    // The first line after a quiet time names the lines held back before it.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(
        "^New sender address: \"127\\.0\\.0\\.2\"( \\(\\d+ similar lines held back\\))?$"));
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(log, QStringList({"senderAddressesChanged"}));
    camera.send(QByteArray::fromHex("9051ff"));
    camera.send(QByteArray::fromHex("9041ff"));
    // Loopback keeps the order of sends: once the marker is listed, the two
    // datagrams before it have been handled and changed nothing.
    Peer marker(QStringLiteral("127.0.0.3"), port);
    QTest::ignoreMessage(QtInfoMsg, "New sender address: \"127.0.0.3\"");
    marker.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(log, QStringList({"senderAddressesChanged", "senderAddressesChanged"}));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(
        "^PTZUdpConnection::getSenderAddresses\\(\\): \"127\\.0\\.0\\.[23]\"( \\(\\d+ similar lines held back\\))?$"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(
        "^PTZUdpConnection::getSenderAddresses\\(\\): \"127\\.0\\.0\\.[23]\"$"));
    QStringList listed = c.getSenderAddresses();
    listed.sort();
    QCOMPARE(listed, QStringList({"127.0.0.2", "127.0.0.3"}));
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
}

void tst_PTZUdpConnection::localHostIsNeverListedButCanBeSelected()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    QUdpSocket local; // an answer from 127.0.0.1 itself
    QVERIFY(local.bind(QHostAddress::LocalHost, 0));
    auto c = transportFor(camera);
    c->setSenderAddress(QStringLiteral("127.0.0.1"));
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    QSignalSpy listChanged(c.get(), &PTZUdpConnection::senderAddressesChanged);

    local.writeDatagram(QByteArray::fromHex("9041ff"), QHostAddress::LocalHost, port);
    QTRY_COMPARE(packets.count(), 1);
    QCOMPARE(listChanged.count(), 0);
    QCOMPARE(c->getSenderAddresses(), QStringList());
}

void tst_PTZUdpConnection::senderFilterSelectsOneOfSeveralPeers()
{
    Peer first(QStringLiteral("127.0.0.2"), port);
    Peer second(QStringLiteral("127.0.0.3"), port);
    auto c = transportFor(first);
    QByteArrayList packets;
    connect(c.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { packets.append(p); });

    second.send(QByteArray::fromHex("9042ff"));
    first.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(packets, QByteArrayList { QByteArray::fromHex("9041ff") });
    QTRY_COMPARE(c->getSenderAddresses().size(), 2);

    QSignalSpy filterChanged(c.get(), &PTZUdpConnection::senderAddressChanged);
    c->setSenderAddress(QStringLiteral("127.0.0.3"));
    c->setSenderAddress(QStringLiteral("127.0.0.3"));
    QCOMPARE(filterChanged.count(), 1);
    packets.clear();
    first.send(QByteArray::fromHex("9051ff"));
    second.send(QByteArray::fromHex("9052ff"));
    QTRY_COMPARE(packets, QByteArrayList { QByteArray::fromHex("9052ff") });
    QStringList listed = c->getSenderAddresses();
    listed.sort();
    QCOMPARE(listed, QStringList({"127.0.0.2", "127.0.0.3"}));
}

// Forged source addresses must not grow the list without bound.
void tst_PTZUdpConnection::senderListStopsGrowingAtItsLimit()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    const int limit = PTZUdpConnection::MaxSenderAddresses;
    QCOMPARE(limit, 256);
    QSignalSpy listChanged(c.get(), &PTZUdpConnection::senderAddressesChanged);
    QTest::ignoreMessage(QtWarningMsg, "PTZUdpConnection: sender list full, not listing \"127.0.1.3\"");
    for (int i = 0; i <= limit; ++i) {
        QUdpSocket sender; // 127.0.0.3 onwards, one datagram each
        QVERIFY(sender.bind(QHostAddress(quint32(0x7f000003 + i)), 0));
        sender.writeDatagram(QByteArray::fromHex("9041ff"), QHostAddress::LocalHost, port);
        // One at a time, so that the socket's receive buffer never overflows.
        if (i < limit)
            QTRY_COMPARE(listChanged.count(), i + 1);
    }
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    camera.send(QByteArray::fromHex("9051ff")); // behind the last sender's datagram
    QTRY_COMPARE(packets.count(), 1);
    QCOMPARE(listChanged.count(), limit);
    QCOMPARE(c->getSenderAddresses().size(), limit);
    QVERIFY(!c->getSenderAddresses().contains("127.0.0.2"));
}

void tst_PTZUdpConnection::invalidOrUnchangedAddressesChangeNothing()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    SignalLog log(*c);
    const QString current = c->getAddress();

    QTest::ignoreMessage(QtInfoMsg, qPrintable(QString("PTZUdpConnection:setAddress \"%1\"").arg(current)));
    c->setAddress(current);
    QTest::ignoreMessage(QtInfoMsg, "PTZUdpConnection:setAddress \"127.0.0.3:99999\" ?");
    c->setAddress(QStringLiteral("127.0.0.3:99999"));
    QTest::ignoreMessage(QtInfoMsg, "PTZUdpConnection:setSenderAddress \"127.0.0.3:x\" ?");
    c->setSenderAddress(QStringLiteral("127.0.0.3:x"));
    QCOMPARE(c->getAddress(), current);
    QCOMPARE(c->getSenderAddress(), QStringLiteral("127.0.0.2"));
    QCOMPARE(log, QStringList());
    // No new greeting went out.
    QVERIFY(c->writePacket(QByteArray::fromHex("8101040002ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000006000000018101040002ff"));
}

void tst_PTZUdpConnection::addressChangeForgetsSendersAndGreetsTheNewPeer()
{
    Peer first(QStringLiteral("127.0.0.2"), port);
    Peer second(QStringLiteral("127.0.0.3"), port);
    auto c = transportFor(first);
    first.send(QByteArray::fromHex("9041ff"));
    second.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(c->getSenderAddresses().size(), 2);
    QCOMPARE(c->connectionState(), PTZUdpConnection::Connected);

    SignalLog log(*c);
    c->setAddress(endpoint(second));
    QCOMPARE(log, QStringList({"disconnected", "addressChanged", "senderAddressesChanged"}));
    QCOMPARE(c->getSenderAddresses(), QStringList());
    QCOMPARE(c->connectionState(), PTZUdpConnection::Opened);
    QCOMPARE(second.take(greeting.size()), greeting);

    // The list learns its senders again; the new peer connects anew.
    log.clear();
    c->setSenderAddress(second.address);
    second.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(log.size(), 5);
    QCOMPARE(log, QStringList({"senderAddressChanged", "senderAddressesChanged", "packetRead:9041ff", "connected",
                               "readyToWrite"}));
}

// Names are not looked up; left unchecked, a null address sends to the local
// host, so the transport would greet itself and list its own datagrams.
void tst_PTZUdpConnection::hostNameIsNotSentToTheLocalHost()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    PTZUdpConnection c;
    const QString name = QStringLiteral("camera.example:%1").arg(port);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QString("PTZUdpConnection: not an IP address, nothing will be sent: \"%1\"").arg(name)));
    c.setAddress(name);
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
    QVERIFY(!c.writePacket(QByteArray::fromHex("8101040002ff")));

    // A marker queued behind anything the transport sent to its own port.
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(c.getSenderAddresses(), QStringList({"127.0.0.2"}));
}

void tst_PTZUdpConnection::ipv6PeerIsReachedAndItsSenderCanBeSelected()
{
    auto camera = std::make_unique<QUdpSocket>();
    if (!camera->bind(QHostAddress::LocalHostIPv6, port, shared))
        QSKIP("no IPv6 loopback on this machine");
    PTZUdpConnection c;
    c.setSenderAddress(QStringLiteral("::1"));
    c.setAddress(QStringLiteral("[::1]:%1").arg(port));
    QVERIFY(QTest::qWaitFor([&] { return camera->hasPendingDatagrams(); }, 1000));
    QCOMPARE(camera->receiveDatagram().data(), greeting.first());

    // IPv6 has one loopback address, which the camera's socket would take
    // for itself: the answer comes from another port of it.
    camera.reset();
    QUdpSocket answer;
    QVERIFY(answer.bind(QHostAddress::LocalHostIPv6, 0));
    QSignalSpy packets(&c, &PTZCameraConnection::packetRead);
    answer.writeDatagram(QByteArray::fromHex("9041ff"), QHostAddress::LocalHostIPv6, port);
    // (The connect datagram that follows comes back to the transport itself,
    // now that nothing else holds [::1]:port.)
    QTRY_VERIFY(!packets.isEmpty());
    QCOMPARE(packets.first().first().toByteArray(), QByteArray::fromHex("9041ff"));
    QCOMPARE(c.getSenderAddresses(), QStringList({"::1"}));
}

void tst_PTZUdpConnection::plainModeSendsOnlyBarePayloads()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    PTZUdpConnection c;
    c.setPlainDatagramMode(true);
    QVERIFY(c.plainDatagramMode());
    QVERIFY(!c.isExtended());
    c.setSenderAddress(camera.address);
    c.setAddress(endpoint(camera));
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
    SignalLog log(c);

    const QByteArray frame = QByteArray::fromHex("ff010004200025");
    QVERIFY(c.writePacket(frame));
    QCOMPARE(camera.takeOne().toHex(), frame.toHex()); // no greeting before it

    camera.send(QByteArray::fromHex("ff0100590000005a"));
    camera.send(QByteArray::fromHex("01110003000000079041ff")); // looks header-framed, is not
    QTRY_COMPARE(log.size(), 6);
    QCOMPARE(log, QStringList({"senderAddressesChanged", "connected", "packetRead:ff0100590000005a", "readyToWrite",
                               "packetRead:01110003000000079041ff", "readyToWrite"}));
    QVERIFY(!c.isExtended());

    const QByteArray stop = QByteArray::fromHex("ff010000000001");
    QVERIFY(c.writePacket(stop));
    // No connect datagram went out in between.
    QCOMPARE(camera.takeOne().toHex(), stop.toHex());
    QCOMPARE(c.nextSequenceNumber(), 0u);
}

void tst_PTZUdpConnection::plainModeOnAnOpenTransportTakesEffectAtOnce()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    Peer other(QStringLiteral("127.0.0.3"), port);
    Peer moved(QStringLiteral("127.0.0.4"), port);
    auto c = transportFor(camera);
    QVERIFY(c->isExtended());
    c->setPlainDatagramMode(true);
    c->setPlainDatagramMode(true);
    QVERIFY(!c->isExtended());

    const QByteArray frame = QByteArray::fromHex("ff010004200025");
    QVERIFY(c->writePacket(frame));
    QCOMPARE(camera.takeOne().toHex(), frame.toHex());

    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    other.send(QByteArray::fromHex("ff0100590000005a"));
    camera.send(QByteArray::fromHex("ff0100590000005a"));
    QTRY_COMPARE(packets.count(), 1);
    QTRY_COMPARE(c->getSenderAddresses().size(), 2);
    QVERIFY(c->writePacket(frame));
    QCOMPARE(camera.takeOne().toHex(), frame.toHex()); // no connect datagram

    // Reopening on a new address greets no one.
    c->setAddress(endpoint(moved));
    QVERIFY(c->writePacket(frame));
    QCOMPARE(moved.takeOne().toHex(), frame.toHex());
}

void tst_PTZUdpConnection::leavingPlainModeGreetsAgain()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    PTZUdpConnection c;
    c.setPlainDatagramMode(true);
    c.setSenderAddress(camera.address);
    c.setAddress(endpoint(camera));
    camera.send(QByteArray::fromHex("ff0100590000005a"));
    QTRY_COMPARE(c.connectionState(), PTZUdpConnection::Connected);

    c.setPlainDatagramMode(false);
    QVERIFY(c.isExtended());
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
    QCOMPARE(camera.take(greeting.size()), greeting);
    QSignalSpy connected(&c, &PTZCameraConnection::connected);
    camera.send(QByteArray::fromHex("01110003000000009041ff"));
    QTRY_COMPARE(connected.count(), 1);
    QVERIFY(c.isExtended());
}

// A datagram too large for UDP makes the socket report an error at once. (An
// ICMP port-unreachable is no use here: Linux reports it only to connected UDP
// sockets, and a socket shared by several cameras cannot be connected.)
void tst_PTZUdpConnection::socketErrorReportsAndReopensAfterOneSecond()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(c->connectionState(), PTZUdpConnection::Connected);
    SignalLog log(*c);

    QTest::ignoreMessage(QtInfoMsg, "PTZUdpConnection::onReplyError QAbstractSocket::DatagramTooLargeError");
    QVERIFY(!c->writePacket(QByteArray(70000, '\x81')));
    QCOMPARE(log, QStringList({"disconnected", "error:Request failed:Datagram was too large to send",
                               "readyToWrite"}));
    QCOMPARE(c->connectionState(), PTZUdpConnection::Closed);
    QVERIFY(!c->isOpen());
    QVERIFY(c->writePacket(QByteArray::fromHex("8101040002ff"))); // accepted and dropped

    QTimer *reopen = reopenTimerOf(*c);
    QVERIFY(reopen);
    QVERIFY(reopen->isActive());
    QVERIFY(reopen->isSingleShot());
    QCOMPARE(reopen->interval(), 1000);
    QCOMPARE(reopen->timerType(), Qt::PreciseTimer);
    QMetaObject::invokeMethod(reopen, "timeout"); // one second later

    QCOMPARE(c->connectionState(), PTZUdpConnection::Opened);
    QVERIFY(c->isOpen());
    QCOMPARE(camera.take(greeting.size()), greeting);
    log.clear();
    camera.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(log, QStringList({"packetRead:9041ff", "connected", "readyToWrite"}));
}

void tst_PTZUdpConnection::closeCancelsThePendingReopen()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^PTZUdpConnection::onReplyError"));
    c->writePacket(QByteArray(70000, '\x81'));
    QVERIFY(reopenTimerOf(*c)->isActive());
    c->close();
    QVERIFY(!reopenTimerOf(*c)->isActive());
    QCOMPARE(c->connectionState(), PTZUdpConnection::Closed);
}

void tst_PTZUdpConnection::busyPortIsReportedAndRetried()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto blocker = std::make_unique<QUdpSocket>(); // holds the port without sharing it
    QVERIFY(blocker->bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));

    // A FreeD transport keeps its port: VISCA would take a free one instead.
    PTZUdpConnection c;
    c.setKeepLocalPort(true);
    SignalLog log(c);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^PTZUdpConnection: cannot bind UDP port"));
    QTest::ignoreMessage(QtInfoMsg, "PTZUdpConnection::onReplyError QAbstractSocket::AddressInUseError");
    c.setAddress(endpoint(camera));
    QCOMPARE(log.value(0), QString("error:Request failed:The bound address is already in use"));
    QCOMPARE(c.connectionState(), PTZUdpConnection::Closed);
    QVERIFY(reopenTimerOf(c)->isActive());

    blocker.reset();
    QMetaObject::invokeMethod(reopenTimerOf(c), "timeout");
    QCOMPARE(c.connectionState(), PTZUdpConnection::Opened);
    QCOMPARE(camera.take(greeting.size()), greeting);
}

void tst_PTZUdpConnection::threeCamerasShareOnePortAtOnce()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port),
        p4(QStringLiteral("127.0.0.4"), port);
    QVERIFY(p2.isBound() && p3.isBound() && p4.isBound());
    auto c2 = transportFor(p2), c3 = transportFor(p3), c4 = transportFor(p4);

    QByteArrayList got2, got3, got4;
    connect(c2.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got2.append(p); });
    connect(c3.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got3.append(p); });
    connect(c4.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got4.append(p); });

    // Three forms at once: header-framed VISCA, plain VISCA, FreeD.
    p2.send(QByteArray::fromHex("01110003000000009041ff"));
    p3.send(QByteArray::fromHex("9042ff"));
    p4.send(freedMessage());
    p2.send(QByteArray::fromHex("01110003000000009051ff"));
    p3.send(QByteArray::fromHex("9052ff"));
    QTRY_COMPARE(got2, QByteArrayList({QByteArray::fromHex("9041ff"), QByteArray::fromHex("9051ff")}));
    QTRY_COMPARE(got3, QByteArrayList({QByteArray::fromHex("9042ff"), QByteArray::fromHex("9052ff")}));
    QTRY_COMPARE(got4, QByteArrayList { freedMessage() });
    QVERIFY(c2->isExtended());
    QVERIFY(!c3->isExtended());
    QVERIFY(c4->isExtended()); // D1 messages settle nothing
    // Each lists its own camera only: the others are taken.
    QCOMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.2"}));
    QCOMPARE(c3->getSenderAddresses(), QStringList({"127.0.0.3"}));
    QCOMPARE(c4->getSenderAddresses(), QStringList({"127.0.0.4"}));
    for (auto *c : { c2.get(), c3.get(), c4.get() })
        QCOMPARE(c->connectionState(), PTZUdpConnection::Connected);

    // Sequence numbers are each transport's own.
    c2->writePacket(QByteArray::fromHex("8101040002ff"));
    c3->writePacket(QByteArray::fromHex("8101040003ff"));
    c2->writePacket(QByteArray::fromHex("8101040003ff"));
    c4->writePacket(QByteArray::fromHex("8101040002ff"));
    QCOMPARE(p2.take(2), QByteArrayList({QByteArray::fromHex("01000006000000018101040002ff"),
                                         QByteArray::fromHex("01000006000000028101040003ff")}));
    QCOMPARE(p3.takeOne().toHex(), QByteArray("8101040003ff"));
    QCOMPARE(p4.takeOne().toHex(), QByteArray("01000006000000018101040002ff"));
}

// A sender that one transport on the port selected is its camera: the others
// drop it from their candidates and are not offered it again, and get it back
// once that transport is gone.
void tst_PTZUdpConnection::senderSelectedByAnotherTransportIsNoCandidate()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port);
    auto c2 = transportFor(p2);
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.3"}));

    auto c3 = transportFor(p3);
    QCOMPARE(c2->getSenderAddresses(), QStringList());
    QCOMPARE(c3->getSenderAddresses(), QStringList());
    QSignalSpy packets3(c3.get(), &PTZCameraConnection::packetRead);
    QSignalSpy listChanged2(c2.get(), &PTZUdpConnection::senderAddressesChanged);
    p3.send(QByteArray::fromHex("9042ff"));
    // Loopback keeps the order: once c2 sees its own camera, p3's answer was handled.
    p2.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.2"}));
    QCOMPARE(packets3.count(), 1);
    QCOMPARE(c3->getSenderAddresses(), QStringList({"127.0.0.3"}));
    QCOMPARE(listChanged2.count(), 1);

    // An address change empties one list; a taken sender stays out of it.
    c2->setAddress(endpoint(p3));
    QCOMPARE(c2->getSenderAddresses(), QStringList());
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(packets3.count(), 2);
    p2.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.2"}));

    c3.reset();
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(c2->getSenderAddresses().size(), 2);
}

// A camera switched on after the transport opened, or one that lost the
// greeting, is still reached: the greeting goes out again each second until
// an answer comes, and not after it.
void tst_PTZUdpConnection::greetingIsRepeatedUntilTheCameraAnswers()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    // Made for the greeting, deleted once the camera answered.
    QPointer<QTimer> timer = greetingTimerOf(*c);
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), PTZUdpConnection::GreetingIntervalMs);
    QCOMPARE(camera.take(greeting.size(), 3 * PTZUdpConnection::GreetingIntervalMs), greeting);

    // Each greeting starts the count again: the first message is number 1.
    c->writePacket(QByteArray::fromHex("8101040002ff"));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000006000000018101040002ff"));
    QMetaObject::invokeMethod(timer, "timeout");
    QCOMPARE(camera.take(greeting.size()), greeting);
    c->writePacket(QByteArray::fromHex("8101040003ff"));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000006000000018101040003ff"));

    camera.send(QByteArray::fromHex("01110003000000019041ff"));
    QTRY_COMPARE(c->connectionState(), PTZUdpConnection::Connected);
    QVERIFY(!timer || !timer->isActive());
    QTRY_VERIFY(!timer);
    c->close();
    QVERIFY(!greetingTimerOf(*c));
}

// A FreeD camera sends positions whether or not it got the greeting: its D1
// messages connect the transport, but tell nothing of the VISCA form. The
// greeting stopped at the first one, and a camera that takes plain VISCA
// only, whose answer to the greeting was lost, was spoken to in the header
// form for good.
void tst_PTZUdpConnection::greetingGoesOnAfterAFreeDMessageUntilVisca()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    auto c = transportFor(camera);
    camera.send(freedMessage());
    QTRY_COMPARE(c->connectionState(), PTZUdpConnection::Connected);
    QPointer<QTimer> timer = greetingTimerOf(*c);
    QVERIFY(timer && timer->isActive());
    QMetaObject::invokeMethod(timer, "timeout");
    QCOMPARE(camera.take(greeting.size()), greeting);
    QCOMPARE(c->connectionState(), PTZUdpConnection::Connected);
    // The greeting's RESET starts the count again.
    c->writePacket(QByteArray::fromHex("8101040002ff"));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("01000006000000018101040002ff"));

    camera.send(QByteArray::fromHex("905000010513010002ff")); // plain, to the version inquiry
    QTRY_VERIFY(!c->isExtended());
    QTRY_VERIFY(!timer);
    QVERIFY(c->writePacket(QByteArray::fromHex("8101040003ff")));
    QCOMPARE(camera.takeOne().toHex(), QByteArray("8101040003ff"));
}

// Setting up a transport sends nothing: only open() (or an address given,
// which opens) greets, so an owner that sets it up first greets once, where
// the application said.
void tst_PTZUdpConnection::nothingIsSentBeforeOpen()
{
    Peer camera(QStringLiteral("127.0.0.2"), port);
    PTZUdpConnection c;
    c.setSenderAddress(camera.address);
    c.setPlainDatagramMode(true);
    c.setPlainDatagramMode(false);
    QVERIFY(!c.isOpen());
    QVERIFY(!greetingTimerOf(c) || !greetingTimerOf(c)->isActive());
    c.setAddress(endpoint(camera));
    QCOMPARE(camera.take(greeting.size()), greeting);
    QVERIFY(camera.take(1, 50).isEmpty());
}

// With a thousand cameras on one port all answering within one pass of the
// event loop, the kernel's default buffer (about 200 KiB) drops answers.
void tst_PTZUdpConnection::sharedSocketAsksForAReceiveBufferForEveryCamera()
{
    QVERIFY(UdpPortShare::ReceiveBufferSize >= 4 * 1024 * 1024);
    QFile limitFile(QStringLiteral("/proc/sys/net/core/rmem_max"));
    QVERIFY(limitFile.open(QIODevice::ReadOnly));
    const qint64 limit = limitFile.readAll().trimmed().toLongLong();
    QVERIFY(limit > 0);

    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl.debug=true"));
    ShareMember member;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    QString errorText;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(
        QStringLiteral("^UDP port %1: receive buffer of 4194304 bytes asked, \\d+ granted$").arg(port)));
    if (2 * limit < UdpPortShare::ReceiveBufferSize)
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(
            "^UDP port %1: the system granted a receive buffer of \\d+ bytes of the 4194304 asked").arg(port)));
    UdpPortShare *share = UdpPortShare::join(port, false, &member, &error, &errorText);
    QLoggingCategory::setFilterRules(QString());
    QVERIFY2(share, qPrintable(errorText));
    // Linux grants twice the size asked, up to twice its limit.
    QCOMPARE(qint64(share->receiveBufferGranted()),
             2 * qMin<qint64>(limit, UdpPortShare::ReceiveBufferSize));
    share->leave(&member);
}

void tst_PTZUdpConnection::writeErrorOfOneCameraLeavesTheOthersOpen()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port);
    auto c2 = transportFor(p2), c3 = transportFor(p3);
    QSignalSpy errors3(c3.get(), &PTZCameraConnection::error);
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^PTZUdpConnection::onReplyError"));
    c2->writePacket(QByteArray(70000, '\x81'));
    QCOMPARE(c2->connectionState(), PTZUdpConnection::Closed);
    QCOMPARE(errors3.count(), 0);
    QCOMPARE(c3->connectionState(), PTZUdpConnection::Opened);

    QSignalSpy packets3(c3.get(), &PTZCameraConnection::packetRead);
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(packets3.count(), 1);
}

void tst_PTZUdpConnection::sharedSocketLivesWhileATransportUsesThePort()
{
    // An unshared bind on another loopback address conflicts only with a
    // socket bound to the port on every address: the transports' socket.
    const auto portIsHeld = [this] {
        QUdpSocket probe;
        return !probe.bind(QHostAddress("127.0.0.5"), port, QAbstractSocket::DontShareAddress);
    };
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port);
    auto c2 = transportFor(p2), c3 = transportFor(p3);
    QVERIFY(portIsHeld());
    c2.reset();
    QVERIFY(portIsHeld());
    QSignalSpy packets3(c3.get(), &PTZCameraConnection::packetRead);
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_COMPARE(packets3.count(), 1);
    c3->close();
    QVERIFY(!portIsHeld());
    c3->open();
    QVERIFY(portIsHeld());
    c3.reset();
    QVERIFY(!portIsHeld());
}

void tst_PTZUdpConnection::transportDeletedFromItsPacketHandlerIsSafe()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port);
    QPointer<PTZUdpConnection> c2 = transportFor(p2).release();
    QPointer<PTZUdpConnection> c3 = transportFor(p3).release();
    // Both answer in one burst; each handler deletes every transport on the port.
    const auto deleteAll = [&] {
        delete c2.data();
        delete c3.data();
    };
    connect(c2.data(), &PTZCameraConnection::packetRead, deleteAll);
    connect(c3.data(), &PTZCameraConnection::packetRead, deleteAll);
    p2.send(QByteArray::fromHex("9041ff"));
    p3.send(QByteArray::fromHex("9042ff"));
    QTRY_VERIFY(!c2 && !c3);

    // The port works again for a new transport.
    auto c = transportFor(p2);
    QSignalSpy packets(c.get(), &PTZCameraConnection::packetRead);
    p2.send(QByteArray::fromHex("9041ff"));
    QTRY_COMPARE(packets.count(), 1);
}

namespace {

// Plain VISCA answers that tell their place in a burst: z0 50 nn FF.
QByteArray numberedAnswer(int n)
{
    QByteArray answer = QByteArray::fromHex("905000ff");
    answer[2] = char(n & 0x7F);
    return answer;
}

QByteArrayList numberedAnswers(int first, int count)
{
    QByteArrayList answers;
    for (int n = first; n < first + count; ++n)
        answers.append(numberedAnswer(n));
    return answers;
}

// Three cameras answer `count` datagrams each, interleaved, before the
// transports read any: the shared socket has far more pending than one read
// of several datagrams at once takes.
void sendInterleavedBurst(Peer &a, Peer &b, Peer &c, int first, int count)
{
    for (int n = first; n < first + count; ++n) {
        a.send(numberedAnswer(n));
        b.send(numberedAnswer(n));
        c.send(numberedAnswer(n));
    }
}

} // namespace

// Datagrams are read from the shared socket several at a time: each transport
// still gets its camera's datagrams, all of them and in the order they were
// sent, and the socket goes on signalling after such a read.
void tst_PTZUdpConnection::burstOfManyDatagramsReachesEachTransportInOrder()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port),
        p4(QStringLiteral("127.0.0.4"), port);
    auto c2 = transportFor(p2), c3 = transportFor(p3), c4 = transportFor(p4);
    QByteArrayList got2, got3, got4;
    connect(c2.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got2.append(p); });
    connect(c3.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got3.append(p); });
    connect(c4.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got4.append(p); });

    for (int burst = 0; burst < 2; ++burst) {
        sendInterleavedBurst(p2, p3, p4, burst * 50, 50);
        const QByteArrayList expected = numberedAnswers(0, (burst + 1) * 50);
        QTRY_COMPARE(got2, expected);
        QTRY_COMPARE(got3, expected);
        QTRY_COMPARE(got4, expected);
    }
    QCOMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.2"}));
}

// A transport deleted from its packet handler in the middle of a burst that
// was read at once gets nothing more; the others get the rest of theirs.
void tst_PTZUdpConnection::transportLeavingInTheMiddleOfABurstGetsNoMore()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port),
        p4(QStringLiteral("127.0.0.4"), port);
    auto c2 = transportFor(p2), c4 = transportFor(p4);
    QPointer<PTZUdpConnection> c3 = transportFor(p3).release();
    QByteArrayList got2, got3, got4;
    connect(c2.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got2.append(p); });
    connect(c4.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got4.append(p); });
    connect(c3.data(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) {
        got3.append(p);
        if (got3.size() == 5)
            delete c3.data();
    });

    sendInterleavedBurst(p2, p3, p4, 0, 60);
    QTRY_COMPARE(got2, numberedAnswers(0, 60));
    QTRY_COMPARE(got4, numberedAnswers(0, 60));
    QVERIFY(!c3);
    QCOMPARE(got3, numberedAnswers(0, 5));
    // Its camera is a candidate for the others again.
    p3.send(numberedAnswer(1));
    QTRY_COMPARE(c2->getSenderAddresses(), QStringList({"127.0.0.2", "127.0.0.3"}));
}

// A handler that reads the socket again (as a transport's onReplyReady()
// does) while a datagram of a burst is being handed out: the datagrams read
// before it still come first, every datagram comes once.
void tst_PTZUdpConnection::nestedReadInTheMiddleOfABurstKeepsTheOrder()
{
    Peer p2(QStringLiteral("127.0.0.2"), port), p3(QStringLiteral("127.0.0.3"), port),
        p4(QStringLiteral("127.0.0.4"), port);
    auto c2 = transportFor(p2), c3 = transportFor(p3), c4 = transportFor(p4);
    QByteArrayList got2, got3, got4;
    connect(c2.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) {
        got2.append(p);
        if (got2.size() % 7 == 3)
            QMetaObject::invokeMethod(c2.get(), "onReplyReady", Qt::DirectConnection);
    });
    connect(c3.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got3.append(p); });
    connect(c4.get(), &PTZCameraConnection::packetRead, [&](const QByteArray &p) { got4.append(p); });

    sendInterleavedBurst(p2, p3, p4, 0, 80);
    const QByteArrayList expected = numberedAnswers(0, 80);
    QTRY_COMPARE(got2, expected);
    QTRY_COMPARE(got3, expected);
    QTRY_COMPARE(got4, expected);
}

QTEST_GUILESS_MAIN(tst_PTZUdpConnection)
#include "tst_ptzudpconnection.moc"
