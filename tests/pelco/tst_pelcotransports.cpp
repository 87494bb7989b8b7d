// A PTZCamera with protocol PelcoD on real transports: a pseudo-terminal as
// the serial line and a UDP peer on its own loopback address. The peer plays
// the camera and checks every byte that arrives.
#include "camera/ptzcamera.h"
#include "connection/ptzserialportconnection.h"
#include "connection/ptzudpconnection.h"
#include "pelco/pelcocameracontroller.h"
#include "ptypair.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray joined(const QStringList &hexFrames)
{
    return QByteArray::fromHex(hexFrames.join(QString()).toLatin1());
}

// The frames of a byte stream, as hex words, for readable failures.
QStringList framesOf(const QByteArray &bytes)
{
    QStringList list;
    for (int i = 0; i < bytes.size(); i += 7)
        list.append(QString::fromLatin1(bytes.mid(i, 7).toHex()));
    return list;
}

// What a Pelco-D receiver makes of the bytes: a frame is FF and six bytes
// whose last is the sum of the five before it, modulo 256. Bytes that do not
// frame are reported as such, so that a test sees them.
QStringList decoded(const QByteArray &bytes)
{
    QStringList list;
    for (int i = 0; i < bytes.size(); i += 7) {
        const QByteArray frame = bytes.mid(i, 7);
        int sum = 0;
        for (int k = 1; k < 6 && k < frame.size(); ++k)
            sum += quint8(frame.at(k));
        const bool valid = frame.size() == 7 && quint8(frame.at(0)) == 0xFF
            && quint8(frame.at(6)) == quint8(sum);
        list.append(valid ? QString::fromLatin1(frame.toHex())
                          : QStringLiteral("not a frame: ") + QString::fromLatin1(frame.toHex()));
    }
    return list;
}

QStringList repeated(const QString &frame, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(frame);
    return list;
}

const QString still = QStringLiteral("ff010000000001"); // also the stop frame of camera 1
const QStringList queries{"ff010051000052", "ff010053000054", "ff010055000056"};

// The camera side of a UDP link: bound to its own loopback address on a port
// of its own, answering to the transport's shared socket on 127.0.0.1.
class UdpPeer
{
public:
    UdpPeer()
    {
        bound = socket.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0,
                            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    }
    bool isBound() const { return bound; }
    quint16 port() const { return socket.localPort(); }
    QString endpoint() const { return QStringLiteral("127.0.0.2:%1").arg(port()); }

    // Waits up to timeoutMs for `count` datagrams in all and takes them.
    QByteArrayList take(int count, int timeoutMs = 1000)
    {
        (void)QTest::qWaitFor([&] { drain(); return received.size() >= count; }, timeoutMs);
        drain();
        QByteArrayList out;
        out.swap(received);
        return out;
    }
    // Everything that arrived before a marker sent to the peer itself now:
    // datagrams on loopback keep their order, so what was sent before this
    // call is in, without waiting for something that should not come.
    QByteArrayList takeAll()
    {
        const QByteArray marker("end of the datagrams so far");
        socket.writeDatagram(marker, QHostAddress(QStringLiteral("127.0.0.2")), port());
        (void)QTest::qWaitFor([&] { drain(); return received.contains(marker); }, 1000);
        const int end = received.indexOf(marker);
        if (end < 0)
            return {QByteArray("marker lost")};
        const QByteArrayList out = received.mid(0, end);
        received = received.mid(end + 1);
        return out;
    }
    void send(const QByteArray &datagram)
    {
        socket.writeDatagram(datagram, QHostAddress::LocalHost, port());
    }

private:
    void drain()
    {
        while (socket.hasPendingDatagrams())
            received.append(socket.receiveDatagram().data());
    }

    QUdpSocket socket;
    bool bound = false;
    QByteArrayList received;
};

QStringList asHex(const QByteArrayList &datagrams)
{
    QStringList list;
    for (const QByteArray &datagram : datagrams)
        list.append(QString::fromLatin1(datagram.toHex()));
    return list;
}

} // namespace

class tst_PelcoTransports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serialLineCarriesExactFrames();
    void serialAnswersAreReported();
    void udpPeerGetsBareFramesOnly();
    void udpAnswersAreReported();
    void udpTransportLeftForViscaLeavesPlainMode();
    void udpCameraDestroyedWhileMovingSendsStopOnly();
};

void tst_PelcoTransports::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl*.debug=false\n"
                                                    "PTZCameraControl*.info=false"));
}

