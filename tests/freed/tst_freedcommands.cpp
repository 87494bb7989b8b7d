/*
 * Checks the FreeD family at byte level, without a controller or a network. Hand-built D1 messages
 * go through recognition, checksum and QueryPTZPosition::parse(), which emits ready() only for a
 * whole, uncorrupted message. The command classes are set up and their packets compared with
 * literal VISCA bytes. The rest covers reply decoding, error names, the logging category and how
 * parsePacket() cuts a byte stream, the last with a FakeConnection. The log tests share the
 * captured list, so each clears it first.
 */
#include "freed/freedcommands.h"

#include "fakeconnection.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// fromHex() skips characters that are not hex digits, so the literals may be spaced by field.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// A D1 message with the given 24-bit fields (hex), the others filled with
// bytes that a decoder reading the wrong offsets would notice, and the
// checksum of the FreeD rules: 0x40 minus the sum of bytes 0 to 27, mod 256.
QByteArray d1(const char *pan, const char *tilt, const char *zoom, const char *focus)
{
    // Pan lands at bytes 2 to 4, tilt at 5 to 7, zoom at 20 to 22, focus at 23 to 25 and two spare
    // bytes at 26 and 27. Each argument must be six hex digits, or the later fields shift.
    QByteArray message = hex("d1 01") + hex(pan) + hex(tilt) + hex("5a5a5a 5a5a5a 5a5a5a 5a5a5a")
                       + hex(zoom) + hex(focus) + hex("0000");
    int sum = 0;
    // Summed as quint8 because a plain char may be signed.
    for (char c : message)
        sum += quint8(c);
    // The difference is usually negative and the mask brings it into a byte: for pan 008000 and
    // zeros elsewhere the sum is 1418, 64 - 1418 = -1354, and the checksum is 0xB6.
    message.append(char((0x40 - sum) & 0xFF));
    return message;
}

struct Captured
{
    QString category;
    QString message;
};
// Global because a Qt message handler is a plain function and cannot carry state of its own.
QList<Captured> captured;

void capture(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    captured.append({QString::fromLatin1(context.category), message});
}

} // namespace

class tst_FreedCommands : public QObject
{
    Q_OBJECT

private slots:
    void d1Decoding_data();
    void d1Decoding();
    void d1Recognition_data();
    void d1Recognition();
    void shortPositionDataIsIgnored();
    void corruptedD1IsIgnored_data();
    void corruptedD1IsIgnored();
    void commandsAreTheViscaEncodings_data();
    void commandsAreTheViscaEncodings();
    void familyLogsInItsOwnCategory();
    void decoderLogsNothing();
    void errorNames_data();
    void errorNames();
    void framing_data();
    void framing();
};

void tst_FreedCommands::d1Decoding_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<double>("pan");
    QTest::addColumn<double>("tilt");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("focus");

    // Pan and tilt are signed 24-bit counts of 1/32768 degree: 0x008000 is 32768, so 1 degree.
    QTest::newRow("one degree") << d1("008000", "000000", "000000", "000000") << 1.0 << 0.0 << 0.0 << 0.0;
    // All bits set must be sign-extended to -1, not read as 16777215.
    QTest::newRow("smallest negative") << d1("ffffff", "000000", "000000", "000000") << -1.0 / 32768
                                       << 0.0 << 0.0 << 0.0;
    QTest::newRow("most negative") << d1("800000", "000000", "000000", "000000") << -256.0 << 0.0 << 0.0
                                   << 0.0;
    QTest::newRow("most positive") << d1("7fffff", "000000", "000000", "000000") << 256.0 - 1.0 / 32768
                                   << 0.0 << 0.0 << 0.0;
    // 0xFFC000 is -16384 as a signed value, and -16384 / 32768 = -0.5.
    QTest::newRow("tilt half down") << d1("000000", "ffc000", "000000", "000000") << 0.0 << -0.5 << 0.0
                                    << 0.0;
    QTest::newRow("zoom and focus raw") << d1("000000", "000000", "001000", "7fffff") << 0.0 << 0.0
                                        << 4096.0 << 8388607.0;
    // Zoom and focus are unsigned: the top of the range is not negative.
    QTest::newRow("zoom and focus unsigned") << d1("000000", "000000", "fffffe", "800000") << 0.0 << 0.0
                                             << 16777214.0 << 8388608.0;
    QTest::newRow("zoom and focus highest") << d1("000000", "000000", "ffffff", "ffffff") << 0.0 << 0.0
                                            << 16777215.0 << 16777215.0;
    // Written out whole, checksum included: camera 1, pan 0x2D0000 (90
    // degrees), tilt 0xF40000 (-24 degrees), zoom 0x000800, focus 0x000400.
    QTest::newRow("whole message")
        << hex("d1 01 2d0000 f40000 000000 000000 000000 000000 000800 000400 0000 41") << 90.0 << -24.0
        << 2048.0 << 1024.0;
}

