/*
 * Checks how VISCA replies are decoded and how a byte stream is cut into packets. Framing runs two
 * ways: frameAll() loops over parsePacket() on one block of bytes, while StreamConnection pushes
 * bytes through the base transport, so that what one read leaves over meets the next. The decoder
 * tests look at single packets, at their fields and at which error replies reach the log. A
 * data-driven test takes its rows from the function of the same name ending in _data. The stream
 * lives in memory, so no camera is needed.
 */
#include "common/loglimit.h"
#include "visca/viscaframing.h"
#include "visca/viscareply.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

using namespace visca;

// Lets QtTest hold a ReplyType in a data column, as decode_data() needs. The macro has to stand at
// global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(visca::ReplyType)

namespace {

// fromHex() skips characters that are not hex digits, so the literals may contain spaces; for the
// same reason a mistyped digit is dropped silently instead of being reported.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// The base transport's own framing over an in-memory byte stream.
class StreamConnection : public PTZCameraConnection
{
public:
    StreamConnection()
    {
        device.reset(new QBuffer);
        device->open(QIODevice::ReadWrite);
        // The same parser that frameAll() calls directly, so both routes test one set of framing
        // rules.
        setPackerParser(parsePacket);
        connect(this, &PTZCameraConnection::packetRead, this,
                [this](const QByteArray &packet) { packets.append(packet); });
    }
    // Appends behind the read position, then calls the read handler by hand. QBuffer::write()
    // would advance the one position that reading and writing share, leaving the new bytes behind
    // it, and a direct append emits no readyRead.
    void feed(const QByteArray &bytes)
    {
        static_cast<QBuffer *>(device.data())->buffer().append(bytes);
        onBytesRead();
    }
    // Packets emitted so far, in order, over all feed() calls. Nothing clears it, so tests compare
    // the whole list or its last entry.
    QByteArrayList packets;
};

struct Framed
{
    QByteArrayList packets;
    QByteArray kept; // what framing would keep for the next read
};

// One pass of the framing loop over `bytes`, as the transport runs it.
Framed frameAll(const QByteArray &bytes)
{
    Framed framed;
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while (p < end) {
        const auto result = parsePacket(p, int(end - p));
        // Incomplete means that the remaining bytes may still become a packet. A next that is set
        // skips garbage in front of them: for 00009041 it points at 90, so 9041 is kept. A null
        // next leaves p where it is.
        if (result.incomplete) {
            if (result.next)
                p = result.next;
            break;
        }
        // Size 0 reports bytes to skip without a packet. The step to next below is taken either
        // way; the loop ends only because next moves forward.
        if (result.packetSize > 0)
            framed.packets.append(QByteArray(result.packet, result.packetSize));
        p = result.next;
    }
    framed.kept = QByteArray(p, int(end - p));
    return framed;
}

// The separator byte 7c makes packet borders count: 9041ff and 9051ff join to 9041ff7c9051ff,
// which differs from one run of the same six bytes. Hex keeps failure output readable.
QByteArray joined(const QByteArrayList &packets) { return packets.join('|').toHex(); }

} // namespace

// QtTest runs the private slots as tests, and init() before each data row as well as before each
// plain test.
class tst_ViscaReply : public QObject
{
    Q_OBJECT

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void decode_data();
    void decode();
    void decoderLogsCameraErrors_data();
    void decoderLogsCameraErrors();
    void quietDecoderLogsNothing();
    void errorNames_data();
    void errorNames();
    void parse_data();
    void parse();
    void parserResultFields();
    void framingIsTheSameAtEverySplit();
    void framingKeepsTheTailOfAPacket();
    void oversizedInputIsNotKept();
    void randomInputKeepsTheRules();
    void gluedGarbageIsNotTakenForAnAnswer();
};

