/*
 * Checks Pelco-D handling in both directions: from command objects to frames, and from raw bytes
 * back to packets. On the way out, setters fill a command, send() hands its frame to a
 * FakeConnection, and the recorded bytes are compared with literal hex. On the way in, bytes go
 * either straight to parsePacket or through StreamConnection, which runs them through the
 * transport base class and collects the packets it announces. The _data functions hold inputs and
 * expected results. Commands and connections are locals of the test that uses them, so neither
 * carries over to the next test.
 */
#include "fakeconnection.h"
#include "pelco/pelcocommands.h"
#include "pelco/pelcoframe.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <cstring>

using namespace pelco;

namespace {

// A byte-stream device fed by the test, so that the transport base frames
// Pelco-D bytes exactly as it does for a serial port.
class FeedDevice : public QIODevice
{
public:
    // Bytes the test has supplied and the transport has not read yet. readData takes them from the
    // front, feed() appends at the back.
    QByteArray incoming;

    // Sequential like a serial port: QIODevice then offers no seeking, and bytes can be read only
    // once.
    bool isSequential() const override { return true; }
    // QIODevice requires the base count to be added, since the base class may hold bytes of its
    // own.
    qint64 bytesAvailable() const override { return incoming.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // May be 0 when nothing is waiting. That returns 0 bytes read, which for QIODevice means
        // no data now, while -1 would signal an error or the end of the stream.
        const int n = int(std::min<qint64>(maxSize, incoming.size()));
        std::memcpy(data, incoming.constData(), size_t(n));
        // Without this the next read would deliver the same bytes again.
        incoming.remove(0, n);
        return n;
    }
    // Claims the whole size as written and drops the data, because these tests only look at the
    // receiving side.
    qint64 writeData(const char *, qint64 size) override { return size; }
};

// A connection with its device replaced by a FeedDevice. Tests push bytes in with feed() and look
// at packets and bufferedBytes() afterwards.
class StreamConnection : public PTZCameraConnection
{
public:
    StreamConnection()
    {
        auto *feed = new FeedDevice;
        // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, so what is
        // unread stays in incoming.
        feed->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        // The base class's smart pointer takes over the device here. feed() casts it back with a
        // static_cast, so nothing but a FeedDevice may be put in its place.
        device.reset(feed);
        // The parser decides where a packet begins and ends, so it has to be set before the first
        // feed().
        setPackerParser(&parsePacket);
        // Sender and receiver are the same object, so the lambda runs directly during the emit and
        // packets is up to date as soon as feed() returns.
        connect(this, &PTZCameraConnection::packetRead, this,
                [this](const QByteArray &packet) { packets.append(packet); });
    }
    void feed(const QByteArray &bytes)
    {
        static_cast<FeedDevice *>(device.data())->incoming.append(bytes);
        // FeedDevice does not emit readyRead, so the read handler is called by hand, once for each
        // feed.
        onBytesRead();
    }
    QByteArrayList packets;
};

// fromHex skips characters that are not hex digits, so a typing slip in a literal gives shorter
// data instead of an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Applies one operation of the frame tables to a fresh command and sends it.
QByteArray sentFrame(const QString &op, int address, int a, int b)
{
    // The meaning of a and b depends on op: a is a speed, direction, switch or code, while b is a
    // direction or the data word and is ignored by the other operations.
    FakeConnection connection;
    CommandStop stop;
    CommandPTZ motion;
    CommandExtended extended(a);
    CommandQuery query(a);
    // Motion is the default target, so the pan to power branches only set a value. Stop, extended
    // and query have to redirect the pointer as well.
    Command *command = &motion;
    if (op == "stop") {
        command = &stop;
    } else if (op == "pan") {
        motion.setPan(a, b);
    } else if (op == "tilt") {
        motion.setTilt(a, b);
    } else if (op == "zoom") {
        motion.setZoom(a);
    } else if (op == "focus") {
        motion.setFocusDirection(a);
    } else if (op == "iris") {
        motion.setIrisOpen(a);
    } else if (op == "scan") {
        motion.setScanRequest(a);
    } else if (op == "power") {
        motion.setPowerRequest(a);
    } else if (op == "extended") {
        extended.setData(quint16(b));
        command = &extended;
    } else if (op == "query") {
        command = &query;
    }
    command->setAddress(address);
    // A refused send, or anything other than exactly one write, gives an empty array. No row
    // expects an empty frame, so either case fails the comparison in frames().
    if (!command->send(&connection) || connection.written.size() != 1)
        return QByteArray();
    return connection.written.first();
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once for each row.
class tst_PelcoCommands : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void checksumOfFrames_data();
    void checksumOfFrames();
    void oneShotBitsGoOutOnce_data();
    void oneShotBitsGoOutOnce();
    void panDirectionReplacesTheOther();
    void motionLogLines_data();
    void motionLogLines();
    void sentPacketIsLogged();
    void sendWithoutOpenConnectionStaysPending_data();
    void sendWithoutOpenConnectionStaysPending();
    void settersMarkPending();
    void queryResponse_data();
    void queryResponse();
    void identicalAnswerIsNotAnnouncedAgain();
    void parser_data();
    void parser();
    void parserOnEmptyInput();
    void sixBytesWaitForTheSeventh();
    void garbageBeforePartialFrameIsDropped();
    void splitStreamAtEveryPosition();
    void streamByteByByte();
    void threeFramesInOneRead();
    void noisyLineDoesNotGrowBuffer();
    void randomGarbageNeverYieldsBadFrames();
};

// A frame is FF, address, two command bytes, two data bytes and the checksum, which is the sum of
// the five bytes before it modulo 256. Pan left at 0x20 for camera 1 gives 01 + 00 + 04 + 20 + 00
// = 25. Pan speed travels in the first data byte, tilt speed in the second.
void tst_PelcoCommands::frames_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("stop camera 1") << "stop" << 1 << 0 << 0 << hex("ff010000000001");
    // Only the low 8 bits of the address are sent, so -1 becomes FF, and 0x103 in the next row
    // becomes 03.
    QTest::newRow("stop camera id -1") << "stop" << -1 << 0 << 0 << hex("ffff00000000ff");
    QTest::newRow("stop address low 8 bits") << "stop" << 0x103 << 0 << 0 << hex("ff030000000003");
    QTest::newRow("pan left 0x20") << "pan" << 1 << 0x20 << -1 << hex("ff010004200025");
    QTest::newRow("pan right 0x1f") << "pan" << 1 << 0x1F << 1 << hex("ff0100021f0022");
    // 300 is 0x12C and only its low byte 2C is sent: the speed wraps and is not clamped to a
    // maximum.
    QTest::newRow("pan speed 300 wraps") << "pan" << 1 << 300 << 1 << hex("ff0100022c002f");
    // Direction 0 clears the direction bits but leaves the speed byte 10 in the frame.
    QTest::newRow("pan none keeps speed") << "pan" << 1 << 0x10 << 0 << hex("ff010000100011");
    QTest::newRow("tilt up 0x10") << "tilt" << 1 << 0x10 << 1 << hex("ff010008001019");
    QTest::newRow("tilt down 0x3f") << "tilt" << 1 << 0x3F << -1 << hex("ff010010003f50");
    QTest::newRow("zoom tele") << "zoom" << 1 << 1 << 0 << hex("ff010020000021");
    QTest::newRow("zoom wide") << "zoom" << 1 << -1 << 0 << hex("ff010040000041");
    QTest::newRow("zoom none") << "zoom" << 1 << 0 << 0 << hex("ff010000000001");
    // The two focus directions sit in different command bytes: far is 80 in the second, near is 01
    // in the first.
    QTest::newRow("focus far") << "focus" << 1 << -1 << 0 << hex("ff010080000081");
    QTest::newRow("focus near") << "focus" << 1 << 1 << 0 << hex("ff010100000002");
    QTest::newRow("iris open") << "iris" << 1 << 1 << 0 << hex("ff010200000003");
    // Closing has a bit of its own, 04. It differs from a command whose iris was never set, which
    // carries no iris bit at all.
    QTest::newRow("iris close") << "iris" << 1 << 0 << 0 << hex("ff010400000005");
    // On and off share the bit 10, and on adds 80 to it: 90 against 10. The power rows follow the
    // same pattern with 08, giving 88 against 08.
    QTest::newRow("scan on") << "scan" << 1 << 1 << 0 << hex("ff019000000091");
    QTest::newRow("scan off") << "scan" << 1 << 0 << 0 << hex("ff011000000011");
    QTest::newRow("camera on") << "power" << 1 << 1 << 0 << hex("ff018800000089");
    QTest::newRow("camera off") << "power" << 1 << 0 << 0 << hex("ff010800000009");
    // The enum values are cast because the column is declared as int, and Qt Test insists on the
    // exact column type.
    QTest::newRow("set preset 5") << "extended" << 1 << int(SetPreset) << 5 << hex("ff010003000509");
    QTest::newRow("go to preset 5") << "extended" << 1 << int(GoToPreset) << 5 << hex("ff01000700050d");
    QTest::newRow("clear preset 0x1234") << "extended" << 1 << int(ClearPreset) << 0x1234
                                         << hex("ff01000512344c");
    QTest::newRow("auto focus on") << "extended" << 1 << int(AutoFocus) << 1 << hex("ff01002b00012d");
    QTest::newRow("auto focus off") << "extended" << 1 << int(AutoFocus) << 2 << hex("ff01002b00022e");
    QTest::newRow("auto iris") << "extended" << 1 << int(AutoIris) << 1 << hex("ff01002d00012f");
    // The code fills both command bytes and the data word both data bytes, high byte first. The
    // sum 02 + 12 + 34 + AB + CD is 0x1C0, so the checksum is C0.
    QTest::newRow("16-bit extended code") << "extended" << 2 << 0x1234 << 0xABCD
                                          << hex("ff021234abcdc0");
    QTest::newRow("query pan") << "query" << 1 << int(QueryPanPosition) << 0 << hex("ff010051000052");
    QTest::newRow("query tilt") << "query" << 1 << int(QueryTiltPosition) << 0 << hex("ff010053000054");
    QTest::newRow("query zoom") << "query" << 1 << int(QueryZoomPosition) << 0 << hex("ff010055000056");
    // FF + 00 + 04 + FF + 00 is 0x202, which leaves 02.
    QTest::newRow("checksum wraps") << "pan" << 0xFF << 0xFF << -1 << hex("ffff0004ff0002");
}

