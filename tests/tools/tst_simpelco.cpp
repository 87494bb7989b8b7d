/*
 * Feeds Pelco-D frames, written as hex, to PelcoSim and checks the answers together with what the
 * SimCamera then does. A frame is FF, address, two command bytes, two data bytes and a checksum.
 * In most tests Rig joins a camera, a test link and the simulator, and send() passes bytes in and
 * hands back what the simulator sent. Framing and checksum are also tested by calling their
 * functions directly, and the last test uses real UDP sockets.
 */
#include "pelcosim.h"
#include "simcamera.h"
#include "simtestlink.h"

#include <QUdpSocket>
#include <QtTest>

// The virtual camera's Pelco-D side against the frame examples of the protocol.
class tst_SimPelco : public QObject
{
    Q_OBJECT

    struct Rig
    {
        // stream chooses between a link that delivers whole datagrams and one that delivers a run
        // of bytes. The simulator is declared last, so it is destroyed before the camera and link
        // it uses.
        explicit Rig(bool stream = false) : link(stream), pelco(&camera)
        {
            camera.setManualTime(true);
            pelco.addLink(&link);
        }
        // Answers without a delay are already there when inject() returns. take() also empties the
        // list, so each call returns the answers to its own bytes.
        QByteArrayList send(const QByteArray &bytes)
        {
            link.inject(bytes);
            return link.take();
        }
        SimCamera camera;
        SimTestLink link;
        PelcoSim pelco;
    };

private slots:
    // The checksum is the sum of the five bytes after FF, modulo 256. For the first row
    // 01+00+04+20+00 gives 25.
    void checksum_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("pan left 0x20") << QByteArray::fromHex("ff010004200025");
        QTest::newRow("stop") << QByteArray::fromHex("ff010000000001");
        QTest::newRow("go to preset 5") << QByteArray::fromHex("ff01000700050d");
        QTest::newRow("pan answer") << QByteArray::fromHex("ff0100591234a0");
        QTest::newRow("pan right half") << QByteArray::fromHex("ff0100021f0022");
    }
    void checksum()
    {
        QFETCH(QByteArray, frame);
        // The function gets a bare pointer without a length, so the frame must be complete. The
        // cast makes a byte such as A0 compare as unsigned.
        QCOMPARE(pelcoSimChecksum(frame.constData()), quint8(frame[6]));
    }

    // Expected are signs, not speeds: 1 is right, up or tele. The directions are bits of the
    // second command byte: 02 right, 04 left, 08 up, 10 down, 20 tele, 40 wide.
    void motion_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("pan");
        QTest::addColumn<int>("tilt");
        QTest::addColumn<int>("zoom");
        QTest::newRow("pan left 0x20") << QByteArray::fromHex("ff010004200025") << -1 << 0 << 0;
        QTest::newRow("pan right 0x1f") << QByteArray::fromHex("ff0100021f0022") << 1 << 0 << 0;
        QTest::newRow("tilt up") << QByteArray::fromHex("ff010008002029") << 0 << 1 << 0;
        QTest::newRow("tilt down") << QByteArray::fromHex("ff010010002031") << 0 << -1 << 0;
        QTest::newRow("zoom tele") << QByteArray::fromHex("ff010020000021") << 0 << 0 << 1;
        QTest::newRow("zoom wide") << QByteArray::fromHex("ff010040000041") << 0 << 0 << -1;
        // 06 sets the bits of both directions, which contradict each other, so pan stays still.
        QTest::newRow("left and right together") << QByteArray::fromHex("ff010006200027") << 0 << 0 << 0;
        // 12 is 02 and 10 together: both axes move on one frame.
        QTest::newRow("pan right and tilt down") << QByteArray::fromHex("ff0100123f3f91") << 1 << -1 << 0;
        QTest::newRow("wrong checksum") << QByteArray::fromHex("ff010004200026") << 0 << 0 << 0;
        // The checksum is right for address 02, so the address alone is the reason to ignore the
        // frame.
        QTest::newRow("other address") << QByteArray::fromHex("ff020004200026") << 0 << 0 << 0;
    }
    // Each row starts with a camera at rest, so a sign of 0 means that the frame moved nothing on
    // that axis.
    void motion()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, pan);
        QFETCH(int, tilt);
        QFETCH(int, zoom);
        Rig rig;
        QVERIFY(rig.send(frame).isEmpty()); // motion is never answered
        auto sign = [](double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
        QCOMPARE(sign(rig.camera.velocity(SimCamera::Pan)), pan);
        QCOMPARE(sign(rig.camera.velocity(SimCamera::Tilt)), tilt);
        QCOMPARE(sign(rig.camera.velocity(SimCamera::Zoom)), zoom);
    }

    // Data bytes 00 to 3F are the normal speeds, with 3F equal to 63; FF is turbo and must be
    // faster than that.
    void speedFollowsTheDataByte()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("ff0100021f0022"));
        QCOMPARE(rig.camera.velocity(SimCamera::Pan), rig.camera.panTiltRate(0x1F));
        rig.send(QByteArray::fromHex("ff0100023f0042"));
        QCOMPARE(rig.camera.velocity(SimCamera::Pan), rig.camera.panTiltRate(63));
        // The sum 01+02+FF is 102 hex; the checksum keeps its low byte, 02.
        rig.send(QByteArray::fromHex("ff010002ff0002")); // turbo
        QVERIFY(rig.camera.velocity(SimCamera::Pan) > rig.camera.panTiltRate(63));
        rig.send(QByteArray::fromHex("ff010000000001"));
        QVERIFY(!rig.camera.isMoving());
    }

    // An answer's command byte is the query's plus 8: 51 gives 59, 53 gives 5B, 55 gives 5D. The
    // position follows with its high byte first, so 1234 travels as 12 34.
    void queriesAreAnswered_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("pan") << QByteArray::fromHex("ff010051000052") << QByteArray::fromHex("ff0100591234a0");
        QTest::newRow("tilt") << QByteArray::fromHex("ff010053000054") << QByteArray::fromHex("ff01005b00106c");
        QTest::newRow("zoom") << QByteArray::fromHex("ff010055000056") << QByteArray::fromHex("ff01005dffff5c");
    }
    void queriesAreAnswered()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, answer);
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 0x1234);
        rig.camera.setPosition(SimCamera::Tilt, 0x10);
        rig.camera.setPosition(SimCamera::Zoom, 0xFFFF);
        QCOMPARE(rig.send(query), QByteArrayList{answer});
    }

    // The second command byte is 03 to save, 07 to recall and 05 to clear, with the preset number
    // in the last data byte.
    void presetsSaveAndRecall()
    {
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 1500);
        rig.send(QByteArray::fromHex("ff010003000509")); // set preset 5
        rig.camera.setPosition(SimCamera::Pan, 9000);
        rig.send(QByteArray::fromHex("ff01000700050d")); // go to preset 5
        // A recall is a movement and not a jump, so simulated time has to pass before the position
        // is compared.
        QVERIFY(rig.camera.isMoving());
        rig.camera.advance(5);
        QCOMPARE(rig.camera.position(SimCamera::Pan), 1500.0);
        rig.send(QByteArray::fromHex("ff01000500050b")); // clear preset 5
        QVERIFY(!rig.camera.hasPreset(5));
    }

    // No time is advanced between recall and stop, so the head is still on its way when the stop
    // frame arrives and must end the movement.
    void stopFrameStopsARecall()
    {
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 1500);
        rig.send(QByteArray::fromHex("ff010003000509"));
        rig.camera.setPosition(SimCamera::Pan, 9000);
        rig.send(QByteArray::fromHex("ff01000700050d"));
        rig.send(QByteArray::fromHex("ff010000000001"));
        QVERIFY(!rig.camera.isMoving());
    }

    // A drive at the speed the recall runs at once ended the drive's frame
    // unheard: the head went on to the preset and stopped there.
    void driveAtTheRecallsSpeedTakesOverTheRecall()
    {
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 9000);
        rig.send(QByteArray::fromHex("ff010003000509"));
        // From 1500 the way to the preset at 9000 is to the right, the same direction as the drive
        // that follows.
        rig.camera.setPosition(SimCamera::Pan, 1500);
        rig.send(QByteArray::fromHex("ff01000700050d"));
        rig.send(QByteArray::fromHex("ff0100023f0042")); // pan right at full speed
        // Long enough to reach the end of the range. Resting at panMax and not at 9000 shows that
        // the drive replaced the recall.
        rig.camera.advance(1000);
        QCOMPARE(rig.camera.position(SimCamera::Pan), rig.camera.config().panMax);
        // The drive stays in force at the limit, as no stop was sent.
        QVERIFY(rig.camera.velocity(SimCamera::Pan) > 0);
    }

    // Off comes first, so that the check after on shows a change and not merely the state the
    // camera began with.
    void autoFocusSwitches()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("ff01002b00022e")); // off
        QVERIFY(!rig.camera.autoFocus);
        rig.send(QByteArray::fromHex("ff01002b00012d")); // on
        QVERIFY(rig.camera.autoFocus);
    }

    // Data outside the ranges of the command list: a strict receiver ignores the
    // frame. Auto iris takes 01 (auto) or 02 (manual) only.
    void dataOutOfRangeIsRefused_data()
    {
        // The checksums are all correct, so a refusal can come from the data alone.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("refused");
        QTest::newRow("auto iris 00") << QByteArray::fromHex("ff01002d00002e") << true;
        QTest::newRow("auto iris 01 auto") << QByteArray::fromHex("ff01002d00012f") << false;
        QTest::newRow("auto iris 02 manual") << QByteArray::fromHex("ff01002d000230") << false;
        QTest::newRow("auto iris 03") << QByteArray::fromHex("ff01002d000331") << true;
        QTest::newRow("auto focus 03") << QByteArray::fromHex("ff01002b00032f") << true;
        // The number spans both data bytes; 01 in the first puts it above 255, the highest that is
        // taken.
        QTest::newRow("preset 0x0102") << QByteArray::fromHex("ff01000701020b") << true;
        QTest::newRow("preset 255") << QByteArray::fromHex("ff01000300ff03") << false;
        // 40 is one above the highest normal speed, 3F. Of the values beyond it, the rows accept
        // FF, the turbo.
        QTest::newRow("pan speed 0x40") << QByteArray::fromHex("ff010002400043") << true;
        QTest::newRow("tilt speed 0x40") << QByteArray::fromHex("ff010008004049") << true;
        QTest::newRow("pan turbo 0xff") << QByteArray::fromHex("ff010002ff0002") << false;
    }
    void dataOutOfRangeIsRefused()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, refused);
        Rig rig;
        rig.send(frame);
        QCOMPARE(rig.pelco.refusedFrames(), refused ? 1 : 0);
        // A refused frame is kept whole, checksum included; with none refused the result is empty.
        QCOMPARE(rig.pelco.lastRefused(), refused ? frame : QByteArray());
        if (refused)
            QVERIFY(!rig.camera.isMoving());
    }

    void autoIrisFollowsTheFrame()
    {
        Rig rig;
        // Manual is set first, so that a refused 00 taken for auto would be noticed.
        rig.send(QByteArray::fromHex("ff01002d000230"));
        QVERIFY(!rig.pelco.autoIris());
        rig.send(QByteArray::fromHex("ff01002d00002e")); // refused: stays manual
        QVERIFY(!rig.pelco.autoIris());
        rig.send(QByteArray::fromHex("ff01002d00012f"));
        QVERIFY(rig.pelco.autoIris());
    }

    void absolutePositions()
    {
        Rig rig;
        // 2328 hex is 9000. The blank before the checksum has no effect, as fromHex() skips it.
        rig.send(QByteArray::fromHex("ff01004b2328 97")); // pan to 9000
        rig.camera.advance(5);
        QCOMPARE(rig.camera.position(SimCamera::Pan), 9000.0);
    }

    // Each row gives the bytes in the buffer, the frames expected from it and what must stay for
    // the next read. A start that may still become a frame is kept; bytes that cannot are dropped.
    void framing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<QByteArray>("kept");
        auto row = [](const char *name, const char *bytes, const char *frames, const char *kept) {
            QTest::newRow(name) << QByteArray::fromHex(bytes) << hexList(frames) << QByteArray::fromHex(kept);
        };
        row("one frame", "ff010004200025", "ff010004200025", "");
        row("garbage before", "123456ff010004200025", "ff010004200025", "");
        row("start of a frame", "ff0100", "", "ff0100");
        row("garbage, then the start of a frame", "1234ff01", "", "ff01");
        row("no sync byte", "00112233445566778899", "", "");
        // A false checksum must not cost the valid frame behind it.
        row("wrong checksum, then a frame", "ff010004200026ff010000000001", "ff010000000001", "");
        row("two frames", "ff010004200025ff010000000001", "ff010004200025 ff010000000001", "");
    }
    void framing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArrayList, frames);
        QFETCH(QByteArray, kept);
        // The function takes the frames out of the buffer it is given, so bytes is compared with
        // kept after the call.
        QCOMPARE(pelcoSimFrame(bytes), frames);
        QCOMPARE(bytes, kept);
    }

    // The first read holds a stray 00 and three bytes of a pan query. The remaining four arrive in
    // the second, and the answer must come then and not earlier.
    void streamSplitAcrossReads()
    {
        Rig rig(true);
        rig.camera.setPosition(SimCamera::Pan, 0x1234);
        QVERIFY(rig.send(QByteArray::fromHex("00ff0100")).isEmpty());
        QCOMPARE(rig.send(QByteArray::fromHex("51000052")), hexList("ff0100591234a0"));
    }

    // Each count covers that many events and is then used up: the second query is answered again.
    // A dropped request is not executed, so pan stays still.
    void droppedAnswerAndDroppedRequest()
    {
        Rig rig;
        rig.pelco.faultPlan().dropAnswers = 1;
        QVERIFY(rig.send(QByteArray::fromHex("ff010051000052")).isEmpty());
        QCOMPARE(rig.send(QByteArray::fromHex("ff010051000052")).size(), 1);
        rig.pelco.faultPlan().dropRequests = 1;
        rig.send(QByteArray::fromHex("ff010004200025"));
        QCOMPARE(rig.camera.velocity(SimCamera::Pan), 0.0);
    }

    // The two frames are a pan to the left, which is not answered, and a tilt query, so one
    // datagram is expected back. The camera runs on its own time here; that does no harm, since
    // tilt is at rest and pan is checked for its direction alone.
    void udpFramesFromOneDatagram()
    {
        SimCamera camera;
        PelcoSim pelco(&camera);
        SimUdpLink link;
        QVERIFY(link.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        pelco.addLink(&link);
        camera.setPosition(SimCamera::Tilt, 0x10);

        QUdpSocket controller;
        QVERIFY(controller.bind(QHostAddress::LocalHost, 0));
        controller.writeDatagram(QByteArray::fromHex("ff010004200025ff010053000054"), QHostAddress(QStringLiteral("127.0.0.2")), link.port());
        QTRY_VERIFY_WITH_TIMEOUT(controller.hasPendingDatagrams(), 2000);
        // The buffer must have the size of the waiting datagram, since readDatagram() discards
        // what does not fit.
        QByteArray answer(int(controller.pendingDatagramSize()), '\0');
        controller.readDatagram(answer.data(), answer.size());
        QCOMPARE(answer, QByteArray::fromHex("ff01005b00106c"));
        QVERIFY(camera.velocity(SimCamera::Pan) < 0);
    }
};

// The generated meta-object code is included below because the Q_OBJECT class is declared in this
// source file.
QTEST_GUILESS_MAIN(tst_SimPelco)
#include "tst_simpelco.moc"
