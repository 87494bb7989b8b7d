/*
 * Checks how camera commands are worded, sent and matched to replies, with no camera or real time
 * involved. A command is built, given values and sent through a FakeConnection, whose written list
 * shows the exact request, while a ManualClock supplies the time for send stamps and timeouts.
 * Sending clears the pending mark and moves the reply state from Idle to Waiting; a matching reply
 * then moves it to Accepted or Failed, and a reset returns it to Idle. The free functions for
 * percent encoding, error classification and packet parsing are also tested directly. Most tests
 * are table driven, with a data function filling the rows that its partner fetches.
 */
#include "panasonic/panasoniccommand.h"

#include "fakeconnection.h"
#include "manualclock.h"

#include <QtTest>

#include <memory>

using namespace panasonic;

namespace {

// Every command kind, for table rows.
enum Kind { PTPosition, PTSpeed, ZoomSpeed, PresetSave, PresetLoad, AutoFocus };

// Lets one table drive different command classes. The concrete pointer is kept for the setters,
// which differ by class, and the base pointer for sending, reply checks and state. The constructor
// fills exactly one of the six owners for a valid kind, and set() relies on that to find the right
// class.
struct AnyCommand
{
    explicit AnyCommand(int kind)
    {
        // There is no default case: a number outside Kind leaves command null, and the tests
        // dereference it without checking, so a new kind needs a case here and a branch in set().
        switch (kind) {
        case PTPosition: position = std::make_unique<PTPositionCommand>(); command = position.get(); break;
        case PTSpeed: speed = std::make_unique<PTSpeedCommand>(); command = speed.get(); break;
        case ZoomSpeed: zoom = std::make_unique<ZoomSpeedCommand>(); command = zoom.get(); break;
        case PresetSave: save = std::make_unique<PresetSaveCommand>(); command = save.get(); break;
        case PresetLoad: load = std::make_unique<PresetLoadCommand>(); command = load.get(); break;
        case AutoFocus: focus = std::make_unique<AutoFocusCommand>(); command = focus.get(); break;
        }
    }
    // Sets the command's value(s); a negative value leaves the value alone.
    void set(int a, int b)
    {
        // The owner that is not null tells the kind. Only position and speed use b; the other
        // kinds ignore it. The casts drop high bits before the setter sees the value, so 0x1ABCD
        // arrives as 0xABCD and 330 as 74.
        if (position) {
            if (a >= 0) position->setPanPosition(quint16(a));
            if (b >= 0) position->setTiltPosition(quint16(b));
        } else if (speed) {
            if (a >= 0) speed->setPanSpeed(quint8(a));
            if (b >= 0) speed->setTiltSpeed(quint8(b));
        } else if (zoom) {
            if (a >= 0) zoom->setSpeed(quint8(a));
        } else if (save) {
            if (a >= 0) save->setPreset(quint8(a));
        } else if (load) {
            if (a >= 0) load->setPreset(quint8(a));
        } else if (focus) {
            // Zero is a real value here and means off, which is why "leave alone" has to be
            // negative.
            if (a >= 0) focus->setAutoFocusOn(a != 0);
        }
    }