// The rows pin the bit layout. The upper half of the first byte minus 8 is the address: 0x90 gives
// 9 - 8 = 1, 0xf0 gives 7. The second byte holds the kind above and the socket below: 0x52 is kind
// 5, a completion, in socket 2. An error of 2 is also what a reply carries when no error byte was
// decoded, as in the acknowledge rows.
void tst_ViscaReply::decode_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("socket");
    QTest::addColumn<ReplyType>("type");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("data");

    using T = ReplyType;
    QTest::newRow("ack 1") << hex("9041ff") << 1 << 1 << T::Ack << 2 << QByteArray();
    QTest::newRow("completion 2") << hex("9052ff") << 1 << 2 << T::Completion << 2 << QByteArray();
    QTest::newRow("syntax error") << hex("906002ff") << 1 << 0 << T::Error << 2 << QByteArray();
    QTest::newRow("cancelled in 1") << hex("906104ff") << 1 << 1 << T::Error << 4 << QByteArray();
    // The error byte is read as signed: 0xf0 is 240 - 256 = -16.
    QTest::newRow("error negative") << hex("9060f0ff") << 1 << 0 << T::Error << -16 << QByteArray();
    // Without a third byte there is no code to read, and the error is 0 rather than the 2 of
    // replies that are no errors.
    QTest::newRow("error of two bytes") << hex("9060") << 1 << 0 << T::Error << 0 << QByteArray();
    QTest::newRow("data 1") << hex("90500fff") << 1 << 0 << T::CompletionWithData << 2 << hex("0f");
    QTest::newRow("version") << hex("905000010513010002ff") << 1 << 0 << T::CompletionWithData << 2
                             << hex("00010513010002");
    QTest::newRow("address 2") << hex("a041ff") << 2 << 1 << T::Ack << 2 << QByteArray();
    QTest::newRow("address 7") << hex("f041ff") << 7 << 1 << T::Ack << 2 << QByteArray();
    QTest::newRow("address -8") << hex("0041ff") << -8 << 1 << T::Ack << 2 << QByteArray();
    QTest::newRow("unknown kind") << hex("9071ff") << 1 << 1 << T::Unknown << 2 << QByteArray();
    QTest::newRow("command echo") << hex("8101060100000303ff") << 0 << 1 << T::Unknown << 2
                                  << QByteArray();
    // Two header bytes, 13 data bytes and the terminator make 16, the longest packet. The next row
    // has one data byte more: its type becomes Unknown and its data stays empty, though the
    // address is still decoded.
    QTest::newRow("data of the longest packet") << hex("905001020304050607080900010203ff") << 1 << 0
                                                << T::CompletionWithData << 2 << hex("01020304050607080900010203");
    QTest::newRow("data longer than a packet") << hex("90500102030405060708090001020304ff") << 1 << 0
                                               << T::Unknown << 2 << QByteArray();
    // Below two bytes nothing is decoded: 0x90 alone would give address 1, but the row expects 0.
    QTest::newRow("one byte") << hex("90") << 0 << 0 << T::Unknown << 2 << QByteArray();
    QTest::newRow("empty") << QByteArray() << 0 << 0 << T::Unknown << 2 << QByteArray();
}

void tst_ViscaReply::decode()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, address);
    QFETCH(int, socket);
    QFETCH(ReplyType, type);
    QFETCH(int, error);
    QFETCH(QByteArray, data);

    const Reply reply = decodeReplyQuietly(packet);
    // QCOMPARE needs both sides to have one type, hence the casts to the int of the columns.
    QCOMPARE(int(reply.address), address);
    QCOMPARE(int(reply.socket), socket);
    QCOMPARE(reply.type, type);
    QCOMPARE(reply.error, error);
    QCOMPARE(reply.data().toHex(), data.toHex());
}

void tst_ViscaReply::decoderLogsCameraErrors_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("message");

    QTest::newRow("1") << hex("906001ff") << "VISCA Error: packet.error = length error 1";
    QTest::newRow("2") << hex("906002ff") << "VISCA Error: packet.error = Syntax Error 2";
    QTest::newRow("3") << hex("906003ff") << "VISCA Error: packet.error = Command buffer full 3";
    QTest::newRow("4") << hex("906104ff") << "VISCA Error: packet.error = Command canceled 4";
    QTest::newRow("5") << hex("906105ff") << "VISCA Error: packet.error = No socket(to be canceled) 5";
    QTest::newRow("65") << hex("906141ff") << "VISCA Error: packet.error = Command not executable 65";
    // A code without a text leaves the name empty, so two spaces stand before the 7.
    QTest::newRow("other") << hex("906107ff") << "VISCA Error: packet.error =  7";
}

