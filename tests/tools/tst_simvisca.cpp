/*
 * Sends VISCA packets, written as hex, to ViscaSim and checks its answers and the movement of the
 * SimCamera behind it. A command is acknowledged with 9041 or 9042, where the last digit is its
 * socket, and completed with 9051 or 9052; 9060 and 9061 to 9063 carry errors. Commands that move
 * to a target hold their socket until the head arrives, so those tests advance simulated time and
 * then collect the completion. Packets come plain, behind an eight-byte header with a sequence
 * number, or as a byte stream. The last two tests use a real UDP socket and a pseudo terminal.
 */
#include "simcamera.h"
#include "simtestlink.h"
#include "viscasim.h"

#include <QUdpSocket>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The virtual camera's VISCA side against the byte examples of the protocol.
class tst_SimVisca : public QObject
{
    Q_OBJECT

    struct Rig
    {
        // The configuration is set before any packet, as the travel times worked out in the tests
        // depend on it. The simulator is declared last and so goes before the camera and the link.
        Rig(bool stream = false) : link(stream), visca(&camera)
        {
            SimCameraConfig c;
            c.maxDegreesPerSecond = 100; // 10000 raw units a second at speed 63
            camera.setConfig(c);
            camera.setManualTime(true);
            visca.addLink(&link);
        }
        // Returns the answers given at once, and also any that have waited since the last take().
        // The completion of a move appears in a later take(), after advance().
        QByteArrayList send(const QByteArray &packet)
        {
            link.inject(packet);
            return link.take();
        }
        SimCamera camera;
        SimTestLink link;
        ViscaSim visca;
    };

private slots:
    // One request and the complete list of its answers. An empty list means that the camera must
    // stay silent.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArrayList>("answers");
        auto row = [](const char *name, const char *request, const char *answers) {
            QTest::newRow(name) << QByteArray::fromHex(request) << hexList(answers);
        };
        row("pan right", "8101060118140203ff", "9041ff 9051ff");
        row("pan-tilt stop", "8101060100000303ff", "9041ff 9051ff");
        // The completion is due on arrival, and no time passes in this test.
        row("absolute move is acknowledged only", "810106020c0a020302070000 0000ff", "9041ff");
        // A strict camera (EVI-D100, HuddleCam, PTZOptics): pan 01-18h, tilt 01-14h.
        row("pan speed above 18h", "8101060119140203ff", "906002ff");
        row("tilt speed above 14h", "8101060118150301ff", "906002ff");
        // Speed 00 is refused where the direction byte asks for movement; the stop row above has
        // 00 as well, with 03 for both directions, and is accepted.
        row("speed 00 on a moving axis", "8101060100000203ff", "906002ff");
        row("absolute move with tilt speed 00", "810106020c00020302070000 0000ff", "906002ff");
        // 3F is above the limits of both axes, 18 and 14.
        row("absolute move at 3Fh", "810106023f3f020302070000 0000ff", "906002ff");
        row("zoom stop", "8101040700ff", "9041ff 9051ff");
        row("zoom tele variable", "8101040723ff", "9041ff 9051ff");
        row("zoom direct is acknowledged only", "8101044704000000ff", "9041ff");
        row("auto focus on", "8101043802ff", "9041ff 9051ff");
        row("preset save", "8101043f0103ff", "9041ff 9051ff");
        row("preset clear", "8101043f0003ff", "9041ff 9051ff");
        row("preset recall is acknowledged only", "8101043f0203ff", "9041ff");
        row("tally off", "81017e010a0003ff", "9041ff 9051ff");
        row("tally level", "81017e010a0106ff", "9041ff 9051ff");
        row("interface clear to the camera", "81010001ff", "9041ff 9051ff");
        row("unknown command", "8101555555ff", "906002ff");
        row("bad pan direction", "8101060118140403ff", "906002ff");
        // A position travels as one hex digit in each byte, so 10 is not a valid part of it.
        row("nibble out of range", "8101044710000000ff", "906002ff");
        row("too short", "8101ff", "906001ff");
        // The second digit of 61 is the socket named in the cancel, and 05 says that nothing runs
        // there. Socket 3 gets the same answer with 63.
        row("cancel of an idle socket", "8121ff", "906105ff");
        row("cancel of a socket that does not exist", "8123ff", "906305ff");
        // 82 addresses the second camera of a chain; this one must neither act nor answer.
        row("for another camera", "8201060118140203ff", "");
        // Broadcasts go round the chain: the clear is passed on unchanged, while address set comes
        // back with the number raised by one for the next device.
        row("broadcast interface clear", "88010001ff", "88010001ff");
        row("address set", "883001ff", "883002ff");
        // Pan 8999 is 2327 hex and is sent as 02 03 02 07; tilt 16 is 0010 and is sent as 00 00 01
        // 00.
        row("pan-tilt position", "81090612ff", "90500203020700000100ff");
        row("zoom position", "81090447ff", "905004000000ff");
        row("version", "81090002ff", "905000010513010002ff");
        row("focus mode", "81090438ff", "905002ff");
        row("tally", "81097e010aff", "905003ff");
        row("tally level", "81097e010a01ff", "905000ff");
        row("power", "81090400ff", "905002ff");
        row("unknown inquiry", "81090505ff", "906002ff");
    }
    // The positions set here are the ones that the inquiry rows expect.
    void answers()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArrayList, answers);
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 8999);
        rig.camera.setPosition(SimCamera::Tilt, 16);
        rig.camera.setPosition(SimCamera::Zoom, 0x4000);
        QCOMPARE(rig.send(request), answers);
    }

    // A target move holds its socket for as long as the head travels; arrival sends the completion
    // and frees the socket.
    void absoluteMoveCompletesOnArrival()
    {
        Rig rig;
        // pan 8999 at speed 0Ch of 18h: 5000 units a second, 1.8 s
        QCOMPARE(rig.send(QByteArray::fromHex("810106020c0a0203020700000000ff")), hexList("9041ff"));
        // After one second about 5000 of the 8999 units are done, so there is no completion yet.
        // The next second goes past the 1.8 needed.
        rig.camera.advance(1.0);
        QVERIFY(rig.link.take().isEmpty());
        QVERIFY(rig.camera.position(SimCamera::Pan) > 4000);
        rig.camera.advance(1.0);
        QCOMPARE(rig.link.take(), hexList("9051ff"));
        QCOMPARE(rig.camera.position(SimCamera::Pan), 8999.0);
        QCOMPARE(rig.visca.busySockets(), 0);
    }

    // The pan-tilt move takes socket 1 and the zoom socket 2. With both held the recall is refused
    // with 03, which carries no socket number because it never got one.
    void twoLongCommandsFillBothSockets()
    {
        Rig rig;
        QCOMPARE(rig.send(QByteArray::fromHex("8101060218140203020700000000ff")), hexList("9041ff"));
        QCOMPARE(rig.send(QByteArray::fromHex("8101044704000000ff")), hexList("9042ff"));
        QCOMPARE(rig.send(QByteArray::fromHex("8101043f0203ff")), hexList("906003ff")); // buffer full
        rig.camera.advance(10);
        // Which of the two moves ends first is left open, so the completions are looked for in
        // either order.
        const QByteArrayList completions = rig.link.take();
        QCOMPARE(completions.size(), 2);
        QVERIFY(completions.contains(QByteArray::fromHex("9051ff")));
        QVERIFY(completions.contains(QByteArray::fromHex("9052ff")));
    }

    void cancelStopsTheMove()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("8101060218140203020700000000ff"));
        rig.camera.advance(0.5);
        // 21 cancels socket 1. The answer 04 confirms it and takes the place of the completion.
        QCOMPARE(rig.send(QByteArray::fromHex("8121ff")), hexList("906104ff"));
        const double stoppedAt = rig.camera.position(SimCamera::Pan);
        rig.camera.advance(5);
        // The head must stay where the cancel caught it, even as time goes on.
        QCOMPARE(rig.camera.position(SimCamera::Pan), stoppedAt);
        QVERIFY(rig.link.take().isEmpty()); // no completion for a cancelled move
        // The socket is empty by now, so the same cancel is answered with 05.
        QCOMPARE(rig.send(QByteArray::fromHex("8121ff")), hexList("906105ff"));
    }

    // The old move is reported as cancelled before the drive is acknowledged, so a controller does
    // not wait for a completion that will not come. The drive gets socket 2 and is completed at
    // once, as it has no target.
    void driveSupersedesAMoveUnderWay()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("8101060218140203020700000000ff"));
        QCOMPARE(rig.send(QByteArray::fromHex("8101060110100103ff")), hexList("906104ff 9042ff 9052ff"));
        QVERIFY(rig.camera.velocity(SimCamera::Pan) < 0);
    }

    // A recall behaves like an absolute move: acknowledged at once, completed when the head has
    // covered the 17000 units back to 3000.
    void presetRecallCompletesAtTheSavedPlace()
    {
        Rig rig;
        rig.camera.setPosition(SimCamera::Pan, 3000);
        rig.send(QByteArray::fromHex("8101043f0105ff"));
        rig.camera.setPosition(SimCamera::Pan, 20000);
        QCOMPARE(rig.send(QByteArray::fromHex("8101043f0205ff")), hexList("9041ff"));
        rig.camera.advance(3);
        QCOMPARE(rig.link.take(), hexList("9051ff"));
        QCOMPARE(rig.camera.position(SimCamera::Pan), 3000.0);
    }

    // -100 is FF9C hex in 16 bits and travels as 0F 0F 09 0C, both in the command and in the
    // answer to the inquiry.
    void negativeTargetsInTwosComplement()
    {
        Rig rig;
        SimCameraConfig c = rig.camera.config();
        // The range has to reach below zero for the head to get to the target.
        c.panMin = -17000;
        c.panMax = 17000;
        rig.camera.setConfig(c);
        rig.send(QByteArray::fromHex("810106020c0a0f0f090c00000000ff")); // pan -100
        rig.camera.advance(1);
        QCOMPARE(rig.camera.position(SimCamera::Pan), -100.0);
        // The move's completion was not collected and comes first in the list, so the inquiry's
        // answer is at index 1. value() gives an empty array if it is missing, which fails the
        // comparison without reading past the end.
        QCOMPARE(rig.send(QByteArray::fromHex("81090612ff")).value(1), QByteArray::fromHex("90500f0f090c00000000ff"));
    }

    // 41 is the error for a command that cannot be executed in the present state, unlike the
    // syntax error 02. Power on has to be accepted while the camera is off, or there would be no
    // way back.
    void powerOffRefusesMotion()
    {
        Rig rig;
        QCOMPARE(rig.send(QByteArray::fromHex("8101040003ff")), hexList("9041ff 9051ff"));
        QCOMPARE(rig.send(QByteArray::fromHex("8101060118140203ff")), hexList("906041ff"));
        QCOMPARE(rig.send(QByteArray::fromHex("8101040002ff")), hexList("9041ff 9051ff"));
    }

    // The header holds two bytes of type, two of payload length and four of sequence number.
    // Requests use 0100, 0110 and 0120 and are answered under 0111; control messages use 0200 and
    // are answered under 0201. Each answer repeats the number of its request.
    void headerForm_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArrayList>("answers");
        auto row = [](const char *name, const char *request, const char *answers) {
            QTest::newRow(name) << QByteArray::fromHex(request) << hexList(answers);
        };
        row("command", "01000009000000058101060118140303ff",
            "01110003000000059041ff 01110003000000059051ff");
        row("inquiry", "011000050000000681090612ff", "0111000b0000000690500000000000000000ff");
        row("setting command", "012000050000000088010001ff", "011100050000000088010001ff");
        row("reset", "020000010000000001", "020100010000000001");
        // The header announces 0A bytes and nine follow. The header itself is wrong, so the answer
        // is a control message with 0F 02 and the command is not looked at.
        row("length that does not match", "0100000a000000018101060118140303ff", "02010002000000010f02");
        // The length of six is right, but a stray 81 follows the packet. The header is in order,
        // so this is a VISCA syntax error inside a normal reply.
        row("two packets in one datagram", "010000060000000281010001ff81", "0111000400000002906002ff");
        row("payload that is not one packet", "01000005000000030102030405", "0111000400000003906002ff");
        row("header alone", "0100000000000004", "02010002000000040f02");
        // Four bytes do not reach as far as the sequence number, so there is nothing to answer
        // with.
        row("shorter than a header", "01000003", "");
    }
    // Each row has a new Rig. Before any message the simulator takes whatever number comes first,
    // so rows may start at 5 or 6.
    void headerForm()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArrayList, answers);
        Rig rig;
        QCOMPARE(rig.send(request), answers);
    }

    // A datagram in the form that is switched off is met with silence, not with an error; the same
    // inquiry in the other form is answered.
    void datagramFormsCanBeRestricted()
    {
        Rig rig;
        rig.visca.setIpForm(ViscaSim::IpForm::HeaderOnly);
        QVERIFY(rig.send(QByteArray::fromHex("81090002ff")).isEmpty());
        QCOMPARE(rig.send(QByteArray::fromHex("011000050000000081090002ff")).size(), 1);
        rig.visca.setIpForm(ViscaSim::IpForm::PlainOnly);
        QVERIFY(rig.send(QByteArray::fromHex("011000050000000081090002ff")).isEmpty());
        QCOMPARE(rig.send(QByteArray::fromHex("81090002ff")).size(), 1);
    }

    void sequenceNumbersAreFollowed()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("020000010000000001")); // reset: 0 comes next
        rig.send(QByteArray::fromHex("011000050000000081090002ff"));
        rig.send(QByteArray::fromHex("011000050000000181090002ff"));
        QCOMPARE(rig.visca.sequenceAnomalies(), 0);
        // After 0 and 1 the number 2 is due, so 9 counts as one anomaly.
        rig.send(QByteArray::fromHex("011000050000000981090002ff"));
        QCOMPARE(rig.visca.sequenceAnomalies(), 1);
    }

    // Sony's VISCA-over-IP rules: the next number after RESET, a resend with
    // the number just used answered again without executing it twice, and any
    // other number refused with 0F 01 until RESET.
    void sequenceNumbersAreEnforced()
    {
        Rig rig;
        QCOMPARE(rig.send(QByteArray::fromHex("020000010000000001")), hexList("020100010000000001"));
        QCOMPARE(rig.send(QByteArray::fromHex("0100000f00000000810106020c0a0203020700000000ff")),
                 hexList("01110003000000009041ff"));
        // The count is remembered rather than assumed, so that the checks below depend on its
        // change alone.
        const int executed = rig.visca.executed();
        // The acknowledge was lost: the same message again is answered again.
        QCOMPARE(rig.send(QByteArray::fromHex("0100000f00000000810106020c0a0203020700000000ff")),
                 hexList("01110003000000009041ff"));
        QCOMPARE(rig.visca.executed(), executed);
        // A resend executed as a new command would have taken the second socket.
        QCOMPARE(rig.visca.busySockets(), 1);
        // Number 5 instead of 1: refused, and so is everything until RESET.
        QCOMPARE(rig.send(QByteArray::fromHex("011000050000000581090612ff")), hexList("02010002000000050f01"));
        // Number 1 was the right one before the error, yet it is refused too: only RESET ends this
        // state.
        QCOMPARE(rig.send(QByteArray::fromHex("011000050000000181090612ff")), hexList("02010002000000010f01"));
        QCOMPARE(rig.visca.executed(), executed);
        // RESET sets the count back to 0 but leaves the move under way, whose completion is still
        // expected at the end.
        rig.send(QByteArray::fromHex("020000010000000001"));
        QCOMPARE(rig.send(QByteArray::fromHex("011000050000000081090612ff")).size(), 1);
        QCOMPARE(rig.visca.executed(), executed + 1);
        // The completion of the move goes back with the number of its message.
        rig.camera.advance(3);
        QCOMPARE(rig.link.take(), hexList("01110003000000009051ff"));
    }

    // Number 7 follows a reset where 0 is due, and speed 30 is above both limits; a lenient camera
    // executes the command all the same. The wrong number is still counted as an anomaly.
    void lenientCameraTakesAnyNumberAndSpeed()
    {
        Rig rig;
        rig.visca.setStrict(false);
        rig.send(QByteArray::fromHex("020000010000000001"));
        QCOMPARE(rig.send(QByteArray::fromHex("01000009000000078101060130300203ff")),
                 hexList("01110003000000079041ff 01110003000000079051ff"));
        QCOMPARE(rig.visca.sequenceAnomalies(), 1);
    }

    // Each row names a feature and gives a request that depends on it, with commands and inquiries
    // among them.
    void lackedFeaturesAreSyntaxErrors_data()
    {
        QTest::addColumn<QString>("lacks");
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("tally") << "tally" << QByteArray::fromHex("81017e010a0002ff");
        QTest::newRow("tally inquiry") << "tally" << QByteArray::fromHex("81097e010aff");
        QTest::newRow("focus") << "focus" << QByteArray::fromHex("8101043802ff");
        QTest::newRow("cancel") << "cancel" << QByteArray::fromHex("8121ff");
        QTest::newRow("position inquiry") << "position" << QByteArray::fromHex("81090612ff");
        QTest::newRow("zoom position inquiry") << "zoomposition" << QByteArray::fromHex("81090447ff");
    }
    void lackedFeaturesAreSyntaxErrors()
    {
        QFETCH(QString, lacks);
        QFETCH(QByteArray, request);
        Rig rig;
        // setLacks() returns the names it does not recognise, so an empty list means that all were
        // understood.
        QVERIFY(rig.visca.setLacks({lacks, QStringLiteral("focus")}).isEmpty());
        QCOMPARE(rig.send(request), hexList("906002ff"));
        // Each call replaces the earlier list. The unknown name is handed back and nothing is
        // lacking any more, which is why the request below gets a different answer.
        QCOMPARE(rig.visca.setLacks({QStringLiteral("wipers")}), QStringList{QStringLiteral("wipers")});
        QVERIFY(rig.send(request) != hexList("906002ff"));
    }

    void completionGoesBackInTheFormOfItsCommand()
    {
        Rig rig;
        // The blanks, which fromHex() skips, set apart the length 0F, the number 7 and the pan
        // target 0100. That is 256 units, about 0.05 s at 5000 units a second.
        QCOMPARE(rig.send(QByteArray::fromHex("010000 0f 00000007 810106020c0a0000 0100 00000000ff")),
                 hexList("01110003000000079041ff"));
        rig.camera.advance(1);
        // The number of the command must be kept with its socket, since the completion is sent
        // long after the datagram was handled.
        QCOMPARE(rig.link.take(), hexList("01110003000000079051ff"));
    }

    // Each row gives the buffer, the packets to be taken from it and the rest to be kept. A packet
    // runs from a byte with its top bit set, other than FF, to the next FF and has 3 to 16 bytes.
    void streamFraming_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArrayList>("packets");
        QTest::addColumn<QByteArray>("kept");
        auto row = [](const char *name, const char *bytes, const char *packets, const char *kept) {
            QTest::newRow(name) << QByteArray::fromHex(bytes) << hexList(packets) << QByteArray::fromHex(kept);
        };
        row("two packets", "8101060118140303ff81090612ff", "8101060118140303ff 81090612ff", "");
        row("garbage before", "00123481090612ff", "81090612ff", "");
        row("unfinished", "81090612", "", "81090612");
        // The second 81 cannot be data, so the three bytes before it are given up and a new packet
        // begins there.
        row("new header abandons the unfinished", "81090681090612ff", "81090612ff", "");
        row("two bytes are no packet", "81ff81090612ff", "81090612ff", "");
        row("terminator alone", "ffff", "", "");
        // Seventeen bytes without FF cannot become a valid packet any more; keeping them would let
        // the buffer grow.
        row("too long without terminator", "8101010101010101010101010101010101", "", "");
        row("seventeen bytes with terminator", "810101010101010101010101010101 01ff", "", "");
        row("sixteen bytes with terminator", "810101010101010101010101010101ff", "810101010101010101010101010101ff", "");
    }
    void streamFraming()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArrayList, packets);
        QFETCH(QByteArray, kept);
        // The packets are taken out of bytes itself, so what is left can be compared only after
        // this call.
        QCOMPARE(viscaSimFrame(bytes), packets);
        QCOMPARE(bytes, kept);
    }

    void streamSplitAcrossReads()
    {
        Rig rig(true);
        rig.link.inject(QByteArray::fromHex("810106"));
        QVERIFY(rig.link.take().isEmpty());
        // This read completes the first packet and begins the second. The first must be answered
        // without waiting for the rest.
        rig.link.inject(QByteArray::fromHex("0118140203ff8109"));
        QCOMPARE(rig.link.take(), hexList("9041ff 9051ff"));
        rig.link.inject(QByteArray::fromHex("0002ff"));
        QCOMPARE(rig.link.take(), hexList("905000010513010002ff"));
    }

    // Each fault is set to 1 and is used up by the request after it, so the next step starts
    // without it.
    void faultsOnTheAnswers()
    {
        Rig rig;
        // A single answer is dropped, the acknowledgement; the completion still gets through.
        rig.visca.faultPlan().dropAnswers = 1;
        QCOMPARE(rig.send(QByteArray::fromHex("8101060118140203ff")), hexList("9051ff"));
        rig.visca.faultPlan().duplicateAnswers = 1;
        QCOMPARE(rig.send(QByteArray::fromHex("81090002ff")), hexList("905000010513010002ff 905000010513010002ff"));
        rig.visca.faultPlan().garbageAnswers = 1;
        const QByteArrayList garbled = rig.send(QByteArray::fromHex("81090002ff"));
        QCOMPARE(garbled.size(), 1);
        QVERIFY(garbled.first() != QByteArray::fromHex("905000010513010002ff"));
        rig.visca.faultPlan().busyRequests = 1;
        QCOMPARE(rig.send(QByteArray::fromHex("8101060118140203ff")), hexList("906003ff"));
    }

    // A dropped request must leave no trace: the head stays still, and the same packet sent again
    // is handled as if it were the first.
    void droppedRequestIsNotExecuted()
    {
        Rig rig;
        rig.visca.faultPlan().dropRequests = 1;
        QVERIFY(rig.send(QByteArray::fromHex("8101060118140203ff")).isEmpty());
        QCOMPARE(rig.camera.velocity(SimCamera::Pan), 0.0);
        QCOMPARE(rig.send(QByteArray::fromHex("8101060118140203ff")), hexList("9041ff 9051ff"));
        QVERIFY(rig.camera.velocity(SimCamera::Pan) > 0);
    }

    // The opposite of a dropped request: the command takes effect although nothing comes back.
    void silentCameraExecutesWithoutAnswering()
    {
        Rig rig;
        rig.visca.faultPlan().silent = true;
        QVERIFY(rig.send(QByteArray::fromHex("8101060118140203ff")).isEmpty());
        QVERIFY(rig.camera.velocity(SimCamera::Pan) > 0);
    }

    // Going offline must end the move as far as the protocol goes: no completion is sent later,
    // and its socket is free when the camera returns.
    void offlineCameraComesBackClean()
    {
        Rig rig;
        rig.send(QByteArray::fromHex("8101060218140203020700000000ff"));
        QCOMPARE(rig.visca.busySockets(), 1);
        rig.visca.setOffline(true);
        QVERIFY(rig.send(QByteArray::fromHex("81090002ff")).isEmpty());
        // Longer than the move would take, so that a completion left over from it would show up
        // here.
        rig.camera.advance(5);
        QVERIFY(rig.link.take().isEmpty());
        rig.visca.setOffline(false);
        QCOMPARE(rig.visca.busySockets(), 0);
        QCOMPARE(rig.send(QByteArray::fromHex("81090002ff")), hexList("905000010513010002ff"));
    }

    void delayedAnswersKeepTheirOrder()
    {
        Rig rig;
        rig.visca.faultPlan().delayMs = 30;
        // inject() is called directly because send() would empty the list before the delayed
        // answers are in it.
        rig.link.inject(QByteArray::fromHex("8101060118140203ff"));
        QVERIFY(rig.link.sent.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.link.sent.size(), 2, 1000);
        // Both answers are delayed; the acknowledgement still has to come before the completion.
        QCOMPARE(rig.link.take(), hexList("9041ff 9051ff"));
    }

    void udpAnswersTheSender()
    {
        SimCamera camera;
        ViscaSim visca(&camera);
        SimUdpLink link;
        QVERIFY2(link.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0), qPrintable(link.errorString()));
        visca.addLink(&link);

        QUdpSocket controller;
        QVERIFY(controller.bind(QHostAddress::LocalHost, 0));
        // The header carries number 2A and a length of 5; the answer must repeat the number and
        // give its own length, 0A.
        controller.writeDatagram(QByteArray::fromHex("01100005000000 2a 81090002ff"), QHostAddress(QStringLiteral("127.0.0.2")), link.port());
        QTRY_VERIFY_WITH_TIMEOUT(controller.hasPendingDatagrams(), 2000);
        QByteArray answer(int(controller.pendingDatagramSize()), '\0');
        QHostAddress from;
        controller.readDatagram(answer.data(), answer.size(), &from);
        QCOMPARE(answer, QByteArray::fromHex("0111000a0000002a905000010513010002ff"));
        // Qt may report the sender as an IPv4 address mapped into IPv6; going through
        // toIPv4Address() makes the two comparable.
        QCOMPARE(QHostAddress(from.toIPv4Address()), QHostAddress(QStringLiteral("127.0.0.2")));
    }

    void serialLineOnAPseudoTerminal()
    {
        SimCamera camera;
        ViscaSim visca(&camera);
        SimPtyLink link;
        QVERIFY2(link.open(), qPrintable(link.errorString()));
        visca.addLink(&link);
        QVERIFY(link.slavePath().startsWith(QLatin1String("/dev/")));

        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_NONBLOCK
        // makes read() return at once when nothing is there; a blocking read would stop the event
        // loop that the link needs to answer.
        const int fd = ::open(QFile::encodeName(link.slavePath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        // Raw mode switches off echo, line buffering and character translation, which would hold
        // back or change binary bytes.
        termios mode;
        ::tcgetattr(fd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(fd, TCSANOW, &mode);
        const QByteArray request = QByteArray::fromHex("8101060118140203ff81090002ff");
        // Two packets go out in one write. The kernel holds them until the event loop lets the
        // link read them.
        QCOMPARE(::write(fd, request.constData(), size_t(request.size())), ssize_t(request.size()));
        QByteArray received;
        // The lambda runs at each poll and adds what has arrived. The 16 bytes are two answers of
        // three bytes and the version answer of ten.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            char chunk[64];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0)
                received.append(chunk, int(n));
            return received.size() >= 16;
        }()), 2000);
        ::close(fd);
        // The three answers follow each other without gaps, in the order of their requests.
        QCOMPARE(received, QByteArray::fromHex("9041ff9051ff905000010513010002ff"));
    }
};

QTEST_GUILESS_MAIN(tst_SimVisca)
#include "tst_simvisca.moc"