void tst_PelcoCommands::frames()
{
    QFETCH(QString, op);
    QFETCH(int, address);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(QByteArray, frame);
    // Compared as spaced hex text, so that a failure prints readable bytes.
    QCOMPARE(sentFrame(op, address, a, b).toHex(' '), frame.toHex(' '));
}

void tst_PelcoCommands::checksumOfFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("stop") << hex("ff010000000001");
    QTest::newRow("pan left") << hex("ff010004200025");
    // Four times FF plus 00 is 0x3FC, which leaves FC.
    QTest::newRow("wraps at 256") << hex("ffffffffff00fc");
    QTest::newRow("all zero") << hex("ff000000000000");
}

void tst_PelcoCommands::checksumOfFrames()
{
    QFETCH(QByteArray, frame);
    // The cast to quint8 matters where char is signed: FC would otherwise turn into -4 and never
    // match.
    QCOMPARE(int(checksum(frame)), int(quint8(frame.at(6))));
    // A bare pointer carries no length, so the sum has to rely on the fixed frame layout.
    QCOMPARE(int(checksum(frame.constData())), int(quint8(frame.at(6))));
}

void tst_PelcoCommands::oneShotBitsGoOutOnce_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");

    // Pan right 0x20 and tilt up 0x10 stay in every frame; only the switch goes.
    QTest::newRow("camera on") << "power on" << hex("ff01880a2010c3") << hex("ff01000a20103b");
    QTest::newRow("camera off") << "power off" << hex("ff01080a201043") << hex("ff01000a20103b");
    QTest::newRow("scan on") << "scan on" << hex("ff01900a2010cb") << hex("ff01000a20103b");
    // Iris and focus-near are held bits, not switches.
    QTest::newRow("iris open stays") << "iris" << hex("ff01020a20103d") << hex("ff01020a20103d");
    QTest::newRow("focus near stays") << "focus" << hex("ff01010a20103c") << hex("ff01010a20103c");
}

