/*
 * Checks the VISCA camera commands and inquiries on three levels: the bytes they encode, the
 * status they move through, and how they read answers. Most of the tests are table driven: a _data
 * slot fills rows and the slot of the same name runs once per row. Commands write to a
 * FakeConnection, which records packets and can be closed or told to refuse them. Answers are
 * decoded from hex text and handed to handleReply() directly, so no camera or event loop takes
 * part. Where time matters, a ManualClock is created before the command is sent and is then
 * advanced by hand.
 */
#include "visca/viscacommands.h"
#include "visca/viscaqueries.h"

#include "fakeconnection.h"
#include "manualclock.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>

using namespace visca;

using Encode = std::function<QByteArray()>;
// Makes the row types known to Qt's meta-type system, through which addColumn(), newRow() and
// QFETCH pass the values of a row.
Q_DECLARE_METATYPE(Encode)
Q_DECLARE_METATYPE(visca::CommandStatus)

namespace {

// fromHex() skips characters that are not hex digits, so the spaces in the packets below are mere
// grouping and may even split a byte: "8101060 11f" reads as 81 01 06 01 1f. A mistyped letter is
// dropped just as silently and shifts the digits around it.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Returns a recipe, not a packet: the command is built, changed and encoded when the test function
// calls it. A row therefore holds a copyable function instead of a command, and each call starts
// from a newly built C. C has to be named by the caller, while F is deduced from the lambda.
template<typename C, typename F>
Encode encode(F setter)
{
    return [setter] {
        C command;
        setter(command);
        return command.packet();
    };
}

// Same recipe without a setter, for rows that pin the packet a command holds straight after
// construction.
template<typename C>
Encode constructed()
{
    return [] { return C().packet(); };
}

// Drives a command from Idle into `status` through the camera's answers, the
// way the controller would (socket 1 once acknowledged).
void prepare(Command &command, CommandStatus status, FakeConnection &wire)
{
    // 90 is the answer address of camera 1, the high digit of 41 marks an acknowledge and its low
    // digit gives socket 1. The completion 9051ff below has to name the same socket to be
    // accepted.
    const Reply ack = decodeReplyQuietly(hex("9041ff"));
    switch (status) {
    case CommandStatus::Idle:
        return;
    case CommandStatus::Sent:
        command.send(&wire);
        return;
    case CommandStatus::Executing:
        command.send(&wire);
        command.handleReply(ack);
        return;
    case CommandStatus::Completed:
        command.send(&wire);
        command.handleReply(ack);
        command.handleReply(decodeReplyQuietly(hex("9051ff")));
        return;
    // Cancelled before the acknowledge, so the command does not know its socket yet. It stays in
    // CancelRequested until an acknowledge brings one.
    case CommandStatus::CancelRequested:
        command.send(&wire);
        command.requestCancel();
        return;
    // Same calls as above plus the acknowledge in between. That order is what leads to Cancelling
    // with socket 1 rather than to CancelRequested.
    case CommandStatus::Cancelling:
        command.send(&wire);
        command.handleReply(ack);
        command.requestCancel();
        return;
    // An error in place of the acknowledge ends the command at once, and the socket stays 0.
    case CommandStatus::Failed:
        command.send(&wire);
        command.handleReply(decodeReplyQuietly(hex("906002ff")));
        return;
    }
}

} // namespace

// QtTest runs the private slots as test cases and takes a slot with the suffix _data as the table
// of its namesake. The two names have to change together, or the test runs without its rows and
// QFETCH finds no data.
class tst_ViscaCommands : public QObject
{
    Q_OBJECT

private slots:
    void encodings_data();
    void encodings();
    void addressDoesNotMarkDirty();
    void setterDirtiness_data();
    void setterDirtiness();
    void presetActionDecidesLongRunning();
    void timeouts();
    void sendOnMissingOrClosedConnection();
    void sendThatTheTransportRefuses();
    void sendMarksSent();
    void sendInStrangeStatusWarns();
    void cancelCommandNeverWaits();
    void replyStateMachine_data();
    void replyStateMachine();
    void completedIsEmittedOnce();
    void expiry_data();
    void expiry();
    void expiryAcrossTickWrap();
    void expiryLogsItsWarning();
    void lostAcknowledgeOfALongCommandExpiresAfter300ms_data();
    void lostAcknowledgeOfALongCommandExpiresAfter300ms();
    void queryParse_data();
    void queryParse();
    void queryConsumesOnlyDataWhileSent();
    void typeNameNamesTheClass();
};