    std::unique_ptr<PTPositionCommand> position;
    std::unique_ptr<PTSpeedCommand> speed;
    std::unique_ptr<ZoomSpeedCommand> zoom;
    std::unique_ptr<PresetSaveCommand> save;
    std::unique_ptr<PresetLoadCommand> load;
    std::unique_ptr<AutoFocusCommand> focus;
    // Not owned: points into whichever unique_ptr above was filled, so it is valid only as long as
    // that owner keeps its object.
    Command *command = nullptr;
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot named with the suffix _data is not a test itself: it runs first, and the slot without the
// suffix is then called once for each row.
class tst_PanasonicCommand : public QObject
{
    Q_OBJECT

private slots:
    void commandText_data();
    void commandText();
    void settersMarkPendingEvenWithoutAChange();
    void percentEncoding_data();
    void percentEncoding();
    void errorReasons_data();
    void errorReasons();
    void replyMatching_data();
    void replyMatching();
    void busyReply_data();
    void busyReply();
    void sendNeedsAnOpenConnection();
    void sentCommandIsLogged();
    void timeOut_data();
    void timeOut();
    void parserTakesEveryChunkWhole_data();
    void parserTakesEveryChunkWhole();
};

void tst_PanasonicCommand::commandText_data()
{
    // Column names and types must agree with the QFETCH lines of the test, and each streamed value
    // with its column's type. That is why the enum values are converted to int in every row.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<QByteArray>("text");

    // Rows with -1 call no setter and so pin the default text: 8000 hex for both axes here, speed
    // 50, preset 00 and auto focus off further down.
    QTest::newRow("new position") << int(PTPosition) << -1 << -1 << QByteArray("#APC80008000");
    QTest::newRow("position 1234 00FF") << int(PTPosition) << 0x1234 << 0x00FF << QByteArray("#APC123400FF");
    QTest::newRow("position extremes") << int(PTPosition) << 0xFFFF << 0 << QByteArray("#APCFFFF0000");
    // 0x1ABCD loses its top digit in the cast to 16 bits, leaving ABCD; tilt is left at its
    // default of 8000.
    QTest::newRow("position truncated") << int(PTPosition) << 0x1ABCD << -1 << QByteArray("#APCABCD8000");
    QTest::newRow("new speed") << int(PTSpeed) << -1 << -1 << QByteArray("#PTS5050");
    QTest::newRow("speed 74 50") << int(PTSpeed) << 74 << -1 << QByteArray("#PTS7450");
    QTest::newRow("speed 1 99") << int(PTSpeed) << 1 << 99 << QByteArray("#PTS0199");
    // Speeds have two decimal digits, so only the remainder by 100 is written: 123 gives 23 and
    // 200 gives 00.
    QTest::newRow("speed modulo 100") << int(PTSpeed) << 123 << 200 << QByteArray("#PTS2300");
    // 330 becomes 74 in the 8-bit cast, before any remainder is taken.
    QTest::newRow("speed truncated to 8 bits") << int(PTSpeed) << 256 + 74 << -1 << QByteArray("#PTS7450");
    QTest::newRow("new zoom") << int(ZoomSpeed) << -1 << -1 << QByteArray("#Z50");
    QTest::newRow("zoom 1") << int(ZoomSpeed) << 1 << -1 << QByteArray("#Z01");
    QTest::newRow("zoom 99") << int(ZoomSpeed) << 99 << -1 << QByteArray("#Z99");
    QTest::newRow("new save") << int(PresetSave) << -1 << -1 << QByteArray("#M00");
    QTest::newRow("save 5") << int(PresetSave) << 5 << -1 << QByteArray("#M05");
    // Presets wrap in the same way as speeds: 123 is written as 23, the text that preset 23 would
    // give.
    QTest::newRow("save 123") << int(PresetSave) << 123 << -1 << QByteArray("#M23");
    QTest::newRow("new load") << int(PresetLoad) << -1 << -1 << QByteArray("#R00");
    QTest::newRow("load 99") << int(PresetLoad) << 99 << -1 << QByteArray("#R99");
    QTest::newRow("new auto focus") << int(AutoFocus) << -1 << -1 << QByteArray("#D10");
    QTest::newRow("auto focus on") << int(AutoFocus) << 1 << -1 << QByteArray("#D11");
    QTest::newRow("auto focus off") << int(AutoFocus) << 0 << -1 << QByteArray("#D10");
}

void tst_PanasonicCommand::commandText()
{
    QFETCH(int, kind);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(QByteArray, text);

    AnyCommand any(kind);
    // Measured before the values are set, so the later comparison proves that digits are replaced
    // in place and the text never grows or shrinks. For speed it stays at 8 characters, from
    // #PTS5050 to #PTS7450.
    const int templateSize = any.command->commandText().size();
    any.set(a, b);
    QCOMPARE(any.command->commandText(), text);
    QCOMPARE(any.command->commandText().size(), templateSize);

    FakeConnection connection;
    // Rows that set nothing are sent too, so send() must succeed for a command that was never
    // marked pending.
    QVERIFY(any.command->send(&connection));
    // Comparing the whole list also proves that there was just one write. The leading # is cut off
    // and expected as %23, because a bare # would start a URL fragment: #PTS7450 goes out as
    // cmd=%23PTS7450.
    QCOMPARE(connection.written,
             QByteArrayList{"/cgi-bin/aw_ptz?cmd=%23" + text.mid(1) + "&res=1"});
}

void tst_PanasonicCommand::settersMarkPendingEvenWithoutAChange()
{
    PTSpeedCommand speed;
    QVERIFY(!speed.isPending());
    // Setting a value counts as a request to send it, even if it equals the current one. If the
    // setter skipped equal values, a caller could not repeat a command.
    speed.setPanSpeed(50); // the value it has
    QVERIFY(speed.isPending());

    FakeConnection connection;
    QVERIFY(speed.send(&connection));
    QVERIFY(!speed.isPending());
    // The same rule must hold after a send has cleared the mark, and for the tilt setter as well
    // as pan.
    speed.setTiltSpeed(50);
    QVERIFY(speed.isPending());
}

void tst_PanasonicCommand::percentEncoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("command") << QByteArray("#PTS5050") << QByteArray("%23PTS5050");
    QTest::newRow("unreserved") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    QTest::newRow("query syntax") << QByteArray("&=?/#") << QByteArray("%26%3D%3F%2F%23");
    QTest::newRow("space and plus") << QByteArray(" +") << QByteArray("%20%2B");
    QTest::newRow("percent") << QByteArray("%") << QByteArray("%25");
    // Built from hex because a string literal would end at the leading zero byte. The row also
    // requires upper case hex digits and bytes above 7F encoded as single bytes.
    QTest::newRow("control and high bytes") << QByteArray::fromHex("000d0a7fff") << QByteArray("%00%0D%0A%7F%FF");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_PanasonicCommand::percentEncoding()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, encoded);
    // Starts non-empty so that the test fails if the function overwrites its output instead of
    // appending to it.
    QByteArray out = "x=";
    appendPercentEncoded(out, text);
    QCOMPARE(out, "x=" + encoded);
}