// Sends the same command twice without touching it in between. A switch request must be gone from
// the second frame, whereas directions, speeds and held bits are repeated.
void tst_PelcoCommands::oneShotBitsGoOutOnce()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    FakeConnection connection;
    CommandPTZ motion;
    motion.setAddress(1);
    motion.setPan(0x20, 1);
    motion.setTilt(0x10, 1);
    if (request == "power on")
        motion.setPowerRequest(true);
    else if (request == "power off")
        motion.setPowerRequest(false);
    else if (request == "scan on")
        motion.setScanRequest(true);
    else if (request == "iris")
        motion.setIrisOpen(true);
    else if (request == "focus")
        motion.setFocusDirection(1);

    QVERIFY(motion.send(&connection));
    QVERIFY(!motion.isPending());
    // The command is no longer pending here, yet send() still writes a frame, as the count of 2
    // below confirms.
    QVERIFY(motion.send(&connection));
    QCOMPARE(connection.written.size(), 2);
    QCOMPARE(connection.written.at(0).toHex(' '), first.toHex(' '));
    QCOMPARE(connection.written.at(1).toHex(' '), second.toHex(' '));
}

void tst_PelcoCommands::panDirectionReplacesTheOther()
{
    CommandPTZ motion;
    motion.setAddress(1);
    motion.setPan(0x20, -1);
    motion.setPan(0x10, 1);
    // Only the right bit 02 remains. Had the left bit 04 been kept, the byte would be 06 and ask
    // for both directions at once. The newer speed replaces the older one too: 01 + 02 + 10 = 13.
    QCOMPARE(motion.frame().toHex(' '), hex("ff010002100013").toHex(' '));
    QVERIFY(motion.hasMotion());
    motion.setPan(0x10, 0);
    // The direction decides whether there is motion, not the speed, which is still 0x10 here.
    QVERIFY(!motion.hasMotion());
}