// Expected packets for new commands first, then for single setters. In the velocity packet the
// bytes after 81 01 06 01 are pan speed, tilt speed, pan direction and tilt direction. The
// position packet has the two speeds, then pan and tilt as four bytes each with one hex digit per
// byte.
void tst_ViscaCommands::encodings_data()
{
    QTest::addColumn<Encode>("make");
    QTest::addColumn<QByteArray>("packet");

    QTest::newRow("pt velocity") << constructed<CommandPTVelocity>() << hex("810106010000 0303ff");
    QTest::newRow("pt position") << constructed<CommandPTPosition>()
                                 << hex("8101060200000000000000000000ff");
    QTest::newRow("zoom velocity") << constructed<CommandZoomVelocity>() << hex("8101040700ff");
    QTest::newRow("zoom position") << constructed<CommandZoomPosition>() << hex("810104470000 0000ff");
    QTest::newRow("auto focus") << constructed<CommandAutoFocus>() << hex("8101043800ff");
    QTest::newRow("preset") << constructed<CommandPreset>() << hex("8101043f0000ff");
    QTest::newRow("tally") << constructed<CommandTally>() << hex("81017e010a0002ff");
    QTest::newRow("tally level") << constructed<CommandTallyLevel>() << hex("81017e010a0100ff");
    QTest::newRow("cancel") << constructed<CommandCancelCommand>() << hex("8120ff");
    QTest::newRow("query pt position") << constructed<QueryPTPosition>() << hex("81090612ff");
    QTest::newRow("query zoom position") << constructed<QueryZoomPosition>() << hex("81090447ff");
    QTest::newRow("query tally") << constructed<QueryTally>() << hex("81097e010aff");
    QTest::newRow("query tally level") << constructed<QueryTallyLevel>() << hex("81097e010a01ff");
    QTest::newRow("query version") << constructed<QueryCamVersion>() << hex("81090002ff");

    QTest::newRow("address 3") << encode<CommandPTVelocity>([](auto &c) { c.setAddress(3); })
                               << hex("830106010000 0303ff");
    // The address is cut to its low four bits and joined to 0x80: -1 gives 15 and so 8f, 17 gives
    // 1 and so 81. An address out of range therefore still yields a first byte from 80 to 8f.
    QTest::newRow("address -1") << encode<CommandPTVelocity>([](auto &c) { c.setAddress(-1); })
                                << hex("8f0106010000 0303ff");
    QTest::newRow("address 17") << encode<CommandPTVelocity>([](auto &c) { c.setAddress(17); })
                                << hex("810106010000 0303ff");
    QTest::newRow("pan right half speed") << encode<CommandPTVelocity>([](auto &c) {
        c.setPanSpeed(0x1F);
        c.setPanDirection(0x02);
    }) << hex("8101060 11f000203ff");
    QTest::newRow("tilt down") << encode<CommandPTVelocity>([](auto &c) {
        c.setTiltSpeed(0x14);
        c.setTiltDirection(0x02);
    }) << hex("81010601001403 02ff");

    // 8999 is 0x2327 and travels as 02 03 02 07, highest digit first.
    QTest::newRow("pan target 8999") << encode<CommandPTPosition>([](auto &c) {
        c.setPanSpeed(0x1F);
        c.setPanPosition(8999);
    }) << hex("8101060 21f0002030207 00000000ff");
    // The fraction is cut off, not rounded: 8999.9 gives the same four bytes as 8999.
    QTest::newRow("pan target truncated") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(8999.9);
    }) << hex("81010602000002030207 00000000ff");
    // Negative targets go out as 16-bit two's complement: -100 is 0xFF9C, hence 0f 0f 09 0c.
    QTest::newRow("pan target negative") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(-100.0);
    }) << hex("8101060200000f0f090c 00000000ff");
    // Just the low 16 bits survive, so 65541 is sent as 5. Values outside the range wrap; they are
    // not limited to its ends.
    QTest::newRow("pan target wraps") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(65536 + 5);
    }) << hex("81010602000000000005 00000000ff");
    // Converting NaN, infinity or 1e300 to an integer is undefined in C++. This row and the next
    // two pin a defined result for them, position 0, so such values have to be caught before the
    // conversion.
    QTest::newRow("pan target NaN") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(std::nan(""));
    }) << hex("8101060200000000000000000000ff");
    QTest::newRow("pan target infinite") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(std::numeric_limits<double>::infinity());
    }) << hex("8101060200000000000000000000ff");
    QTest::newRow("pan target huge") << encode<CommandPTPosition>([](auto &c) {
        c.setPanPosition(1e300);
    }) << hex("8101060200000000000000000000ff");
    QTest::newRow("tilt target") << encode<CommandPTPosition>([](auto &c) {
        c.setTiltSpeed(0x1F);
        c.setTiltPosition(0x1234);
    }) << hex("810106020 01f0000000001020304ff");

    // The last byte holds the direction in its high digit and the speed from 0 to 7 in its low
    // digit. Half speed is 0.5 * 7 = 3.5, cut to 3, which with direction 2 gives 23.
    QTest::newRow("zoom tele half") << encode<CommandZoomVelocity>([](auto &c) { c.setZoom(2, 0.5); })
                                    << hex("8101040723ff");
    // The sign of the speed is dropped, since the direction is given separately: -1.0 becomes 7.
    // The next row limits 3.0 to 7 as well, so an excessive speed cannot spill into the direction
    // digit.
    QTest::newRow("zoom wide full") << encode<CommandZoomVelocity>([](auto &c) { c.setZoom(3, -1.0); })
                                    << hex("8101040737ff");
    QTest::newRow("zoom limited") << encode<CommandZoomVelocity>([](auto &c) { c.setZoom(2, 3.0); })
                                  << hex("8101040727ff");
    // With direction 0 the speed digit is cleared too: 0.7 would otherwise give 4 (4.9 cut) and
    // the byte 04.
    QTest::newRow("zoom stop") << encode<CommandZoomVelocity>([](auto &c) { c.setZoom(0, 0.7); })
                               << hex("8101040700ff");
    // NaN counts as speed 0 but leaves the direction in place, hence 20 and not 00.
    QTest::newRow("zoom NaN") << encode<CommandZoomVelocity>([](auto &c) {
        c.setZoom(2, std::nan(""));
    }) << hex("8101040720ff");
    QTest::newRow("zoom target") << encode<CommandZoomPosition>([](auto &c) {
        c.setZoomPosition(0xFFFF);
    }) << hex("810104470f0f0f0fff");

    QTest::newRow("auto focus on") << encode<CommandAutoFocus>([](auto &c) { c.setAutoFocus(true); })
                                   << hex("8101043802ff");
    QTest::newRow("manual focus") << encode<CommandAutoFocus>([](auto &c) { c.setAutoFocus(false); })
                                  << hex("8101043803ff");

    QTest::newRow("preset save 3") << encode<CommandPreset>([](auto &c) {
        c.setAction(1);
        c.setPresetNumber(3);
    }) << hex("8101043f0103ff");
    QTest::newRow("preset recall 3") << encode<CommandPreset>([](auto &c) {
        c.setAction(2);
        c.setPresetNumber(3);
    }) << hex("8101043f0203ff");
    // The number takes a single byte, so 260 (0x104) loses its upper part and is sent as preset 4.
    QTest::newRow("preset clear 260") << encode<CommandPreset>([](auto &c) {
        c.setAction(0);
        c.setPresetNumber(260);
    }) << hex("8101043f0004ff");

    // The same packet as a newly built CommandTally: its initial state already encodes "on", and
    // setting true changes no byte.
    QTest::newRow("tally on") << encode<CommandTally>([](auto &c) { c.setTally(true); })
                              << hex("81017e010a0002ff");
    QTest::newRow("tally off") << encode<CommandTally>([](auto &c) { c.setTally(false); })
                               << hex("81017e010a0003ff");
    // The second argument matters for level 1, where it turns 04 into 06. Level 2 gives 05 either
    // way, and levels 0 and 3 both end up as 00.
    QTest::newRow("tally level 1") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(1, false);
    }) << hex("81017e010a0104ff");
    QTest::newRow("tally level 1 matched") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(1, true);
    }) << hex("81017e010a0106ff");
    QTest::newRow("tally level 2") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(2, false);
    }) << hex("81017e010a0105ff");
    QTest::newRow("tally level 2 matched") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(2, true);
    }) << hex("81017e010a0105ff");
    QTest::newRow("tally level 3") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(3, true);
    }) << hex("81017e010a0100ff");
    QTest::newRow("tally level 0") << encode<CommandTallyLevel>([](auto &c) {
        c.setTallyLevel(0, false);
    }) << hex("81017e010a0100ff");

    QTest::newRow("cancel socket 2") << encode<CommandCancelCommand>([](auto &c) { c.setSocket(2); })
                                     << hex("8122ff");
    // The socket fills the low digit of the second byte: 0x31 is masked to 1 and gives 21.
    // Unmasked, its upper bits would reach the digit that makes the packet a cancel.
    QTest::newRow("cancel socket masked") << encode<CommandCancelCommand>([](auto &c) {
        c.setAddress(3);
        c.setSocket(0x31);
    }) << hex("8321ff");
}