void tst_PanasonicCommand::errorReasons_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("reason");
    QTest::newRow("eR1") << QByteArray("eR1:Z") << int(ErrorReason::Unsupported);
    QTest::newRow("eR2") << QByteArray("eR2:PTS5050") << int(ErrorReason::Busy);
    QTest::newRow("eR3") << QByteArray("eR3:M99") << int(ErrorReason::OutOfRange);
    // The letter case of the error prefix does not matter.
    QTest::newRow("ER2") << QByteArray("ER2:pTS") << int(ErrorReason::Busy);
    // An error number without a meaning of its own is still an error, so it gives Other and not
    // None.
    QTest::newRow("eR4") << QByteArray("eR4:PTS") << int(ErrorReason::Other);
    QTest::newRow("echo") << QByteArray("pTS5050") << int(ErrorReason::None);
    // Four characters with nothing after the colon do not count as an error, although the digit is
    // there.
    QTest::newRow("short") << QByteArray("eR2:") << int(ErrorReason::None);
}

void tst_PanasonicCommand::errorReasons()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, reason);
    QCOMPARE(int(errorReason(reply)), reason);
    // Ties the two functions together: a reply is busy exactly when its reason is Busy, so they
    // cannot drift apart on these rows.
    QCOMPARE(isBusyReply(reply), reason == int(ErrorReason::Busy));
}