void tst_PelcoCommands::motionLogLines_data()
{
    QTest::addColumn<QString>("axis");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("line");
    QTest::newRow("pan right") << "pan" << 0x1F << 1 << "Pan: right Speed: 0x1F";
    QTest::newRow("pan left") << "pan" << 0x3F << -1 << "Pan: left Speed: 0x3F";
    QTest::newRow("pan none") << "pan" << 0 << 0 << "Pan: none Speed: 0x00";
    QTest::newRow("tilt up") << "tilt" << 0x0A << 1 << "Tilt: up Speed: 0x0A";
    QTest::newRow("tilt down") << "tilt" << 0x2C << -1 << "Tilt: down Speed: 0x2C";
    // The line shows the speed as it goes into the frame: 300 is logged as 0x2C.
    QTest::newRow("tilt none") << "tilt" << 300 << 0 << "Tilt: none Speed: 0x2C";
}

void tst_PelcoCommands::motionLogLines()
{
    QFETCH(QString, axis);
    QFETCH(int, speed);
    QFETCH(int, direction);
    QFETCH(QString, line);
    CommandPTZ motion;
    // Has to come before the setter that logs. Qt Test fails the test if the expected message does
    // not appear before it ends.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
    if (axis == "pan")
        motion.setPan(speed, direction);
    else
        motion.setTilt(speed, direction);
}

void tst_PelcoCommands::sentPacketIsLogged()
{
    FakeConnection connection;
    CommandPTZ motion;
    motion.setAddress(1);
    motion.setPan(0x20, -1);
    // The inner quotes are part of the logged text and have to match as well.
    QTest::ignoreMessage(QtDebugMsg, "Sent packet: \"FF 01 00 04 20 00 25\"");
    QVERIFY(motion.send(&connection));
}

void tst_PelcoCommands::sendWithoutOpenConnectionStaysPending_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("no connection") << "null";
    QTest::newRow("closed") << "closed";
    QTest::newRow("write refused") << "refused";
}