void tst_ViscaCommands::encodings()
{
    QFETCH(Encode, make);
    QFETCH(QByteArray, packet);
    // Compares spaced hex text instead of raw bytes, so that a failure prints both packets
    // readably.
    QCOMPARE(make().toHex(' '), packet.toHex(' '));
}

// Address and socket say where a packet goes, not what it asks for. Setting them must not make a
// command look as if it had a new value to send.
void tst_ViscaCommands::addressDoesNotMarkDirty()
{
    CommandPTPosition position;
    CommandCancelCommand cancel;
    position.setAddress(3);
    cancel.setSocket(1);
    QVERIFY(!position.dirty());
    QVERIFY(!cancel.dirty());
}

void tst_ViscaCommands::setterDirtiness_data()
{
    // Each row calls one setter on a new (clean) command with the value the
    // packet already holds. The velocity command changes only on a new value,
    // so a joystick that repeats itself sends nothing new.
    QTest::addColumn<Encode>("make"); // "1" when the command became dirty
    QTest::addColumn<bool>("dirty");

    // Turns a yes or no into "1" or "0", so that the rows can reuse Encode as their column type.
    // As with encode(), the command lives inside the lambda and is built when the row runs.
    auto dirtyAfter = [](auto setter) {
        return Encode([setter] { return QByteArray(setter() ? "1" : "0"); });
    };
    QTest::newRow("velocity pan speed unchanged") << dirtyAfter([] {
        CommandPTVelocity c;
        c.setPanSpeed(0);
        return c.dirty();
    }) << false;
    QTest::newRow("velocity pan speed changed") << dirtyAfter([] {
        CommandPTVelocity c;
        c.setPanSpeed(5);
        return c.dirty();
    }) << true;
    // 3 is the direction byte a new velocity command starts with, as the "pt velocity" packet
    // shows, so none of these three calls changes anything.
    QTest::newRow("velocity directions unchanged") << dirtyAfter([] {
        CommandPTVelocity c;
        c.setPanDirection(3);
        c.setTiltDirection(3);
        c.setTiltSpeed(0);
        return c.dirty();
    }) << false;
    // From here on an equal value still marks the command dirty, unlike with the velocity command.
    // Asking again for the same target, zoom or tally therefore counts as a new request.
    QTest::newRow("position pan speed unchanged") << dirtyAfter([] {
        CommandPTPosition c;
        c.setPanSpeed(0);
        return c.dirty();
    }) << true;
    QTest::newRow("position target unchanged") << dirtyAfter([] {
        CommandPTPosition c;
        c.setTiltPosition(0);
        return c.dirty();
    }) << true;
    QTest::newRow("zoom unchanged") << dirtyAfter([] {
        CommandZoomVelocity c;
        c.setZoom(0, 0);
        return c.dirty();
    }) << true;
    // The send in the middle clears the dirty flag left by the first call. Without it the row
    // could not tell whether the second, equal call sets the flag by itself.
    QTest::newRow("tally off twice") << dirtyAfter([] {
        CommandTally c;
        FakeConnection wire;
        c.setTally(false);
        c.send(&wire);
        c.setTally(false);
        return c.dirty();
    }) << true;
    QTest::newRow("tally level unchanged") << dirtyAfter([] {
        CommandTallyLevel c;
        c.setTallyLevel(0, false);
        return c.dirty();
    }) << true;
    QTest::newRow("preset number") << dirtyAfter([] {
        CommandPreset c;
        c.setPresetNumber(0);
        return c.dirty();
    }) << true;
}