void tst_ViscaReply::decoderLogsCameraErrors()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, message);
    // Has to come before the decoding. QtTest fails the test if this exact text does not arrive at
    // info level, so the line both expects the message and hides it.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(message));
    QCOMPARE(decodeReply(packet).type, ReplyType::Error);
}

void tst_ViscaReply::quietDecoderLogsNothing()
{
    // Static because a message handler is a plain function pointer: the lambda can't capture, but
    // it can reach a static local.
    static int messages = 0;
    messages = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &) { ++messages; });
    decodeReplyQuietly(hex("906002ff"));
    decodeReply(hex("9041ff")); // only errors are logged
    // Restored before the comparison, since a failing QCOMPARE returns at once and would leave the
    // counting handler in place for later tests.
    qInstallMessageHandler(previous);
    QCOMPARE(messages, 0);
}

// These names are separate from the log texts above: code 1 is logged as a length error but named
// an unknown error. Zero and negative codes need a name too, as the decoder can yield both.
void tst_ViscaReply::errorNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("1") << 1 << "unknown error";
    QTest::newRow("2") << 2 << "syntax error";
    QTest::newRow("3") << 3 << "command buffer is full";
    QTest::newRow("4") << 4 << "command was cancelled";
    QTest::newRow("5") << 5 << "command was canceled after it was completed";
    QTest::newRow("65") << 65 << "command can't be executed right now";
    QTest::newRow("0") << 0 << "unknown error";
    QTest::newRow("-1") << -1 << "unknown error";
}

void tst_ViscaReply::errorNames()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(errorName(code)), name);
}

void tst_ViscaReply::parse_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("packets");
    QTest::addColumn<QByteArray>("kept");

    QTest::newRow("command then ack") << hex("8101060118140303ff9041ff")
                                      << QByteArrayList{hex("8101060118140303ff"), hex("9041ff")}
                                      << QByteArray();
    QTest::newRow("leading garbage, incomplete") << hex("00009041") << QByteArrayList{}
                                                 << hex("9041");
    QTest::newRow("garbage only") << hex("1234") << QByteArrayList{} << QByteArray();
    // A packet has at least three bytes, so 90ff is dropped once more bytes follow it. Alone at
    // the end of the input, as two rows below, it is kept for the next read.
    QTest::newRow("two-byte packet discarded") << hex("90ff9041ff") << QByteArrayList{hex("9041ff")}
                                               << QByteArray();
    QTest::newRow("lone start and terminator kept") << hex("90ff") << QByteArrayList{} << hex("90ff");
    QTest::newRow("garbage, packet, start") << hex("009041ff90") << QByteArrayList{hex("9041ff")}
                                            << hex("90");
    QTest::newRow("shortest packet") << hex("8101ff") << QByteArrayList{hex("8101ff")} << QByteArray();
    QTest::newRow("longest packet") << hex("81010203040506070809 0a0b0c0d0eff")
                                    << QByteArrayList{hex("810102030405060708090a0b0c0d0eff")}
                                    << QByteArray();
    // A start byte, 16 bytes without a terminator, then 0xFF: length 18.
    QTest::newRow("candidate of 18 discarded") << hex("8100000000000000000000000000000000ff9041ff")
                                               << QByteArrayList{hex("9041ff")} << QByteArray();
    // 16 bytes from a start byte without terminator can never be a packet: the
    // search goes on from the next start byte.
    QTest::newRow("no terminator in 16 bytes") << hex("810000000000000000000000000000009051ff")
                                               << QByteArrayList{hex("9051ff")} << QByteArray();
    // Only the first byte and the terminator of a packet have bit 7 set: a
    // start byte inside a packet begins a new one, and bytes without bit 7
    // after a discarded packet are no packet's start.
    QTest::newRow("start inside an overlong run") << hex("81000000000000000000009041ff")
                                                  << QByteArrayList{hex("9041ff")} << QByteArray();
    // 97 has bit 7 set and opens a candidate; 90 opens a new one, and 974b56 is dropped.
    QTest::newRow("garbage glued before an ack") << hex("974b569041ff") << QByteArrayList{hex("9041ff")}
                                                 << QByteArray();
    QTest::newRow("command cut by an answer") << hex("810106019051ff") << QByteArrayList{hex("9051ff")}
                                              << QByteArray();
    QTest::newRow("two starts in a row") << hex("90909041ff") << QByteArrayList{hex("9041ff")}
                                         << QByteArray();
    QTest::newRow("start glued before an incomplete answer") << hex("97 4b 90 41")
                                                             << QByteArrayList{} << hex("9041");
    QTest::newRow("overlong run resyncs") << hex("8100000000000000000000000000000000009041ff")
                                          << QByteArrayList{hex("9041ff")} << QByteArray();
    // After 90ff is dropped, 0102ff has no byte that could start a packet, so nothing is left to
    // keep.
    QTest::newRow("no packet starts without bit 7") << hex("90ff0102ff") << QByteArrayList{}
                                                    << QByteArray();
    QTest::newRow("terminator run") << hex("ffffff9041ff") << QByteArrayList{hex("9041ff")}
                                    << QByteArray();
    QTest::newRow("terminator after bytes without bit 7") << hex("0102ff9041ff")
                                                          << QByteArrayList{hex("9041ff")} << QByteArray();
    QTest::newRow("three packets") << hex("9041ff9051ff906104ff")
                                   << QByteArrayList{hex("9041ff"), hex("9051ff"), hex("906104ff")}
                                   << QByteArray();
}