// A failed send must report false, leave the command pending and record nothing, whichever of the
// three reasons applies.
void tst_PelcoCommands::sendWithoutOpenConnectionStaysPending()
{
    QFETCH(QString, failure);
    FakeConnection connection;
    connection.opened = failure != "closed";
    connection.acceptWrites = failure != "refused";
    CommandStop stop;
    stop.setAddress(1);
    QVERIFY(!stop.send(failure == "null" ? nullptr : &connection));
    QVERIFY(stop.isPending());
    QVERIFY(connection.written.isEmpty());

    // The frame goes out with the next send that succeeds.
    connection.opened = true;
    connection.acceptWrites = true;
    QVERIFY(stop.send(&connection));
    QVERIFY(!stop.isPending());
    // Exactly one frame: the failed attempt was not queued somewhere to go out as a second copy.
    QCOMPARE(connection.written, QByteArrayList{hex("ff010000000001")});
}

void tst_PelcoCommands::settersMarkPending()
{
    FakeConnection connection;
    CommandPTZ motion;
    CommandExtended extended(SetPreset);
    // A new command starts out pending, before any setter is called.
    QVERIFY(motion.isPending());
    QVERIFY(motion.send(&connection));
    motion.setZoom(1);
    QVERIFY(motion.isPending());
    // Each send in this test clears the flag first. Without it the next check would pass on the
    // old flag and prove nothing about the setter.
    QVERIFY(extended.send(&connection));
    extended.setData(3);
    QVERIFY(extended.isPending());
    QVERIFY(extended.send(&connection));
    extended.setCode(GoToPreset);
    QVERIFY(extended.isPending());
    QCOMPARE(extended.code(), int(GoToPreset));
    QVERIFY(extended.send(&connection));
    extended.setAddress(4);
    QVERIFY(extended.isPending());
}

// In these rows an answer carries the query's code plus 8, so 51 is answered by 59, 53 by 5B and
// 55 by 5D. The value is in bytes 4 and 5, high byte first.
void tst_PelcoCommands::queryResponse_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("value");

    QTest::newRow("pan 0x1234") << int(QueryPanPosition) << hex("ff0100591234a0") << true << 0x1234;
    QTest::newRow("tilt 0x0010") << int(QueryTiltPosition) << hex("ff01005b00106c") << true << 0x10;
    QTest::newRow("zoom 0xffff") << int(QueryZoomPosition) << hex("ff01005dffff5c") << true << 0xFFFF;
    QTest::newRow("longer packet") << int(QueryPanPosition) << hex("ff0100591234a0ff") << true << 0x1234;
    QTest::newRow("too short") << int(QueryPanPosition) << hex("ff0100591234") << false << 0;
    QTest::newRow("empty") << int(QueryPanPosition) << QByteArray() << false << 0;
    // The checksum is right here and in the row for another camera, so the refusal can only come
    // from the code or the address.
    QTest::newRow("answer of another query") << int(QueryPanPosition) << hex("ff01005b1234a2")
                                             << false << 0;
    QTest::newRow("the query itself") << int(QueryPanPosition) << hex("ff010051000052") << false << 0;
    QTest::newRow("another camera") << int(QueryPanPosition) << hex("ff0200591234a1") << false << 0;
}

void tst_PelcoCommands::queryResponse()
{
    QFETCH(int, code);
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    QFETCH(int, value);

    CommandQuery query(code);
    query.setAddress(1);
    QSignalSpy changed(&query, &CommandQuery::parameterValueChanged);
    QCOMPARE(query.checkResponse(answer), accepted);
    QCOMPARE(int(query.value()), value);
    // A fresh query holds 0, so the signal is due only when the answer brings another value.
    // Rejected answers leave 0 in place and stay silent.
    QCOMPARE(changed.count(), value != 0 ? 1 : 0);
}