void tst_ViscaCommands::setterDirtiness()
{
    QFETCH(Encode, make);
    QFETCH(bool, dirty);
    QCOMPARE(make() == "1", dirty);
}

// Action 0, the initial one, and action 2 are long running, while action 1 is not. The last step
// goes back from 1 to 2 to show that setAction() can raise the flag again as well as clear it.
void tst_ViscaCommands::presetActionDecidesLongRunning()
{
    CommandPreset preset;
    QVERIFY(preset.longRunning());
    preset.setAction(2);
    QVERIFY(preset.longRunning());
    preset.setAction(1);
    QVERIFY(!preset.longRunning());
    QCOMPARE(preset.action(), quint8(1));
    preset.setAction(2);
    QVERIFY(preset.longRunning());
}

// Milliseconds. Commands that wait for a movement get 10000, the rest 300. For the long ones this
// is the wait after the acknowledge; the acknowledge itself is due within 300.
void tst_ViscaCommands::timeouts()
{
    QCOMPARE(CommandPTVelocity().timeout(), 300);
    QCOMPARE(CommandPTPosition().timeout(), 10000);
    QCOMPARE(CommandZoomPosition().timeout(), 10000);
    QCOMPARE(CommandPreset().timeout(), 10000);
    QCOMPARE(CommandTally().timeout(), 300);
    QCOMPARE(QueryPTPosition().timeout(), 300);
    QVERIFY(CommandPTPosition().longRunning());
    QVERIFY(CommandZoomPosition().longRunning());
    QVERIFY(!CommandZoomVelocity().longRunning());
}

// A failed send must leave no trace: nothing is written, the status stays Idle and the dirty flag
// stays set, so the value is still pending and can be sent later.
void tst_ViscaCommands::sendOnMissingOrClosedConnection()
{
    CommandAutoFocus focus;
    focus.setAutoFocus(true);
    QVERIFY(!focus.send(nullptr));
    FakeConnection wire;
    wire.opened = false;
    QVERIFY(!focus.send(&wire));
    QVERIFY(wire.written.isEmpty());
    QVERIFY(focus.dirty());
    QCOMPARE(focus.status(), CommandStatus::Idle);
}

// Here the connection is open but the write fails. The sent time must still be 0 although the
// clock stands at 5000, so time, status and dirty flag may change only after the write has
// succeeded.
void tst_ViscaCommands::sendThatTheTransportRefuses()
{
    ManualClock clock(5000);
    CommandAutoFocus focus;
    focus.setAutoFocus(true);
    FakeConnection wire;
    wire.acceptWrites = false;
    QVERIFY(!focus.send(&wire));
    QVERIFY(focus.dirty());
    QCOMPARE(focus.status(), CommandStatus::Idle);
    QCOMPARE(focus.sentTime(), quint32(0));
}