void tst_PanasonicCommand::replyMatching_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<int>("state");

    // Copied into int constants so that the rows stream the type of the state column.
    const int waiting = Command::Waiting;
    const int accepted = Command::Accepted;
    const int failed = Command::Failed;
    QTest::newRow("speed echo") << int(PTSpeed) << QByteArray("pTS7450") << true << accepted;
    // Only the prefix is compared, so an echo without its digits is accepted, and the digits are
    // not checked against what was sent.
    QTest::newRow("speed prefix alone") << int(PTSpeed) << QByteArray("pTS") << true << accepted;
    QTest::newRow("speed unsupported") << int(PTSpeed) << QByteArray("ER1:pTS") << true << failed;
    QTest::newRow("speed busy") << int(PTSpeed) << QByteArray("ER2:pTS7450") << true << failed;
    QTest::newRow("speed error lower case") << int(PTSpeed) << QByteArray("er3:pTS") << true << failed;
    QTest::newRow("speed error mixed case") << int(PTSpeed) << QByteArray("eR1:pTS") << true << failed;
    // The form of Panasonic's command lists: the command after the colon.
    QTest::newRow("speed unsupported, published form") << int(PTSpeed) << QByteArray("eR1:PTS5050") << true << failed;
    QTest::newRow("speed busy, published form") << int(PTSpeed) << QByteArray("eR2:PTS") << true << failed;
    QTest::newRow("speed out of range, published form") << int(PTSpeed) << QByteArray("eR3:PTS0000") << true << failed;
    QTest::newRow("zoom unsupported, command name") << int(ZoomSpeed) << QByteArray("eR1:Z") << true << failed;
    QTest::newRow("zoom busy, whole command") << int(ZoomSpeed) << QByteArray("eR2:Z50") << true << failed;
    QTest::newRow("save out of range, published form") << int(PresetSave) << QByteArray("eR3:M99") << true << failed;
    QTest::newRow("focus unsupported, published form") << int(AutoFocus) << QByteArray("eR1:D11") << true << failed;
    // A well-formed error that names a different command must leave this one waiting, since its
    // own reply may still come.
    QTest::newRow("another command, published form") << int(PTSpeed) << QByteArray("eR1:Z50") << false << waiting;
    QTest::newRow("load is not save") << int(PresetLoad) << QByteArray("eR2:M05") << false << waiting;
    QTest::newRow("error without colon") << int(PTSpeed) << QByteArray("ER1") << false << waiting;
    QTest::newRow("long error without colon") << int(PTSpeed) << QByteArray("ER1pTS") << false << waiting;
    QTest::newRow("error of another command") << int(PTSpeed) << QByteArray("ER1:zS") << false << waiting;
    // The second colon is not a command name, so the length alone does not make this a match.
    QTest::newRow("error with nothing after colon") << int(PTSpeed) << QByteArray("ER1::") << false << waiting;
    QTest::newRow("too short for an error") << int(PTSpeed) << QByteArray("er") << false << waiting;
    // Case is ignored in the error prefix but not in the echo: PTS is how the command is written,
    // pTS how it is answered.
    QTest::newRow("prefix is case sensitive") << int(PTSpeed) << QByteArray("PTS7450") << false << waiting;
    QTest::newRow("truncated prefix") << int(PTSpeed) << QByteArray("pT") << false << waiting;
    QTest::newRow("empty") << int(PTSpeed) << QByteArray() << false << waiting;
    QTest::newRow("garbage") << int(PTSpeed) << QByteArray::fromHex("ff00ff0d0a") << false << waiting;
    QTest::newRow("zoom echo") << int(ZoomSpeed) << QByteArray("zS50") << true << accepted;
    QTest::newRow("zoom unsupported") << int(ZoomSpeed) << QByteArray("ER1:zS") << true << failed;
    QTest::newRow("zoom takes no speed reply") << int(ZoomSpeed) << QByteArray("pTS5050") << false << waiting;
    QTest::newRow("save echo") << int(PresetSave) << QByteArray("s05") << true << accepted;
    // Save and load both accept anything that starts with a lower case s, so the reply alone
    // cannot tell which of the two was answered.
    QTest::newRow("save any s") << int(PresetSave) << QByteArray("sXYZ") << true << accepted;
    QTest::newRow("save short error") << int(PresetSave) << QByteArray("Er2:s") << true << failed;
    QTest::newRow("load bare s") << int(PresetLoad) << QByteArray("s") << true << accepted;
    QTest::newRow("load upper case S") << int(PresetLoad) << QByteArray("S05") << false << waiting;
    QTest::newRow("focus on") << int(AutoFocus) << QByteArray("d11") << true << accepted;
    QTest::newRow("focus off") << int(AutoFocus) << QByteArray("d10") << true << accepted;
    QTest::newRow("focus upper case") << int(AutoFocus) << QByteArray("D11") << false << waiting;
    QTest::newRow("position echo") << int(PTPosition) << QByteArray("aPC80008000") << true << accepted;
}

void tst_PanasonicCommand::replyMatching()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, reply);
    QFETCH(bool, matches);
    QFETCH(int, state);

    AnyCommand any(kind);
    FakeConnection connection;
    // Sending first puts the command into Waiting, the state that a reply without a match must
    // leave untouched.
    QVERIFY(any.command->send(&connection));
    QCOMPARE(any.command->replyState(), int(Command::Waiting));
    QCOMPARE(any.command->checkReply(reply), matches);
    QCOMPARE(any.command->replyState(), state);
    // Reset has to reach Idle from each of the three states the rows end in, including Waiting
    // when no reply matched.
    any.command->resetReplyState();
    QCOMPARE(any.command->replyState(), int(Command::Idle));
}

void tst_PanasonicCommand::busyReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("busy");
    QTest::newRow("busy") << QByteArray("ER2:pTS") << true;
    QTest::newRow("busy lower case") << QByteArray("er2:zS") << true;
    QTest::newRow("unsupported") << QByteArray("ER1:pTS") << false;
    QTest::newRow("out of range") << QByteArray("ER3:pTS") << false;
    QTest::newRow("too short") << QByteArray("ER2") << false;
    QTest::newRow("not an error") << QByteArray("pTS22") << false;
}

void tst_PanasonicCommand::busyReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, busy);
    QCOMPARE(isBusyReply(reply), busy);
}