void tst_PelcoCommands::identicalAnswerIsNotAnnouncedAgain()
{
    CommandQuery query(QueryPanPosition);
    query.setAddress(1);
    QSignalSpy changed(&query, &CommandQuery::parameterValueChanged);
    QVERIFY(query.checkResponse(hex("ff0100591234a0")));
    // A repeated answer is still accepted. Only the signal is left out, because the value did not
    // change.
    QVERIFY(query.checkResponse(hex("ff0100591234a0")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<uint16_t>(), uint16_t(0x1234));
    // An answer of 0 to a fresh query is no change either.
    CommandQuery fresh(QueryTiltPosition);
    fresh.setAddress(1);
    QSignalSpy quiet(&fresh, &CommandQuery::parameterValueChanged);
    QVERIFY(fresh.checkResponse(hex("ff01005b00005c")));
    QCOMPARE(quiet.count(), 0);
}

// nextAt is where the following parse has to start. With incomplete set, the bytes from there on
// are the beginning of a possible frame and must be kept; otherwise everything before it is done
// with.
void tst_PelcoCommands::parser_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("incomplete");
    QTest::addColumn<int>("packetAt"); // -1: no packet
    QTest::addColumn<int>("nextAt");   // -1: null

    QTest::newRow("one frame") << hex("ff010004200025") << false << 0 << 7;
    // One call returns one packet. The two bytes behind it do not make the result incomplete, they
    // are left for the next call.
    QTest::newRow("frame and more") << hex("ff01000420002500ff") << false << 0 << 7;
    QTest::newRow("three bytes of a frame") << hex("ff0100") << true << -1 << 0;
    QTest::newRow("six bytes of a frame") << hex("ff0100042000") << true << -1 << 0;
    QTest::newRow("garbage then frame") << hex("112233ff010004200025") << false << 3 << 10;
    QTest::newRow("only garbage") << hex("00112233445566778899") << false << -1 << 10;
    QTest::newRow("garbage then partial frame") << hex("112233ff01") << true << -1 << 3;
    // With no further FF among the seven bytes there is nothing to resume from, so the whole frame
    // is dropped.
    QTest::newRow("bad checksum, nothing after") << hex("ff010004200026") << false << -1 << 7;
    QTest::newRow("bad checksum then frame") << hex("ff010004200026ff010000000001")
                                             << false << 7 << 14;
    // Read from position 0, the sum is 01 + FF + 01 = 0x101, which leaves 01, but the seventh byte
    // is 00. The search goes on at the next FF, position 2, instead of skipping seven bytes and
    // losing the real frame.
    QTest::newRow("false sync before frame") << hex("ff01ff010000000001") << false << 2 << 9;
    // The checksum should be 04, not 26. The FF at position 4 may start a frame of which only
    // three bytes are here, so parsing waits from there.
    QTest::newRow("bad frame with sync inside") << hex("ff010004ff0026") << true << -1 << 4;
    // An address of FF looks like a second sync byte, but the frame at position 0 has a valid
    // checksum and wins.
    QTest::newRow("address 0xff") << hex("ffff00000000ff") << false << 0 << 7;
    QTest::newRow("lone sync") << hex("ff") << true << -1 << 0;
    QTest::newRow("answer") << hex("ff0100591234a0") << false << 0 << 7;
}

void tst_PelcoCommands::parser()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, incomplete);
    QFETCH(int, packetAt);
    QFETCH(int, nextAt);

    const char *data = bytes.constData();
    const auto result = parsePacket(data, bytes.size());
    QCOMPARE(result.incomplete, incomplete);
    if (packetAt < 0) {
        QCOMPARE(result.packetSize, 0);
    } else {
        QCOMPARE(result.packetSize, FrameSize);
        // Pointers are compared as offsets into the input, so packet and next have to point into
        // the caller's bytes.
        QCOMPARE(int(result.packet - data), packetAt);
    }
    if (nextAt < 0)
        QVERIFY(!result.next);
    else
        QCOMPARE(int(result.next - data), nextAt);
}

void tst_PelcoCommands::parserOnEmptyInput()
{
    // No bytes and a null pointer count as a frame still to come, not as garbage.
    const auto result = parsePacket(nullptr, 0);
    QVERIFY(result.incomplete);
    QCOMPARE(result.packetSize, 0);
}

void tst_PelcoCommands::sixBytesWaitForTheSeventh()
{
    StreamConnection connection;
    connection.feed(hex("ff0100042000"));
    QVERIFY(connection.packets.isEmpty());
    // One byte short of a frame: nothing may be announced and nothing dropped.
    QCOMPARE(connection.bufferedBytes(), 6);
    connection.feed(hex("25"));
    QCOMPARE(connection.packets, QByteArrayList{hex("ff010004200025")});
    QCOMPARE(connection.bufferedBytes(), 0);
}