void tst_ViscaCommands::sendMarksSent()
{
    // The clock is not passed to the command, yet its 5000 turns up as the sent time. It has to
    // exist before the send and stay alive while the command uses the time.
    ManualClock clock(5000);
    CommandAutoFocus focus;
    focus.setAutoFocus(true);
    FakeConnection wire;
    QVERIFY(focus.send(&wire));
    QCOMPARE(wire.written, QByteArrayList{hex("8101043802ff")});
    QVERIFY(!focus.dirty());
    QCOMPARE(focus.status(), CommandStatus::Sent);
    QCOMPARE(focus.sentTime(), quint32(5000));
    // reset() clears the sent time together with the status, which takes the command back to its
    // state before the send.
    focus.reset();
    QCOMPARE(focus.status(), CommandStatus::Idle);
    QCOMPARE(focus.sentTime(), quint32(0));
}

void tst_ViscaCommands::sendInStrangeStatusWarns()
{
    CommandAutoFocus focus;
    FakeConnection wire;
    focus.send(&wire);
    // Has to be announced before the send that logs it, and the test fails if the message does not
    // come. The 1 is the numeric value of Sent, so reordering CommandStatus would change this
    // text.
    QTest::ignoreMessage(QtWarningMsg, "Strange status when sending command: 1");
    // The warning does not stop the send: the second packet is written as well.
    QVERIFY(focus.send(&wire));
    QCOMPARE(wire.written.size(), 2);
}

// A cancel stays Idle after a successful send, so it waits for no answer of its own and cannot
// expire. Since the status is the same after a refused write, the return value alone tells the two
// apart.
void tst_ViscaCommands::cancelCommandNeverWaits()
{
    CommandCancelCommand cancel;
    cancel.setSocket(2);
    FakeConnection wire;
    QVERIFY(cancel.send(&wire));
    QCOMPARE(wire.written, QByteArrayList{hex("8122ff")});
    QCOMPARE(cancel.status(), CommandStatus::Idle);
    wire.acceptWrites = false;
    QVERIFY(!cancel.send(&wire));
    QCOMPARE(cancel.status(), CommandStatus::Idle);
}

// Each row is a starting status, one answer, whether the command takes it, and the status and
// socket afterwards. In the second byte of an answer the high digit is the kind (4 acknowledge, 5
// completion, 6 error) and the low digit the socket; an error code follows. An answer that is not
// taken must leave the command as it was.
void tst_ViscaCommands::replyStateMachine_data()
{
    QTest::addColumn<CommandStatus>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<CommandStatus>("result");
    QTest::addColumn<int>("socket");

    using S = CommandStatus;
    QTest::newRow("sent, ack 1") << S::Sent << hex("9041ff") << true << S::Executing << 1;
    QTest::newRow("sent, ack 2") << S::Sent << hex("9042ff") << true << S::Executing << 2;
    // Socket 0 means "none" in this table. An acknowledge without a usable socket is refused, as a
    // later completion could not be matched to it.
    QTest::newRow("sent, ack socket 0") << S::Sent << hex("9040ff") << false << S::Sent << 0;
    QTest::newRow("sent, syntax error") << S::Sent << hex("906002ff") << true << S::Failed << 0;
    QTest::newRow("sent, buffer full") << S::Sent << hex("906003ff") << true << S::Failed << 0;
    // While Sent, an error is taken whatever socket it names, because the command has none of its
    // own to compare it with.
    QTest::newRow("sent, not executable") << S::Sent << hex("906141ff") << true << S::Failed << 0;
    QTest::newRow("sent, cancelled") << S::Sent << hex("906004ff") << true << S::Failed << 0;
    QTest::newRow("sent, completion") << S::Sent << hex("9051ff") << false << S::Sent << 0;
    // The command has address 1, whose answers begin with 90; a0 belongs to address 2.
    QTest::newRow("sent, other camera") << S::Sent << hex("a041ff") << false << S::Sent << 0;
    QTest::newRow("sent, unknown") << S::Sent << hex("9071ff") << false << S::Sent << 0;
    // A finished command gives its socket back, so 0 is expected here and in the Failed rows.
    QTest::newRow("executing, completion") << S::Executing << hex("9051ff") << true << S::Completed << 0;
    QTest::newRow("executing, other socket") << S::Executing << hex("9052ff") << false << S::Executing << 1;
    QTest::newRow("executing, completion 0") << S::Executing << hex("9050ff") << false << S::Executing << 1;
    // An error for socket 0 still ends an executing command, while a completion for socket 0 in
    // the row above does not. An error that names another socket is left for its owner.
    QTest::newRow("executing, error 0") << S::Executing << hex("906041ff") << true << S::Failed << 0;
    QTest::newRow("executing, error own") << S::Executing << hex("906104ff") << true << S::Failed << 0;
    QTest::newRow("executing, error other") << S::Executing << hex("906204ff") << false << S::Executing << 1;
    QTest::newRow("executing, ack") << S::Executing << hex("9042ff") << false << S::Executing << 1;
    // The late acknowledge supplies the socket that a cancel needs, here 2, and moves the command
    // on to Cancelling instead of Executing.
    QTest::newRow("cancel requested, ack") << S::CancelRequested << hex("9042ff") << true << S::Cancelling << 2;
    QTest::newRow("cancel requested, ack 0") << S::CancelRequested << hex("9040ff") << false << S::CancelRequested << 0;
    // While Cancelling, the codes 04 and 05 for the own socket end the command, both as Failed.
    // Other errors, errors for socket 0 and even a completion are not taken, so without one of
    // those two answers the command is left to expire.
    QTest::newRow("cancelling, cancelled") << S::Cancelling << hex("906104ff") << true << S::Failed << 0;
    QTest::newRow("cancelling, too late") << S::Cancelling << hex("906105ff") << true << S::Failed << 0;
    QTest::newRow("cancelling, not executable") << S::Cancelling << hex("906141ff") << false << S::Cancelling << 1;
    QTest::newRow("cancelling, error 0") << S::Cancelling << hex("906004ff") << false << S::Cancelling << 1;
    QTest::newRow("cancelling, completion") << S::Cancelling << hex("9051ff") << false << S::Cancelling << 1;
    QTest::newRow("idle, ack") << S::Idle << hex("9041ff") << false << S::Idle << 0;
    QTest::newRow("completed, completion") << S::Completed << hex("9051ff") << false << S::Completed << 0;
    QTest::newRow("failed, error") << S::Failed << hex("906002ff") << false << S::Failed << 0;
}

