/*
 * Checks the FreeD D1 message that freedSimD1() builds, and the stream of such messages that
 * FreeDSim sends from a camera's state. The message test compares the fields byte by byte with a
 * table of expected values. The two streaming tests use real UDP sockets on loopback: in one the
 * source learns its target from a datagram that arrives on the shared link, in the other the
 * target is added by hand.
 */
#include "freedsim.h"
#include "simcamera.h"
#include "viscasim.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

// The virtual camera's FreeD D1 source.
class tst_SimFreeD : public QObject
{
    Q_OBJECT

    static int checksumOf(const QByteArray &message)
    {
        // The sum includes the message's own checksum byte, which is chosen so that the total
        // comes to 0x40 modulo 256.
        int sum = 0;
        for (char byte : message)
            sum += quint8(byte);
        return sum & 0xFF; // 0x40 for a correct message
    }

private slots:
    void message_data()
    {
        QTest::addColumn<double>("pan");
        QTest::addColumn<double>("tilt");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("focus");
        QTest::addColumn<QByteArray>("panBytes");
        QTest::addColumn<QByteArray>("tiltBytes");
        QTest::addColumn<QByteArray>("zoomBytes");
        QTest::addColumn<QByteArray>("focusBytes");
        auto row = [](const char *name, double pan, double tilt, int zoom, int focus, const char *p, const char *t,
                      const char *z, const char *f) {
            QTest::newRow(name) << pan << tilt << zoom << focus << QByteArray::fromHex(p) << QByteArray::fromHex(t)
                                << QByteArray::fromHex(z) << QByteArray::fromHex(f);
        };
        row("rest", 0, 0, 0, 0, "000000", "000000", "000000", "000000");
        // Angles are sent as degrees times 32768, in 24-bit two's complement with the high byte
        // first: 1 degree is 0x008000 and -1 degree is 0xff8000. Zoom and focus go out as plain
        // numbers, so 1000 is 0x0003e8.
        row("one degree", 1, -1, 4096, 1000, "008000", "ff8000", "001000", "0003e8");
        row("smallest step below zero", -1.0 / 32768, 0, 0, 0, "ffffff", "000000", "000000", "000000");
        // -179.5 times 32768 is -5881856; adding 2^24 gives 10895360, which is 0xa64000.
        row("far left", -179.5, 0, 0, 0, "a64000", "000000", "000000", "000000");
        // 270 degrees is the same direction as -90, and -90 times 32768 is 0xd30000 in 24 bits.
        row("beyond half a turn wraps", 270, 0, 65535, 0, "d30000", "000000", "00ffff", "000000");
        // Zoom and focus are unsigned 24-bit encoder values.
        row("zoom beyond 24 bits saturates", 0, 0, 1 << 25, 0, "000000", "000000", "ffffff", "000000");
        row("zoom and focus past 2^23 stay unsigned", 0, 0, 0x800000, 0xffffff, "000000", "000000", "800000",
            "ffffff");
        row("negative zoom saturates at 0", 0, 0, -5, 0, "000000", "000000", "000000", "000000");
    }
    void message()
    {
        QFETCH(double, pan);
        QFETCH(double, tilt);
        QFETCH(int, zoom);
        QFETCH(int, focus);
        QFETCH(QByteArray, panBytes);
        QFETCH(QByteArray, tiltBytes);
        QFETCH(QByteArray, zoomBytes);
        QFETCH(QByteArray, focusBytes);
        const QByteArray message = freedSimD1(3, pan, tilt, zoom, focus);
        QCOMPARE(message.size(), 29);
        QCOMPARE(quint8(message[0]), quint8(0xD1));
        QCOMPARE(quint8(message[1]), quint8(3));
        QCOMPARE(message.mid(2, 3), panBytes);
        QCOMPARE(message.mid(5, 3), tiltBytes);
        // Roll and the three position coordinates, 3 bytes each, which stay zero because the
        // function takes no values for them.
        QCOMPARE(message.mid(8, 12), QByteArray(12, '\0'));
        QCOMPARE(message.mid(20, 3), zoomBytes);
        QCOMPARE(message.mid(23, 3), focusBytes);
        QCOMPARE(checksumOf(message), 0x40);
    }

    void positionsStreamToWhoeverTalksToThePort()
    {
        SimCamera camera;
        // At 32768 steps per degree, 45 degrees is 0x168000, the pan value looked for below.
        camera.setPosition(SimCamera::Pan, 4500); // 45 degrees
        SimUdpLink link;
        // Port 0 lets the system pick a free port, which link.port() then tells the controller.
        QVERIFY(link.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        ViscaSim visca(&camera);
        visca.addLink(&link);
        FreeDSim freed(&camera);
        // The source shares the link with the VISCA side, so both the answers and the stream reach
        // the controller's one socket.
        freed.setSourceLink(&link);
        freed.start();

        QUdpSocket controller;
        QVERIFY(controller.bind(QHostAddress::LocalHost, 0));
        // A VISCA version inquiry. No target was added by hand, so this datagram is also what
        // makes the stream come to the controller.
        controller.writeDatagram(QByteArray::fromHex("81090002ff"), QHostAddress(QStringLiteral("127.0.0.2")), link.port());

        int messages = 0;
        int wrong = 0;
        bool versionAnswered = false;
        // The macro runs this lambda again until it returns true, so the counters live outside it
        // and add up over the tries.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            while (controller.hasPendingDatagrams()) {
                const QByteArray data = controller.receiveDatagram().data();
                // The length tells the two kinds apart: a D1 message has 29 bytes, the version
                // answer 10.
                if (data.size() == 29) {
                    const bool right = data.mid(2, 3) == QByteArray::fromHex("168000") && checksumOf(data) == 0x40;
                    wrong += right ? 0 : 1;
                    ++messages;
                } else if (data == QByteArray::fromHex("905000010513010002ff")) {
                    versionAnswered = true;
                }
            }
            return messages >= 5 && versionAnswered;
        }()), 3000);
        QCOMPARE(wrong, 0);
        QCOMPARE(freed.targets().size(), 1);
    }

    void offlineSourceIsQuiet()
    {
        SimCamera camera;
        SimUdpLink link;
        QVERIFY(link.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        QUdpSocket controller;
        QVERIFY(controller.bind(QHostAddress::LocalHost, 0));
        FreeDSim freed(&camera);
        freed.setSourceLink(&link);
        SimPeer target;
        target.address = QHostAddress::LocalHost;
        target.port = controller.localPort();
        // The controller never sends anything in this test, so the source can't learn its address
        // and has to be told.
        freed.addTarget(target);
        // Set before start(), so that not even a first message can slip out.
        freed.setOffline(true);
        freed.setRate(100);
        freed.start();
        QTest::qWait(100);
        QVERIFY(!controller.hasPendingDatagrams());
        freed.setOffline(false);
        // The stream begins without another start() or addTarget(), which shows that only the
        // offline state kept it quiet before.
        QTRY_VERIFY_WITH_TIMEOUT(controller.hasPendingDatagrams(), 2000);
    }
};

QTEST_GUILESS_MAIN(tst_SimFreeD)
#include "tst_simfreed.moc"
