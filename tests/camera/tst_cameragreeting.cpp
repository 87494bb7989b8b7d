// Where a camera's UDP transport sends its first datagrams, with the real
// factory and real sockets: a peer holds the default address 127.0.0.1 on
// the default port 52381 and counts what reaches it, another peer stands for
// the camera the application names.
#include "camera/ptzcamera.h"
#include "connection/ptzudpconnection.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(PTZCamera::Protocol)

namespace {

constexpr auto shared = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
constexpr int GreetingDatagrams = 5;

// A socket bound to one loopback address and port, counting what arrives.
class CountingPeer
{
public:
    CountingPeer(const QString &address, quint16 port)
        : address(address)
    {
        bound = socket.bind(QHostAddress(address), port, shared);
    }

    int count()
    {
        while (socket.hasPendingDatagrams()) {
            socket.receiveDatagram();
            ++received;
        }
        return received;
    }
    bool quietFor(int ms)
    {
        return count() == received && !socket.waitForReadyRead(ms);
    }

    const QString address;
    bool bound = false;

private:
    QUdpSocket socket;
    int received = 0;
};

quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    return probe.localPort();
}

// As QML builds an element: properties between classBegin() and
// componentComplete(), then the handlers of its signals.
std::unique_ptr<PTZCamera> buildCamera(PTZCamera::Protocol protocol, const std::function<void(PTZCamera &)> &onConnectionChanged)
{
    auto camera = std::make_unique<PTZCamera>();
    PTZCamera *raw = camera.get();
    QObject::connect(raw, &PTZCamera::connectionChanged, raw, [raw, onConnectionChanged] {
        if (raw->getConnection() && onConnectionChanged)
            onConnectionChanged(*raw);
    });
    camera->classBegin();
    camera->setProtocol(protocol);
    camera->setConnectionType(PTZCamera::Network);
    camera->setCameraID(1);
    camera->setEnabled(true);
    camera->componentComplete();
    return camera;
}

} // namespace

class tst_CameraGreeting : public QObject
{
    Q_OBJECT

private slots:
    void addressGivenInConnectionChangedIsTheOnlyOneGreeted_data();
    void addressGivenInConnectionChangedIsTheOnlyOneGreeted();
    void defaultAddressIsGreetedOnceFromTheEventLoop_data();
    void defaultAddressIsGreetedOnceFromTheEventLoop();
    void pelcoFramesGoOnlyToTheAddressGiven();
    void pelcoFramesReachTheDefaultAddressFromTheEventLoop();

private:
    void protocols();
};

// VISCA binds a port of its own: with the default port held by the peer it
// takes a free one, and says so once.
void expectPortHeldMessage(PTZCamera::Protocol protocol)
{
    if (protocol == PTZCamera::VISCA)
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^UDP port 52381 is held by another program"));
}

void tst_CameraGreeting::protocols()
{
    QTest::addColumn<PTZCamera::Protocol>("protocol");
    QTest::newRow("VISCA") << PTZCamera::VISCA;
    QTest::newRow("FreeD") << PTZCamera::FreeD;
}

void tst_CameraGreeting::addressGivenInConnectionChangedIsTheOnlyOneGreeted_data()
{
    protocols();
}

// Regression: the transport used to greet 127.0.0.1 as it opened, before the
// handler of connectionChanged() gave it the camera's address.
void tst_CameraGreeting::addressGivenInConnectionChangedIsTheOnlyOneGreeted()
{
    QFETCH(PTZCamera::Protocol, protocol);
    CountingPeer defaultPeer(QStringLiteral("127.0.0.1"), PTZUdpConnection::DefaultPort);
    const quint16 port = freePort();
    CountingPeer camera(QStringLiteral("127.0.0.2"), port);
    QVERIFY(defaultPeer.bound && camera.bound);
    expectPortHeldMessage(protocol);

    auto element = buildCamera(protocol, [&](PTZCamera &c) {
        c.getConnection()->setProperty("senderAddress", camera.address);
        c.getConnection()->setProperty("address", QStringLiteral("%1:%2").arg(camera.address).arg(port));
    });
    QTRY_COMPARE_WITH_TIMEOUT(camera.count(), GreetingDatagrams, 500);
    QCoreApplication::processEvents(); // anything deferred goes now
    QVERIFY(defaultPeer.quietFor(50));
    QCOMPARE(defaultPeer.count(), 0);
    QCOMPARE(camera.count(), GreetingDatagrams);
}

void tst_CameraGreeting::defaultAddressIsGreetedOnceFromTheEventLoop_data()
{
    protocols();
}

// An application that leaves the default address gets the greeting there,
// once, after the element and its handlers are done; the recreated
// transports of the build greet nothing.
void tst_CameraGreeting::defaultAddressIsGreetedOnceFromTheEventLoop()
{
    QFETCH(PTZCamera::Protocol, protocol);
    CountingPeer defaultPeer(QStringLiteral("127.0.0.1"), PTZUdpConnection::DefaultPort);
    QVERIFY(defaultPeer.bound);
    expectPortHeldMessage(protocol);

    auto element = buildCamera(protocol, nullptr);
    QCOMPARE(defaultPeer.count(), 0); // not before control is back in the event loop
    QTRY_COMPARE_WITH_TIMEOUT(defaultPeer.count(), GreetingDatagrams, 500);
    QCoreApplication::processEvents();
    QVERIFY(defaultPeer.quietFor(50)); // the next greeting is a second away
    QCOMPARE(defaultPeer.count(), GreetingDatagrams);
}

// Pelco-D greets nothing but writes its opening frames (stop, auto iris,
// position queries) as soon as it has a line: they went to 127.0.0.1 before
// the handler of connectionChanged() gave the camera's address.
void tst_CameraGreeting::pelcoFramesGoOnlyToTheAddressGiven()
{
    CountingPeer defaultPeer(QStringLiteral("127.0.0.1"), PTZUdpConnection::DefaultPort);
    const quint16 port = freePort();
    CountingPeer camera(QStringLiteral("127.0.0.2"), port);
    QVERIFY(defaultPeer.bound && camera.bound);

    auto element = buildCamera(PTZCamera::PelcoD, [&](PTZCamera &c) {
        c.getConnection()->setProperty("address", QStringLiteral("%1:%2").arg(camera.address).arg(port));
    });
    QTRY_VERIFY_WITH_TIMEOUT(camera.count() > 0, 500);
    QCoreApplication::processEvents();
    QVERIFY(defaultPeer.quietFor(50));
    QCOMPARE(defaultPeer.count(), 0);
}

void tst_CameraGreeting::pelcoFramesReachTheDefaultAddressFromTheEventLoop()
{
    CountingPeer defaultPeer(QStringLiteral("127.0.0.1"), PTZUdpConnection::DefaultPort);
    QVERIFY(defaultPeer.bound);

    auto element = buildCamera(PTZCamera::PelcoD, nullptr);
    QCOMPARE(defaultPeer.count(), 0); // not before control is back in the event loop
    QTRY_VERIFY_WITH_TIMEOUT(defaultPeer.count() > 0, 500);
}

QTEST_GUILESS_MAIN(tst_CameraGreeting)
#include "tst_cameragreeting.moc"