void tst_PanasonicCommand::sendNeedsAnOpenConnection()
{
    // Not passed to anything, yet it must be alive during the send: the stamp checked at the end
    // is its 4242.
    ManualClock clock(4242);
    ZoomSpeedCommand zoom;
    zoom.setSpeed(99);

    // The three refusals are a null connection, a closed one and an open one that does not take
    // the write. Each must return false.
    QVERIFY(!zoom.send(nullptr));
    FakeConnection connection;
    connection.opened = false;
    QVERIFY(!zoom.send(&connection));
    connection.opened = true;
    connection.acceptWrites = false;
    QVERIFY(!zoom.send(&connection));
    // A failed send keeps the pending mark and does not start waiting, so the same command can
    // simply be sent again, as happens below.
    QVERIFY(zoom.isPending());
    QCOMPARE(zoom.replyState(), int(Command::Idle));
    QVERIFY(connection.written.isEmpty());

    connection.acceptWrites = true;
    QVERIFY(zoom.send(&connection));
    QVERIFY(!zoom.isPending());
    QCOMPARE(zoom.replyState(), int(Command::Waiting));
    QCOMPARE(zoom.sentAt(), quint32(4242));
    QCOMPARE(connection.written, QByteArrayList{"/cgi-bin/aw_ptz?cmd=%23Z99&res=1"});
}

void tst_PanasonicCommand::sentCommandIsLogged()
{
    AutoFocusCommand focus;
    focus.setAutoFocusOn(true);
    FakeConnection connection;
    // Must come before the send. Qt Test fails the test if the announced message never appears, so
    // this line is the actual check. The inner quotes are part of the expected text.
    QTest::ignoreMessage(QtDebugMsg, "Sent packet: \"/cgi-bin/aw_ptz?cmd=%23D11&res=1\"");
    QVERIFY(focus.send(&connection));
}

void tst_PanasonicCommand::timeOut_data()
{
    QTest::addColumn<quint32>("start");
    QTest::newRow("ordinary") << quint32(1000);
    // Sent 296 ms before the counter wraps to zero: 704 ms after the wrap the
    // difference is exactly 1000.
    QTest::newRow("across the wrap") << quint32(0xFFFFFFFFu - 295);
    // The very next millisecond wraps: 1000 ms later the counter reads 999, and 999 minus
    // 0xFFFFFFFF in 32-bit unsigned arithmetic is 1000 again.
    QTest::newRow("at the top") << quint32(0xFFFFFFFFu);
}

void tst_PanasonicCommand::timeOut()
{
    QFETCH(quint32, start);
    ManualClock clock(start);
    PTSpeedCommand speed;
    QVERIFY(!speed.isTimedOut()); // idle commands never time out
    // Far beyond the limit, to show that elapsed time means nothing until something has been sent.
    clock.advance(5000);
    QVERIFY(!speed.isTimedOut());

    // The clock is moved back by going forward through the wrap: the difference is 2^32 - 5000,
    // and adding it lands on start. Without this, the rows near the top would be sent after the
    // wrap and would not test it.
    clock.advance(quint32(start - clock.now())); // back to the start
    FakeConnection connection;
    QVERIFY(speed.send(&connection));
    clock.advance(1000);
    // The limit is exclusive: exactly 1000 ms is still in time, 1001 ms is not.
    QVERIFY(!speed.isTimedOut());
    clock.advance(1);
    QVERIFY(speed.isTimedOut());

    // A reply is still accepted after the timeout has been reached; the timeout is worked out on
    // request and does not change the reply state.
    QVERIFY(speed.checkReply("pTS5050"));
    QVERIFY(!speed.isTimedOut()); // answered: no longer waiting
}

void tst_PanasonicCommand::parserTakesEveryChunkWhole_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("reply") << QByteArray("pTS5050");
    // Line ends do not split the data: two replies in one chunk stay one packet.
    QTest::newRow("two lines") << QByteArray("s05\r\nd11\r\n");
    // The chunk starts with a zero byte, so its length has to come from the size argument and not
    // from a terminator.
    QTest::newRow("binary") << QByteArray::fromHex("00ff90");
    QTest::newRow("one byte") << QByteArray("s");
}

void tst_PanasonicCommand::parserTakesEveryChunkWhole()
{
    QFETCH(QByteArray, chunk);
    const auto result = parsePacket(chunk.constData(), chunk.size());
    // The parser never asks for more data: whatever has arrived is a complete packet.
    QVERIFY(!result.incomplete);
    QCOMPARE(result.packetSize, chunk.size());
    QCOMPARE(result.packet, chunk.constData());
    QCOMPARE(result.next, chunk.constData() + chunk.size());

    FakeConnection connection;
    // Runs the same parser through the connection's framing, where one chunk must come out as one
    // packet with its bytes unchanged.
    connection.setPackerParser(&parsePacket);
    QCOMPARE(connection.frame(chunk), QByteArrayList{chunk});
}

// Supplies a main() with a core application and no GUI, so no display is needed. The moc include
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_PanasonicCommand)
#include "tst_panasoniccommand.moc"