void tst_PelcoCommands::garbageBeforePartialFrameIsDropped()
{
    StreamConnection connection;
    connection.feed(hex("0011223344ff01"));
    // The five bytes before FF can never belong to a frame and go at once; FF 01 stays and is
    // completed by the next five bytes.
    QCOMPARE(connection.bufferedBytes(), 2);
    connection.feed(hex("0000000001"));
    QCOMPARE(connection.packets, QByteArrayList{hex("ff010000000001")});
    QCOMPARE(connection.bufferedBytes(), 0);
}

void tst_PelcoCommands::splitStreamAtEveryPosition()
{
    // In order: noise with a false sync, a good frame, a stray byte, a frame with a bad checksum,
    // a good answer and the first two bytes of another frame. Only the two good ones may come out.
    const QByteArray stream = hex("00ff0104" "ff010004200025" "12" "ff010004200026"
                                  "ff0100591234a0" "ff01");
    const QByteArrayList expected{hex("ff010004200025"), hex("ff0100591234a0")};
    // The stream has 28 bytes, so this makes 29 runs. The first and the last feed one empty piece,
    // which must change nothing.
    for (int split = 0; split <= stream.size(); ++split) {
        StreamConnection connection;
        connection.feed(stream.left(split));
        connection.feed(stream.mid(split));
        QCOMPARE(connection.packets, expected);
        QCOMPARE(connection.bufferedBytes(), 2);
    }
}

void tst_PelcoCommands::streamByteByByte()
{
    // The third frame begins FF FF. Once both have arrived, the parser must keep the first FF:
    // starting over at the second would leave six bytes waiting and lose the frame.
    const QByteArray stream = hex("ff010004200025" "ff010000000001" "ffff00000000ff");
    StreamConnection connection;
    for (char byte : stream)
        connection.feed(QByteArray(1, byte));
    QCOMPARE(connection.packets, (QByteArrayList{hex("ff010004200025"), hex("ff010000000001"),
                                                 hex("ffff00000000ff")}));
    QCOMPARE(connection.bufferedBytes(), 0);
}

void tst_PelcoCommands::threeFramesInOneRead()
{
    StreamConnection connection;
    // One feed is one call of the read handler, so it has to go on parsing until no whole frame is
    // left.
    connection.feed(hex("ff010004200025" "ff010000000001" "ff0100591234a0"));
    QCOMPARE(connection.packets, (QByteArrayList{hex("ff010004200025"), hex("ff010000000001"),
                                                 hex("ff0100591234a0")}));
}

// A noisy line whose reads end a few bytes after a 0xFF used to be kept whole.
void tst_PelcoCommands::noisyLineDoesNotGrowBuffer()
{
    StreamConnection connection;
    for (int i = 0; i < 10000; ++i) {
        connection.feed(hex("0102030405ff1122"));
        // Each read ends in FF 11 22, so 3 bytes remain. The next read completes FF 11 22 01 02 03
        // 04, whose sum is 39 and not 04, so it is dropped and the count is 3 again.
        QVERIFY(connection.bufferedBytes() < FrameSize);
    }
    QVERIFY(connection.packets.isEmpty());
}

void tst_PelcoCommands::randomGarbageNeverYieldsBadFrames()
{
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(20240601);
    StreamConnection connection;
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is exclusive: chunks are 1 to 39 bytes long, shorter and longer than a
        // frame.
        QByteArray chunk(int(random.bounded(1, 40)), '\0');
        for (char &byte : chunk)
            byte = char(random.bounded(4) == 0 ? 0xFF : random.bounded(256));
        connection.feed(chunk);
        QVERIFY(connection.bufferedBytes() < FrameSize);
    }
    // Random bytes can form a valid frame by chance, so packets are allowed here. Whatever was
    // announced must have the full length, the sync byte and a matching checksum.
    for (const QByteArray &packet : qAsConst(connection.packets)) {
        QCOMPARE(packet.size(), FrameSize);
        QCOMPARE(quint8(packet.at(0)), quint8(0xFF));
        QCOMPARE(checksum(packet), quint8(packet.at(6)));
    }
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_PelcoCommands)
#include "tst_pelcocommands.moc"