void tst_ViscaReply::parse()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, packets);
    QFETCH(QByteArray, kept);
    // Bytes without bit 7 are nobody's start: before the row, and after it
    // when it keeps nothing, they change nothing. So each row holds wherever
    // it stands among the bytes the parser looks at together, and in the
    // long inputs of a busy line as well as in short ones.
    const int trailing[] = {0, 40};
    for (int leading = 0; leading <= 40; ++leading) {
        for (int after : trailing) {
            // Zeros after a kept tail would become part of it: 9041 followed by 40 of them is no
            // longer an incomplete answer.
            if (after > 0 && !kept.isEmpty())
                continue;
            const QByteArray padded = QByteArray(leading, '\0') + stream + QByteArray(after, '\0');
            const Framed framed = frameAll(padded);
            const QByteArray where = QByteArray::number(leading) + " before, " + QByteArray::number(after) + " after";
            QVERIFY2(joined(framed.packets) == joined(packets), where.constData());
            QVERIFY2(framed.kept == kept, where.constData());
        }
    }
}

void tst_ViscaReply::parserResultFields()
{
    const QByteArray stream = hex("8101060118140303ff9041ff");
    auto result = parsePacket(stream.constData(), stream.size());
    QVERIFY(!result.incomplete);
    QCOMPARE(result.packetSize, 9);
    QCOMPARE(result.packet, stream.constData());
    QCOMPARE(result.next, stream.constData() + 9);

    // Incomplete input still moves next past the two leading zeros, so the caller need not keep
    // them.
    const QByteArray partial = hex("00009041");
    result = parsePacket(partial.constData(), partial.size());
    QVERIFY(result.incomplete);
    QCOMPARE(result.next, partial.constData() + 2);

    const QByteArray garbage = hex("1234");
    result = parsePacket(garbage.constData(), garbage.size());
    QVERIFY(!result.incomplete);
    QCOMPARE(result.packetSize, 0);
    QCOMPARE(result.next, garbage.constData() + 2);
}

void tst_ViscaReply::framingIsTheSameAtEverySplit()
{
    // Packets, garbage, a discarded two-byte packet and an overlong run.
    const QByteArray stream = hex("00 9041ff 1234 90ff 9051ff 81 00000000000000000000000000000000 ff"
                                  "906104ff 7f 905000010513010002ff 9042ff");
    StreamConnection whole;
    whole.feed(stream);
    QCOMPARE(whole.packets.size(), 5);
    QCOMPARE(whole.bufferedBytes(), 0);

    // Cuts fall inside packets, inside garbage, between 90 and its terminator and inside the
    // overlong run. The second feed must finish whatever the first left buffered.
    for (int split = 1; split < stream.size(); ++split) {
        StreamConnection two;
        two.feed(stream.left(split));
        two.feed(stream.mid(split));
        QCOMPARE(joined(two.packets), joined(whole.packets));
        QCOMPARE(two.bufferedBytes(), 0);
    }
    StreamConnection bytewise;
    for (char byte : stream)
        bytewise.feed(QByteArray(1, byte));
    QCOMPARE(joined(bytewise.packets), joined(whole.packets));
}