void tst_FreedCommands::d1Decoding()
{
    QFETCH(QByteArray, message);
    QFETCH(double, pan);
    QFETCH(double, tilt);
    QFETCH(double, zoom);
    QFETCH(double, focus);

    QCOMPARE(message.size(), freed::d1Size);
    freed::QueryPTZPosition query;
    QSignalSpy ready(&query, &freed::QueryPTZPosition::ready);
    query.parse(message);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toDouble(), pan);
    QCOMPARE(ready.at(0).at(1).toDouble(), tilt);
    QCOMPARE(ready.at(0).at(2).toDouble(), zoom);
    QCOMPARE(ready.at(0).at(3).toDouble(), focus);
}

void tst_FreedCommands::d1Recognition_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("isD1");
    const QByteArray message = d1("008000", "000000", "000000", "000000");
    QTest::newRow("29 bytes") << message << true;
    QTest::newRow("28 bytes") << message.left(28) << false;
    QTest::newRow("30 bytes") << message + hex("00") << false;
    // Still 29 bytes long, so only the first byte can rule it out.
    QTest::newRow("other type") << hex("d2") + message.mid(1) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_FreedCommands::d1Recognition()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, isD1);
    QCOMPARE(freed::isD1Message(datagram), isD1);
}

// Focus ends at byte 25, so 26 bytes already hold all four values and 28 lack only the checksum;
// both must still be dropped. The whole message at the end shows that the rejected ones leave the
// query usable.
void tst_FreedCommands::shortPositionDataIsIgnored()
{
    freed::QueryPTZPosition query;
    QSignalSpy ready(&query, &freed::QueryPTZPosition::ready);
    const QByteArray message = d1("008000", "000000", "000000", "000000");
    query.parse(message.left(25));
    query.parse(message.left(26));
    query.parse(message.left(28));
    query.parse(QByteArray());
    QCOMPARE(ready.count(), 0);
    query.parse(message);
    QCOMPARE(ready.count(), 1);
}

// Each mask flips a single bit, which changes the byte sum by a power of two below 256, so the
// checksum can never match by chance. The pan row turns 0x26 into 0x36, which would read as 109
// degrees instead of 77; the tilt row would read as 6 instead of 7.
void tst_FreedCommands::corruptedD1IsIgnored_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<quint8>("xorMask");
    QTest::newRow("checksum off by one") << 28 << quint8(0x01);
    QTest::newRow("pan byte flipped") << 2 << quint8(0x10);
    QTest::newRow("tilt byte flipped") << 6 << quint8(0x80);
    QTest::newRow("camera id changed") << 1 << quint8(0x02);
    QTest::newRow("spare byte changed") << 27 << quint8(0x01);
}

void tst_FreedCommands::corruptedD1IsIgnored()
{
    QFETCH(int, index);
    QFETCH(quint8, xorMask);
    // pan 77, tilt 7 degrees: the message reported from a corrupted packet.
    QByteArray message = d1("268000", "038000", "000100", "000200");
    QVERIFY(freed::hasValidD1Checksum(message));
    message[index] = char(quint8(message.at(index)) ^ xorMask);
    // Recognition looks at type and length only. A corrupted message still counts as D1, and it is
    // the checksum that keeps parse() from reporting it.
    QVERIFY(freed::isD1Message(message));
    QVERIFY(!freed::hasValidD1Checksum(message));

    freed::QueryPTZPosition query;
    QSignalSpy ready(&query, &freed::QueryPTZPosition::ready);
    query.parse(message);
    QCOMPARE(ready.count(), 0);
}