void tst_PelcoTransports::serialLineCarriesExactFrames()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZCamera camera;
    camera.setProtocol(PTZCamera::PelcoD);
    camera.setCameraID(1);
    camera.componentComplete();
    QVERIFY(qobject_cast<PelcoCameraController *>(camera.controller()));
    camera.setEnabled(true);
    auto *serial = qobject_cast<PTZSerialPortConnection *>(camera.getConnection());
    QVERIFY(serial);
    serial->setPortName(pty.slavePath());
    QVERIFY(serial->isOpen());

    // The port opened after the camera made it: the state and the queries in
    // one pass; then the handbrake's 11 stop frames (nothing moves) and the
    // queries once more.
    const QStringList opening = QStringList{still, "ff01002b00022e", "ff01002d00012f", still}
        + queries + repeated(still, 11) + queries;
    QByteArray bytes = pty.read(opening.size() * 7, 3000);
    QCOMPARE(decoded(bytes), framesOf(joined(opening)));

    // Pan, tilt and zoom as the joystick moves, one frame each.
    const struct { double pan, tilt, zoom; const char *frame; } steps[] = {
        {0.5, 0, 0, "ff0100021f0022"},   // pan right at 31
        {0.5, -1, 0, "ff0100121f3f71"},  // and tilt down at 63
        {0.5, -1, 1, "ff0100321f3f91"},  // and zoom in
        {-1, -1, 1, "ff0100343f3fb3"},   // pan left at 63
        {0, -1, 1, "ff010030003f70"},
        {0, 0, 1, "ff010020000021"},
    };
    for (const auto &step : steps) {
        camera.setPanVelocity(step.pan);
        camera.setTiltVelocity(step.tilt);
        camera.setZoomVelocity(step.zoom);
        QCOMPARE(decoded(pty.read(7)), framesOf(hex(step.frame)));
    }

    // Stop: the motion frame without motion, then 11 stop frames, then queries.
    camera.setZoomVelocity(0);
    const QStringList stopping = QStringList{still} + repeated(still, 11) + queries;
    bytes = pty.read(stopping.size() * 7, 3000);
    QCOMPARE(decoded(bytes), framesOf(joined(stopping)));

    camera.loadPreset(5);
    QCOMPARE(framesOf(pty.read(7)), framesOf(hex("ff01000700050d")));
    camera.savePreset(2);
    QCOMPARE(framesOf(pty.read(7)), framesOf(hex("ff010003000206")));
    camera.clearPreset(2);
    QCOMPARE(framesOf(pty.read(7)), framesOf(hex("ff010005000208")));

    // In quick succession, while the first is still leaving the port: every
    // preset request goes out once, in the order asked; the auto-focus frame
    // follows them, as it follows the presets in every pass.
    QTRY_VERIFY(serial->isReadyToWrite());
    camera.clearPreset(5);
    camera.savePreset(5);
    camera.loadPreset(1);
    camera.setAutoFocus(true);
    camera.savePreset(6);
    const QStringList burst{"ff01000500050b", "ff010003000509", "ff010007000109", "ff01000300060a",
                            "ff01002b00012d"};
    QCOMPARE(decoded(pty.read(burst.size() * 7, 2000)), burst);
    // Absolute positions have no Pelco-D frame: nothing is handed to the port.
    QTRY_VERIFY(serial->isReadyToWrite());
    camera.setPanPosition(90);
    QVERIFY(serial->isReadyToWrite());
    QVERIFY(pty.readAvailable().isEmpty());
}

void tst_PelcoTransports::serialAnswersAreReported()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZCamera camera;
    camera.setProtocol(PTZCamera::PelcoD);
    camera.setCameraID(1);
    camera.setEnabled(true);
    auto *serial = qobject_cast<PTZSerialPortConnection *>(camera.getConnection());
    QVERIFY(serial);
    serial->setPortName(pty.slavePath());
    QVERIFY(!pty.read(7).isEmpty());

    // Noise, an answer split over two writes, another camera's answer, a tilt answer.
    QVERIFY(pty.write(hex("0011ff22ff0100")));
    QVERIFY(pty.write(hex("591234a0" "ff02005900015c" "ff01005b00106c")));
    QTRY_COMPARE(camera.getPanPosition(), double(0x1234));
    QTRY_COMPARE(camera.getTiltPosition(), 16.0);
    QCOMPARE(camera.getZoomRatio(), 0.0);
    QVERIFY(serial->bufferedBytes() < 7);
}