void tst_ViscaCommands::replyStateMachine()
{
    QFETCH(CommandStatus, status);
    QFETCH(QByteArray, reply);
    QFETCH(bool, consumed);
    QFETCH(CommandStatus, result);
    QFETCH(int, socket);

    FakeConnection wire;
    CommandPTPosition command;
    prepare(command, status, wire);
    QCOMPARE(command.status(), status);
    // Connected after prepare(), so the completion that prepare() itself causes for the Completed
    // rows is not counted.
    QSignalSpy completed(&command, &Command::completed);
    QCOMPARE(command.handleReply(decodeReplyQuietly(reply)), consumed);
    QCOMPARE(command.status(), result);
    QCOMPARE(int(command.socket()), socket);
    // One signal is due when this very answer completed the command. The test on consumed covers
    // the row that starts out Completed and ignores a second completion.
    QCOMPARE(completed.count(), result == CommandStatus::Completed && consumed ? 1 : 0);
}

void tst_ViscaCommands::completedIsEmittedOnce()
{
    FakeConnection wire;
    CommandPTPosition command;
    QSignalSpy completed(&command, &Command::completed);
    command.send(&wire);
    QVERIFY(command.handleReply(decodeReplyQuietly(hex("9041ff"))));
    QVERIFY(command.handleReply(decodeReplyQuietly(hex("9051ff"))));
    // The repeated completion finds the command Completed and its socket given back, so it is
    // refused and emits nothing.
    QVERIFY(!command.handleReply(decodeReplyQuietly(hex("9051ff"))));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).value<Command *>(), static_cast<Command *>(&command));
}

// Uses a command with the short timeout, so the limit is 300 ms in each waiting status. The rows
// sit on both sides of the edge: 299 still waits, exactly 300 has expired. Statuses that wait for
// nothing do not expire, however long they last.
void tst_ViscaCommands::expiry_data()
{
    QTest::addColumn<CommandStatus>("status");
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<bool>("expired");

    using S = CommandStatus;
    QTest::newRow("sent 299") << S::Sent << 299 << false;
    QTest::newRow("sent 300") << S::Sent << 300 << true;
    QTest::newRow("executing 299") << S::Executing << 299 << false;
    QTest::newRow("executing 300") << S::Executing << 300 << true;
    QTest::newRow("cancel requested 300") << S::CancelRequested << 300 << true;
    // A cancel that the camera never answers must not hold a place forever.
    QTest::newRow("cancelling 299") << S::Cancelling << 299 << false;
    QTest::newRow("cancelling 300") << S::Cancelling << 300 << true;
    QTest::newRow("idle") << S::Idle << 100000 << false;
    QTest::newRow("completed") << S::Completed << 100000 << false;
    QTest::newRow("failed") << S::Failed << 100000 << false;
}

void tst_ViscaCommands::expiry()
{
    QFETCH(CommandStatus, status);
    QFETCH(int, elapsed);
    QFETCH(bool, expired);

    // Time stands still while prepare() runs, so send and acknowledge both fall on 1000 and
    // elapsed counts from either.
    ManualClock clock(1000);
    FakeConnection wire;
    CommandTally command; // 300 ms
    prepare(command, status, wire);
    clock.advance(quint32(elapsed));
    QCOMPARE(command.hasExpired(), expired);
}

// The start lies 16 ms before the 32-bit counter wraps, so after 299 ms the clock reads 283.
// Unsigned subtraction still gives 283 - 0xFFFFFFF0 = 299. Comparing the time with a precomputed
// deadline instead of subtracting would fail around the wrap.
void tst_ViscaCommands::expiryAcrossTickWrap()
{
    ManualClock clock(0xFFFFFFF0u);
    FakeConnection wire;
    CommandTally command;
    command.send(&wire);
    clock.advance(299); // the counter wraps meanwhile
    QVERIFY(clock.now() < 0xFFFFFFF0u);
    QVERIFY(!command.hasExpired());
    clock.advance(1);
    QVERIFY(command.hasExpired());
}