void tst_FreedCommands::commandsAreTheViscaEncodings_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("expected");

    freed::CommandPTVelocity velocity;
    velocity.setPanSpeed(0x1F);
    velocity.setPanDirection(0x02);
    // Tilt was not set and goes out as speed 00 and direction 03, which is stop in VISCA.
    QTest::newRow("pt velocity") << velocity.packet() << hex("810106011f000203ff");
    freed::CommandPTPosition position;
    position.setAddress(3);
    // Positions travel one nibble per byte: 8999 is 0x2327, sent as 02 03 02 07. Address 3 makes
    // the first byte 0x83.
    position.setPanPosition(8999);
    QTest::newRow("pt position") << position.packet() << hex("830106020000020302070000 0000ff");
    freed::CommandZoomVelocity zoom;
    // Both arguments share one byte, 0x37: the 3 is the high nibble, and -1.0 becomes 7 in the low
    // one, its sign dropped.
    zoom.setZoom(3, -1.0);
    QTest::newRow("zoom velocity") << zoom.packet() << hex("8101040737ff");
    freed::CommandZoomPosition zoomTarget;
    zoomTarget.setZoomPosition(0x1234);
    QTest::newRow("zoom position") << zoomTarget.packet() << hex("8101044701020304ff");
    freed::CommandAutoFocus focus;
    focus.setAutoFocus(false);
    QTest::newRow("auto focus") << focus.packet() << hex("8101043803ff");
    freed::CommandPreset preset;
    preset.setAction(2);
    preset.setPresetNumber(5);
    QTest::newRow("preset") << preset.packet() << hex("8101043f0205ff");
    freed::CommandCancelCommand cancel;
    // The socket is the low nibble of the second byte, giving 0x22.
    cancel.setSocket(2);
    QTest::newRow("cancel") << cancel.packet() << hex("8122ff");
    freed::QueryPTZPosition query;
    // Only the address byte, with no body and no terminator, unlike the commands above.
    QTest::newRow("position query") << query.packet() << hex("81");
}

void tst_FreedCommands::commandsAreTheViscaEncodings()
{
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, expected);
    QCOMPARE(packet.toHex(' '), expected.toHex(' '));
}

void tst_FreedCommands::familyLogsInItsOwnCategory()
{
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    FakeConnection wire;
    freed::CommandAutoFocus focus;
    // The first send logs nothing; the second finds the command still waiting and logs its status,
    // the 1 in the message.
    focus.send(&wire);
    focus.send(&wire); // still Sent
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave the
    // handler installed for later tests.
    qInstallMessageHandler(previous);
    QCOMPARE(captured.size(), 1);
    QCOMPARE(captured.at(0).category, QStringLiteral("PTZCameraControl.freed"));
    QCOMPARE(captured.at(0).message, QStringLiteral("Strange status when sending command: 1"));
    QVERIFY(focus.isWaiting());
}

void tst_FreedCommands::decoderLogsNothing()
{
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    // In 90 61 04 FF the second byte holds the kind of reply, 6 for an error, and the socket, 1;
    // the third is the error code.
    const freed::Reply reply = freed::decodeReply(hex("906104ff"));
    qInstallMessageHandler(previous);
    QCOMPARE(reply.type, freed::ReplyType::Error);
    QCOMPARE(int(reply.socket), 1);
    QCOMPARE(reply.error, 4);
    QVERIFY(captured.isEmpty());
}

void tst_FreedCommands::errorNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("2") << 2 << "syntax error";
    QTest::newRow("3") << 3 << "command buffer is full";
    QTest::newRow("4") << 4 << "command was cancelled";
    QTest::newRow("5") << 5 << "command was canceled after it was completed";
    QTest::newRow("65") << 65 << "command can't be executed right now";
    // A code without a name of its own gets this text.
    QTest::newRow("1") << 1 << "unknown error";
}

void tst_FreedCommands::errorNames()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(freed::errorName(code)), name);
}

void tst_FreedCommands::framing_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("packets");
    QTest::newRow("command then ack") << hex("8101ff9041ff") << QByteArrayList{hex("8101ff"), hex("9041ff")};
    // 81 FF ends after two bytes, too short for a packet. It is dropped, and the packet behind it
    // must still be found.
    QTest::newRow("two-byte candidate") << hex("81ff9041ff") << QByteArrayList{hex("9041ff")};
    // Without the FF terminator nothing is handed out yet.
    QTest::newRow("incomplete") << hex("9041") << QByteArrayList{};
    // On a byte stream a D1 message is never a packet: it has no terminator
    // where one would make 3 to 16 bytes.
    QTest::newRow("d1 on a stream") << d1("008000", "000000", "000000", "000000") << QByteArrayList{};
}

void tst_FreedCommands::framing()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, packets);
    FakeConnection wire;
    // The parser is tried as a connection would use it, installed first and then fed through the
    // connection's own framing.
    wire.setPackerParser(freed::parsePacket);
    QCOMPARE(wire.frame(stream), packets);
}

QTEST_GUILESS_MAIN(tst_FreedCommands)
#include "tst_freedcommands.moc"