void tst_PelcoTransports::udpPeerGetsBareFramesOnly()
{
    UdpPeer peer;
    QVERIFY(peer.isBound());
    PTZCamera camera;
    camera.setProtocol(PTZCamera::PelcoD);
    camera.setConnectionType(PTZCamera::Network);
    camera.setCameraID(1);
    camera.setEnabled(true);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
    QVERIFY(udp);
    QVERIFY(udp->plainDatagramMode());
    udp->setSenderAddress(QStringLiteral("127.0.0.2"));
    udp->setAddress(peer.endpoint());

    // Aimed at the camera: its state (auto iris on included), the handbrake's
    // stop frames (the one the transport refused while it held the default
    // address goes again), and the queries twice, for the new address and
    // after the handbrake; each set a second after the one before, so the
    // first may come between two stop frames. Nothing went to the default
    // address. One frame a datagram, no VISCA greeting or header.
    const QStringList opening = QStringList{still, "ff01002b00022e", "ff01002d00012f"}
        + repeated(still, 12);
    const QStringList received = asHex(peer.take(opening.size() + 6, 4000));
    QStringList motion;
    QStringList queried;
    for (const QString &datagram : received)
        (queries.contains(datagram) ? queried : motion).append(datagram);
    QCOMPARE(motion.join(' '), opening.join(' '));
    QCOMPARE(queried, queries + queries);

    camera.setPanVelocity(0.5);
    QCOMPARE(asHex(peer.take(1)), QStringList{"ff0100021f0022"});
    camera.setTiltVelocity(1);
    QCOMPARE(asHex(peer.take(1)), QStringList{"ff01000a1f3f69"});
    camera.setZoomVelocity(-1);
    QCOMPARE(asHex(peer.take(1)), QStringList{"ff01004a1f3fa9"});
    camera.setPanVelocity(0);
    camera.setTiltVelocity(0);
    camera.setZoomVelocity(0);
    const QStringList stopping = QStringList{"ff010048003f88", "ff010040000041", still}
        + repeated(still, 11) + queries;
    QCOMPARE(asHex(peer.take(stopping.size(), 3000)), stopping);

    camera.loadPreset(5);
    QCOMPARE(asHex(peer.takeAll()), QStringList{"ff01000700050d"});
}

void tst_PelcoTransports::udpAnswersAreReported()
{
    UdpPeer peer;
    QVERIFY(peer.isBound());
    PTZCamera camera;
    camera.setProtocol(PTZCamera::PelcoD);
    camera.setConnectionType(PTZCamera::Network);
    camera.setCameraID(1);
    camera.setEnabled(true);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
    QVERIFY(udp);
    udp->setSenderAddress(QStringLiteral("127.0.0.2"));
    udp->setAddress(peer.endpoint());
    QVERIFY(!peer.take(1).isEmpty());

    peer.send(hex("ff01005dffff5c"));
    peer.send(hex("ff01005b00106c00")); // a bridge may pad
    QTRY_COMPARE(camera.getZoomRatio(), 65535.0);
    QTRY_COMPARE(camera.getTiltPosition(), 16.0);
    peer.send(hex("ff01005d00015f"));
    QTRY_COMPARE(camera.getZoomRatio(), 1.0);
}

void tst_PelcoTransports::udpTransportLeftForViscaLeavesPlainMode()
{
    PTZCamera camera;
    camera.setProtocol(PTZCamera::PelcoD);
    camera.setConnectionType(PTZCamera::Network);
    camera.setEnabled(true);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
    QVERIFY(udp);
    QVERIFY(udp->plainDatagramMode());
    camera.setProtocol(PTZCamera::VISCA); // same transport, another controller
    QCOMPARE(camera.getConnection(), udp);
    QVERIFY(!udp->plainDatagramMode());
}

void tst_PelcoTransports::udpCameraDestroyedWhileMovingSendsStopOnly()
{
    UdpPeer peer;
    QVERIFY(peer.isBound());
    auto camera = std::make_unique<PTZCamera>();
    camera->setProtocol(PTZCamera::PelcoD);
    camera->setConnectionType(PTZCamera::Network);
    camera->setCameraID(1);
    camera->setPanVelocity(0.5);
    camera->setEnabled(true);
    auto *udp = qobject_cast<PTZUdpConnection *>(camera->getConnection());
    QVERIFY(udp);
    udp->setSenderAddress(QStringLiteral("127.0.0.2"));
    udp->setAddress(peer.endpoint());
    QVERIFY(peer.takeAll().contains(hex("ff0100021f0022")));

    camera.reset();
    QCOMPARE(asHex(peer.takeAll()), QStringList{still});
}

QTEST_GUILESS_MAIN(tst_PelcoTransports)
#include "tst_pelcotransports.moc"