void tst_ViscaCommands::expiryLogsItsWarning()
{
    ManualClock clock(1000);
    FakeConnection wire;
    CommandPTPosition command;
    prepare(command, CommandStatus::Executing, wire);
    clock.advance(12345);
    // 12345 ms are logged as 12.3 s, and socket 1 comes from the acknowledge in prepare(). This
    // test calls isExpired(), which logs, where the others ask hasExpired().
    QTest::ignoreMessage(QtWarningMsg,
                         "Command expired! (visca::CommandPTPosition, socket: 1 12.3 s)");
    QVERIFY(command.isExpired());
}

void tst_ViscaCommands::lostAcknowledgeOfALongCommandExpiresAfter300ms_data()
{
    // A long command used to wait its 10 s for the acknowledge as well.
    QTest::addColumn<CommandStatus>("status");
    QTest::addColumn<int>("ackAfter"); // ms after the send; -1: no acknowledge
    QTest::addColumn<int>("elapsed");  // ms after the acknowledge, or the send
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("remaining");

    using S = CommandStatus;
    QTest::newRow("sent 299") << S::Sent << -1 << 299 << false << 1;
    QTest::newRow("sent 300") << S::Sent << -1 << 300 << true << 0;
    QTest::newRow("cancel requested 300") << S::CancelRequested << -1 << 300 << true << 0;
    // The 10 s run from the acknowledge, not from the send.
    QTest::newRow("executing 9999 after a late ack") << S::Executing << 250 << 9999 << false << 1;
    QTest::newRow("executing 10000 after a late ack") << S::Executing << 250 << 10000 << true << 0;
    QTest::newRow("cancelling 9999 after a late ack") << S::Cancelling << 250 << 9999 << false << 1;
    QTest::newRow("cancelling 10000 after a late ack") << S::Cancelling << 250 << 10000 << true << 0;
    // The acknowledge arrives 1 ms before the short limit and opens the full 10000 ms, with
    // nothing taken off for the 299 already spent.
    QTest::newRow("executing at the ack") << S::Executing << 299 << 0 << false << 10000;
}

void tst_ViscaCommands::lostAcknowledgeOfALongCommandExpiresAfter300ms()
{
    QFETCH(CommandStatus, status);
    QFETCH(int, ackAfter);
    QFETCH(int, elapsed);
    QFETCH(bool, expired);
    QFETCH(int, remaining);

    ManualClock clock(1000);
    FakeConnection wire;
    CommandPTPosition command;
    QCOMPARE(command.timeout(), 10000);
    QVERIFY(command.send(&wire));
    // A negative ackAfter skips the acknowledge, and elapsed then counts from the send.
    if (ackAfter >= 0) {
        clock.advance(quint32(ackAfter));
        QVERIFY(command.handleReply(decodeReplyQuietly(hex("9041ff"))));
    }
    // One call serves both cancel statuses: without an acknowledge it leads to CancelRequested,
    // after one to Cancelling. It therefore has to come after the step above.
    if (status == CommandStatus::CancelRequested || status == CommandStatus::Cancelling)
        command.requestCancel();
    QCOMPARE(command.status(), status);
    clock.advance(quint32(elapsed));
    QCOMPARE(command.hasExpired(), expired);
    // Has to agree with hasExpired(): 0 once the limit is reached, otherwise the milliseconds
    // still to go.
    QCOMPARE(command.remainingWait(), quint32(remaining));
}

// The data is the bare payload, without address, kind or closing ff. An empty ready list stands
// for data that must be dropped without a signal.
void tst_ViscaCommands::queryParse_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QVariantList>("ready"); // empty: no signal

    // Positions are read back unsigned: 0f 0f 09 0c is 0xFF9C = 65436, although a command sends
    // -100 with the same digits. Tilt is 00 00 01 00, which is 0x0010 = 16.
    QTest::newRow("pt position") << "pt" << hex("0f0f090c00000100")
                                 << QVariantList{65536.0 - 100, 16.0};
    // A ninth byte is tolerated and has no effect on the values. It is still checked, though:
    // further down, a ninth byte of 10 makes the whole answer invalid.
    QTest::newRow("pt position long") << "pt" << hex("000000010000000200")
                                      << QVariantList{1.0, 2.0};
    QTest::newRow("pt position short") << "pt" << hex("0f0f090c000001") << QVariantList{};
    QTest::newRow("zoom position") << "zoom" << hex("0f0f0f0f") << QVariantList{65535.0};
    QTest::newRow("zoom position short") << "zoom" << hex("0f0f0f") << QVariantList{};
    // Garbage that looks like a position answer: a byte above 0x0F.
    QTest::newRow("pt high nibble in pan") << "pt" << hex("1f0f090c00000100") << QVariantList{};
    QTest::newRow("pt high nibble in tilt") << "pt" << hex("00000001000000f0") << QVariantList{};
    QTest::newRow("pt all ff") << "pt" << hex("ffffffffffffffff") << QVariantList{};
    QTest::newRow("pt long, high ninth byte") << "pt" << hex("000000010000000210") << QVariantList{};
    QTest::newRow("zoom high nibble") << "zoom" << hex("00800000") << QVariantList{};
    QTest::newRow("zoom high nibble last") << "zoom" << hex("00000010") << QVariantList{};
    QTest::newRow("tally on") << "tally" << hex("02") << QVariantList{true};
    // The tally queries look at the low digit and ignore the high one instead of rejecting the
    // data: 10 reads as off, and 16 below reads as level 6.
    QTest::newRow("tally high nibble only") << "tally" << hex("10") << QVariantList{false};
    QTest::newRow("tally empty") << "tally" << QByteArray() << QVariantList{};
    QTest::newRow("tally level") << "level" << hex("16") << QVariantList{6};
    // Three 16-bit numbers, high byte first, then a single byte: 00 01, 05 13, 01 00 and 02. Seven
    // bytes are needed, so the six of the "version short" row give no signal.
    QTest::newRow("version") << "version" << hex("00010513010002")
                             << QVariantList{1, 0x0513, 0x0100, 2};
    // Bytes from 80 up must not be sign extended: 80 ff has to give 33023, not a negative number,
    // even where char is signed.
    QTest::newRow("version high bytes") << "version" << hex("ffffffff80ff09")
                                        << QVariantList{0xFFFF, 0xFFFF, 0x80FF, 9};
    QTest::newRow("version short") << "version" << hex("000105130100") << QVariantList{};
}