void tst_ViscaReply::framingKeepsTheTailOfAPacket()
{
    StreamConnection stream;
    stream.feed(hex("009041ff90"));
    QCOMPARE(stream.packets, QByteArrayList{hex("9041ff")});
    QCOMPARE(stream.bufferedBytes(), 1);
    stream.feed(hex("51ff"));
    QCOMPARE(stream.packets, (QByteArrayList{hex("9041ff"), hex("9051ff")}));
    QCOMPARE(stream.bufferedBytes(), 0);
}

void tst_ViscaReply::oversizedInputIsNotKept()
{
    // A noisy line that never sends a terminator must not grow the buffer.
    StreamConnection stream;
    QByteArray noise;
    // Gives 0x80 to 0xff over and over, so each byte looks like a packet start. The 0xff among
    // them are then replaced, as they would be terminators.
    for (int i = 0; i < 4096; ++i)
        noise.append(char(0x80 | (i & 0x7F)));
    noise.replace(char(0xFF), char(0x81));
    for (int i = 0; i < noise.size(); i += 7) {
        stream.feed(noise.mid(i, 7));
        QVERIFY2(stream.bufferedBytes() < maxPacketSize, qPrintable(QString::number(i)));
    }
    QVERIFY(stream.packets.isEmpty());
    // The tail of the noise may still join the next answer; the one after is clean.
    stream.feed(hex("9041ff"));
    stream.feed(hex("9051ff"));
    QCOMPARE(stream.packets.last(), hex("9051ff"));
}

void tst_ViscaReply::randomInputKeepsTheRules()
{
    // The fixed seed repeats the same input on every run, so a failure can be reproduced.
    QRandomGenerator random(20240611);
    StreamConnection stream;
    for (int round = 0; round < 2000; ++round) {
        QByteArray chunk(int(random.bounded(40)), Qt::Uninitialized);
        for (char &byte : chunk) {
            const quint32 pick = random.bounded(8);
            // Terminators and start bytes get one chance in eight each on top of the random share;
            // evenly random bytes would seldom form a packet.
            byte = pick == 0 ? char(0xFF) : pick == 1 ? char(0x90) : char(random.bounded(256));
        }
        stream.feed(chunk);
        QVERIFY(stream.bufferedBytes() < maxPacketSize);
    }
    // Without this check the loop below would pass on an empty list.
    QVERIFY(!stream.packets.isEmpty());
    for (const QByteArray &packet : qAsConst(stream.packets)) {
        QVERIFY(packet.size() >= 3 && packet.size() <= maxPacketSize);
        QCOMPARE(packet.back(), char(0xFF));
        QCOMPARE(packet.indexOf(char(0xFF)), packet.size() - 1);
        QVERIFY(quint8(packet.front()) & 0x80);
        for (int i = 1; i < packet.size() - 1; ++i)
            QVERIFY2(!(quint8(packet[i]) & 0x80), packet.toHex(' ').constData());
    }
}

void tst_ViscaReply::gluedGarbageIsNotTakenForAnAnswer()
{
    // Line noise before an acknowledge used to frame as 97 4B 56 90 41 FF,
    // decoded as an acknowledge for socket 11.
    StreamConnection stream;
    stream.feed(hex("974b56"));
    stream.feed(hex("9041ff"));
    QCOMPARE(stream.packets, QByteArrayList{hex("9041ff")});
    // The second byte 0x41 gives kind 4, an acknowledge, and socket 1. Read from the noise, 0x4b
    // would give the same kind with socket 0x0b, which is 11.
    const Reply reply = decodeReplyQuietly(stream.packets.front());
    QCOMPARE(reply.type, ReplyType::Ack);
    QCOMPARE(int(reply.socket), 1);
    QCOMPARE(stream.bufferedBytes(), 0);
}

// Runs the tests with a QCoreApplication and no GUI. The moc include after it is needed because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_ViscaReply)
#include "tst_viscareply.moc"