void tst_ViscaCommands::queryParse()
{
    QFETCH(QString, query);
    QFETCH(QByteArray, data);
    QFETCH(QVariantList, ready);

    QueryPTPosition pt;
    QueryZoomPosition zoom;
    QueryTally tally;
    QueryTallyLevel level;
    QueryCamVersion version;
    // All queries are built, and the row's name picks one; a name that matches none of the first
    // four means the version query. parse() is then called through the base class without any
    // send, so status plays no part here.
    Query *target = query == "pt" ? static_cast<Query *>(&pt)
                  : query == "zoom" ? static_cast<Query *>(&zoom)
                  : query == "tally" ? static_cast<Query *>(&tally)
                  : query == "level" ? static_cast<Query *>(&level)
                                     : static_cast<Query *>(&version);
    // The ready() signals differ in their arguments, so the signal is looked up by its signature
    // text. A text that matches no signal gives an invalid spy, which isValid() below reports;
    // otherwise the rows that expect no signal would pass for the wrong reason.
    QSignalSpy spy(target, target->metaObject()->method(
                               target->metaObject()->indexOfSignal(
                                   query == "pt" ? "ready(double,double)"
                                   : query == "zoom" ? "ready(double)"
                                   : query == "tally" ? "ready(bool)"
                                   : query == "level" ? "ready(int)"
                                                      : "ready(int,int,int,int)")));
    QVERIFY(spy.isValid());
    target->parse(data);
    if (ready.isEmpty()) {
        QCOMPARE(spy.count(), 0);
        return;
    }
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).size(), ready.size());
    // Compares as text, so that an expected value and a signal argument may differ in numeric
    // type.
    for (int i = 0; i < ready.size(); ++i)
        QCOMPARE(spy.at(0).at(i).toString(), ready.at(i).toString());
}

void tst_ViscaCommands::queryConsumesOnlyDataWhileSent()
{
    FakeConnection wire;
    QueryZoomPosition zoom;
    QSignalSpy ready(&zoom, &QueryZoomPosition::ready);
    QSignalSpy completed(&zoom, &Command::completed);
    // Answer address a0, socket 0 and the payload 00 01 02 03, which makes 0x0123 = 291.
    const Reply data = decodeReplyQuietly(hex("a05000010203ff"));
    QVERIFY(!zoom.handleReply(data)); // not sent
    zoom.send(&wire);
    // Neither an acknowledge nor a completion without data ends an inquiry. Both are refused and
    // it stays Sent, still ready for the data that follows.
    QVERIFY(!zoom.handleReply(decodeReplyQuietly(hex("9041ff"))));
    QVERIFY(!zoom.handleReply(decodeReplyQuietly(hex("9051ff"))));
    // Any address: the inquiry does not check who answers.
    QVERIFY(zoom.handleReply(data));
    QCOMPARE(zoom.status(), CommandStatus::Completed);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toDouble(), double(0x0123));
    QCOMPARE(completed.count(), 1);

    // Short data still completes the inquiry, without a ready().
    zoom.reset();
    zoom.send(&wire);
    QVERIFY(zoom.handleReply(decodeReplyQuietly(hex("905001ff"))));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(completed.count(), 2);
}

// The names carry the namespace, and the expired warning prints them in the same form. toString()
// adds the current packet as spaced upper-case hex.
void tst_ViscaCommands::typeNameNamesTheClass()
{
    CommandPTVelocity velocity;
    QCOMPARE(velocity.typeName(), QStringLiteral("visca::CommandPTVelocity"));
    QCOMPARE(velocity.toString(), QStringLiteral("visca::CommandPTVelocity: 81 01 06 01 00 00 03 03 FF"));
    QueryCamVersion version;
    QCOMPARE(version.typeName(), QStringLiteral("visca::QueryCamVersion"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// here because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ViscaCommands)
#include "tst_viscacommands.moc"
