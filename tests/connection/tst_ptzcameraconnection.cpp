/*
 * Runs PTZCameraConnection over a real serial port on one side of a pseudo-terminal, while the
 * test writes and reads raw bytes on the other. Incoming bytes go from the port's readyRead
 * through an installed parser, which cuts them into packets for the packetRead signal and an
 * optional sink. The tests check that framing, what receivers may do in the middle of a delivery,
 * the count of unwritten bytes, the open and close signals and the limited logging. The port works
 * from the event loop, so a test has to wait after writing before it looks at the result.
 */
#include "common/loglimit.h"
#include "connection/ptzcameraconnection.h"
#include "manualclock.h"
#include "ptypair.h"

#include <QSerialPort>
#include <QtTest>

namespace {

using ParseResult = PTZCameraConnection::ParseResult;

// A scripted terminated-packet parser: a packet runs from 'S' to ';'. Bytes
// before an 'S' are garbage; 'J' claims to skip far beyond the end of the data
// (which framing must survive by emptying its buffer).
ParseResult scriptedParser(const char *data, int size)
{
    // For "xS1;y" the first call returns "S1;" with `next` at the "y"; a second call on the rest
    // finds no start and moves `next` to the end, which drops the "y".
    ParseResult r;
    const char *end = data + size;
    const char *p = data;
    while (p < end && *p != 'S' && *p != 'J')
        ++p;
    if (p == end) {
        r.next = end;
        return r;
    }
    if (*p == 'J') {
        r.next = end + 5;
        return r;
    }
    for (const char *q = p + 1; q < end; ++q) {
        if (*q == ';') {
            r.packet = p;
            // The size counts both the 'S' and the ';': in "S1;" q stands 2 behind p, which gives
            // 3.
            r.packetSize = int(q - p + 1);
            r.next = q + 1;
            return r;
        }
    }
    // Pointing `next` at the 'S' gives up the garbage before it but keeps the unfinished packet:
    // of "junkS12" three bytes stay.
    r.incomplete = true;
    r.next = p;
    return r;
}

// A parser that keeps everything as the start of a packet that never ends.
ParseResult neverLetsGo(const char *data, int)
{
    // `next` stays at the start, so nothing is consumed and the connection's own limit is all that
    // stops the buffer from growing.
    ParseResult r;
    r.incomplete = true;
    r.next = data;
    return r;
}

// Counts the lines of "PTZCameraControl" that contain `text` while it lives.
class LineCounter
{
public:
    explicit LineCounter(const char *text) : text(QString::fromLatin1(text))
    {
        // A message handler is a plain function with no argument for an object, so it reaches the
        // counter through this static pointer. It is set before the handler goes in, and one
        // counter at a time may live.
        current = this;
        previous = qInstallMessageHandler(&LineCounter::handler);
    }
    ~LineCounter()
    {
        // The handler reads `current` without a check, so it has to be taken out before the
        // pointer is cleared.
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList lines;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The text alone decides what is counted. Of the other lines, those of "PTZCameraControl"
        // are swallowed here and the rest go on to the handler that was installed before.
        if (message.contains(current->text))
            current->lines.append(message);
        else if (qstrcmp(context.category, "PTZCameraControl") != 0)
            current->previous(type, context, message);
    }
    static LineCounter *current;
    const QString text;
    QtMessageHandler previous = nullptr;
};
LineCounter *LineCounter::current = nullptr;

// The base transport over a real byte-stream device: a serial port opened on
// the slave side of a pseudo-terminal.
class StreamConnection : public PTZCameraConnection
{
    Q_OBJECT
public:
    explicit StreamConnection(const QString &portName = QString())
    {
        // Without a name `device` stays empty, which is a different case from a port that exists
        // but is closed: the first fails silently, the second emits error().
        if (portName.isEmpty())
            return;
        auto *port = new QSerialPort(portName);
        connect(port, &QIODevice::bytesWritten, this, &StreamConnection::onBytesWritten);
        connect(port, &QIODevice::readyRead, this, &StreamConnection::onBytesRead);
        device.reset(port);
    }
    using PTZCameraConnection::onBytesWritten;
    qint64 pending() const { return bytesPending; }
    // The cast holds because the constructor puts nothing but a QSerialPort into `device`.
    QSerialPort *port() const { return static_cast<QSerialPort *>(device.data()); }

    // open(), with the reason in the failure message.
    bool openForTest()
    {
        QString reason;
        // The lambda writes to a local variable, so the connection must be cut again before this
        // function returns.
        const auto c = connect(this, &PTZCameraConnection::error, [&reason](const QString &m) { reason = m; });
        const bool opened = open();
        disconnect(c);
        if (!opened)
            qWarning("open failed: %s", qPrintable(reason));
        return opened;
    }
};

// A packet sink that records what it gets and runs a step of the test at a
// given packet, as a controller's handler may.
class RecordingSink : public PTZCameraConnection::PacketSink
{
public:
    void packetReceived(const QByteArray &packet) override
    {
        // The copy is taken before the step runs, because a step may delete the connection that
        // delivers the packet.
        packets.append(packet);
        // The current packet is already counted, so atPacket 1 means the first one, and the
        // default 0 never matches.
        if (atPacket == packets.size() && step)
            step();
    }
    QByteArrayList packets;
    int atPacket = 0;
    std::function<void()> step;
};

} // namespace

class tst_PTZCameraConnection : public QObject
{
    Q_OBJECT

private slots:
    void withoutADeviceNothingHappens();
    void openAnnouncesAndRefusesTwice();
    void closeAnnouncesEvenWhenNeverOpened();
    void framing_data();
    void framing();
    void incompletePacketWaitsForTheRest();
    void bytesWaitInTheDeviceUntilAParserIsInstalled();
    void lineNoiseIsLoggedAFewTimesNotOncePerRead();
    void aParserThatNeverLetsGoCannotGrowTheBuffer();
    void writeBookkeepingFollowsBytesWritten();
    void partialWriteReportsEmitReadyOnce();
    void writeOnAClosedDeviceFails();
    void destructionClosesAndAnnounces();
    void aSinkTakesEveryPacketBesideTheReceiversOfPacketRead();
    void aSinkThatKeepsNoCopySeesEachPacketWhole();
    void aSinkReplacedDuringAReadGetsNothingMore();
    void aSinkThatDeletesTheConnectionEndsTheRead();
    void aRetiredConnectionIsSilentToItsSink();
    void aReadFromInsideAReceiverKeepsStreamOrder();
    void aParserInstalledByAReceiverFramesTheRest();
};

void tst_PTZCameraConnection::withoutADeviceNothingHappens()
{
    StreamConnection c;
    QSignalSpy connected(&c, &PTZCameraConnection::connected);
    QSignalSpy disconnected(&c, &PTZCameraConnection::disconnected);
    QSignalSpy error(&c, &PTZCameraConnection::error);
    QVERIFY(!c.open());
    QVERIFY(!c.close());
    QVERIFY(!c.writePacket("abc"));
    QVERIFY(!c.isOpen());
    QVERIFY(!c.isReadyToWrite());
    QCOMPARE(connected.count() + disconnected.count() + error.count(), 0);
}

void tst_PTZCameraConnection::openAnnouncesAndRefusesTwice()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    QSignalSpy connected(&c, &PTZCameraConnection::connected);
    // The expected message has to be announced before the call that logs it; the test also fails
    // if it does not come.
    QTest::ignoreMessage(QtDebugMsg, "Camera connection opened");
    QVERIFY(c.open());
    QVERIFY(c.isOpen());
    QVERIFY(c.isReadyToWrite());
    QCOMPARE(connected.count(), 1);
    QVERIFY(!c.open());
    QCOMPARE(connected.count(), 1);
}

void tst_PTZCameraConnection::closeAnnouncesEvenWhenNeverOpened()
{
    // The port object exists although its path cannot be opened, and that is enough for close() to
    // succeed and announce itself.
    StreamConnection c(QStringLiteral("/dev/does-not-exist"));
    QSignalSpy disconnected(&c, &PTZCameraConnection::disconnected);
    QTest::ignoreMessage(QtDebugMsg, "Camera connection closed");
    QVERIFY(c.close());
    QCOMPARE(disconnected.count(), 1);

    QSignalSpy error(&c, &PTZCameraConnection::error);
    QVERIFY(!c.open());
    QCOMPARE(error.count(), 1);
    QVERIFY(!error.first().at(0).toString().isEmpty());
}

void tst_PTZCameraConnection::framing_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QByteArrayList>("packets");
    // Bytes that must still be in the buffer after the last read, as the start of a packet.
    QTest::addColumn<int>("kept");

    QTest::newRow("one packet") << QByteArrayList{"Sab;"} << QByteArrayList{"Sab;"} << 0;
    QTest::newRow("three packets in one read, in stream order")
        << QByteArrayList{"S1;S2;S3;"} << QByteArrayList{"S1;", "S2;", "S3;"} << 0;
    QTest::newRow("garbage between packets is dropped")
        << QByteArrayList{"xxS1;yyS2;zz"} << QByteArrayList{"S1;", "S2;"} << 0;
    QTest::newRow("packet split over two reads")
        << QByteArrayList{"xS12", "34;"} << QByteArrayList{"S1234;"} << 0;
    QTest::newRow("the start of the next packet stays")
        << QByteArrayList{"S1;S2"} << QByteArrayList{"S1;"} << 2;
    QTest::newRow("next beyond the end empties the buffer")
        << QByteArrayList{"S1;J"} << QByteArrayList{"S1;"} << 0;
    // Every packet is delivered through one reused array: each receiver's
    // copy must keep its own bytes and length, shorter or longer than the last.
    QTest::newRow("packets of changing length keep their bytes")
        << QByteArrayList{"S1234;S1;S12345678;", "S2;S"} << QByteArrayList{"S1234;", "S1;", "S12345678;", "S2;"}
        << 1;
    // The packet is 3002 bytes long: the first read brings "S1;" and 1000 of them, the second the
    // other 2002 and "S3;".
    const QByteArray longPacket = "S" + QByteArray(3000, 'x') + ";";
    QTest::newRow("a read larger than the kept buffer")
        << QByteArrayList{"S1;" + longPacket.left(1000), longPacket.mid(1000) + "S3;"}
        << QByteArrayList{"S1;", longPacket, "S3;"} << 0;
}

void tst_PTZCameraConnection::framing()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArrayList, packets);
    QFETCH(int, kept);

    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    QSignalSpy spy(&c, &PTZCameraConnection::packetRead);

    int expectedBuffered = 0;
    for (const QByteArray &read : reads) {
        // A read shows itself by a new packet or by a changed number of kept bytes. "xS12" gives
        // no packet but moves the count from 0 to 3; "34;" then gives the packet. A row whose read
        // changes neither would time out here.
        const int before = spy.count();
        QVERIFY(pty.write(read));
        // Each read is framed before the next one is written.
        QTRY_VERIFY(spy.count() > before || c.bufferedBytes() != expectedBuffered);
        expectedBuffered = c.bufferedBytes();
    }
    QTRY_COMPARE(spy.count(), packets.size());
    for (int i = 0; i < packets.size(); ++i)
        QCOMPARE(spy.at(i).at(0).toByteArray(), packets.at(i));
    QCOMPARE(c.bufferedBytes(), kept);
}

void tst_PTZCameraConnection::incompletePacketWaitsForTheRest()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    QSignalSpy spy(&c, &PTZCameraConnection::packetRead);
    QVERIFY(pty.write("junkS12"));
    QTRY_COMPARE(c.bufferedBytes(), 3); // the garbage went, "S12" stays
    QCOMPARE(spy.count(), 0);
    QVERIFY(pty.write("3;S4;"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("S123;"));
    QCOMPARE(c.bufferedBytes(), 0);
}

void tst_PTZCameraConnection::bytesWaitInTheDeviceUntilAParserIsInstalled()
{
    PtyPair pty;
    StreamConnection c(pty.slavePath());
    QVERIFY(c.open());
    QSignalSpy spy(&c, &PTZCameraConnection::packetRead);
    QVERIFY(pty.write("S1;"));
    QTest::qWait(50); // nothing to wait for: no parser, no packet may appear
    QCOMPARE(spy.count(), 0);
    // Zero here means the bytes were left in the device, not read and held without a parser.
    QCOMPARE(c.bufferedBytes(), 0);

    // The second write brings a new readyRead, so the test asks that "S1;" comes out with the next
    // read at the latest, and ahead of "S2;".
    c.setPackerParser(scriptedParser);
    QVERIFY(pty.write("S2;"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("S1;"));
}

void tst_PTZCameraConnection::lineNoiseIsLoggedAFewTimesNotOncePerRead()
{
    // With the clock held still the limiter's interval cannot run out during the 200 reads,
    // however slow the machine is.
    ManualClock clock;
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    QSignalSpy spy(&c, &PTZCameraConnection::packetRead);
    LineCounter log("Camera connection: bytes discarded, not part of a packet:");
    const int reads = 200;
    for (int i = 0; i < reads; ++i) {
        QVERIFY(pty.write("noiseS1;"));
        QTRY_COMPARE(spy.count(), i + 1); // one read, framed, at a time
    }
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst);
    QCOMPARE(log.lines.first(), QStringLiteral("Camera connection: bytes discarded, not part of a packet: 5 \"6E 6F 69 73 65\""));
    // Once the interval has passed, the next line gets through and tells how many were held back:
    // the 200 lines less the first burst. That number is exact only because each write above was
    // framed by itself.
    clock.advance(LogLimiter::defaultIntervalMs);
    QVERIFY(pty.write("xS2;"));
    QTRY_COMPARE(spy.count(), reads + 1);
    QCOMPARE(log.lines.size(), LogLimiter::defaultBurst + 1);
    QCOMPARE(log.lines.last(), QStringLiteral("Camera connection: bytes discarded, not part of a packet: 1 \"78\" "
                                              "(%1 similar lines held back)").arg(reads - LogLimiter::defaultBurst));
}

void tst_PTZCameraConnection::aParserThatNeverLetsGoCannotGrowTheBuffer()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(neverLetsGo);
    QVERIFY(c.openForTest());
    LineCounter log("Camera connection: receive buffer overflow,");
    int written = 0;
    // The second condition ends the loop if no overflow is ever logged, so that the test fails at
    // the line count below instead of hanging.
    while (log.lines.isEmpty() && written < 4 * PTZCameraConnection::maxBufferedBytes) {
        QVERIFY(pty.write(QByteArray(1000, 'x')));
        written += 1000;
        // A write that has been read in part shows as a count that is no multiple of 1000, and the
        // wait lets the rest come in.
        QTRY_VERIFY(c.bufferedBytes() == 0 || c.bufferedBytes() % 1000 == 0);
        QVERIFY(c.bufferedBytes() <= PTZCameraConnection::maxBufferedBytes);
        // The condition above can hold before any byte has arrived; this wait runs the event loop
        // so that the port gets to read.
        QTest::qWait(1);
    }
    QCOMPARE(log.lines.size(), 1);
    QVERIFY(c.bufferedBytes() <= PTZCameraConnection::maxBufferedBytes);
}

void tst_PTZCameraConnection::writeBookkeepingFollowsBytesWritten()
{
    PtyPair pty;
    StreamConnection c(pty.slavePath());
    QVERIFY(c.open());
    QSignalSpy ready(&c, &PTZCameraConnection::readyToWrite);
    const QByteArray packet = QByteArray::fromHex("8101060118140303ff");
    QVERIFY(c.writePacket(packet));
    // The port writes from the event loop, which has not run since writePacket(), so all 9 bytes
    // are still pending.
    QCOMPARE(c.pending(), qint64(packet.size()));
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(c.pending(), 0);
    QCOMPARE(pty.read(packet.size()), packet);
}

void tst_PTZCameraConnection::partialWriteReportsEmitReadyOnce()
{
    PtyPair pty;
    StreamConnection c(pty.slavePath());
    QVERIFY(c.open());
    QSignalSpy ready(&c, &PTZCameraConnection::readyToWrite);
    QVERIFY(c.writePacket(QByteArray(7, 'x')));
    // The reports are made by hand, and the test does not enter the event loop, so the port's own
    // do not mix in. Of 7 pending bytes, 0 and -3 take nothing, 3 leaves 4, and the last 4 bring
    // the count to zero and emit readyToWrite once.
    c.onBytesWritten(0);
    c.onBytesWritten(-3);
    c.onBytesWritten(3);
    QCOMPARE(ready.count(), 0);
    c.onBytesWritten(4);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(c.pending(), 0);
}

void tst_PTZCameraConnection::writeOnAClosedDeviceFails()
{
    PtyPair pty;
    StreamConnection c(pty.slavePath());
    QSignalSpy error(&c, &PTZCameraConnection::error);
    QVERIFY(!c.writePacket("abc"));
    QCOMPARE(error.count(), 1);
    // Bytes of a refused write must not be counted, as no bytesWritten would come to take them off
    // again.
    QCOMPARE(c.pending(), 0);
}

void tst_PTZCameraConnection::destructionClosesAndAnnounces()
{
    PtyPair pty;
    auto *c = new StreamConnection(pty.slavePath());
    QVERIFY(c->open());
    // The spy outlives the connection and keeps its count, so it can be read after the delete.
    QSignalSpy disconnected(c, &PTZCameraConnection::disconnected);
    QTest::ignoreMessage(QtDebugMsg, "Camera connection closed");
    delete c;
    QCOMPARE(disconnected.count(), 1);
}

void tst_PTZCameraConnection::aSinkTakesEveryPacketBesideTheReceiversOfPacketRead()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    RecordingSink sink;
    c.setPacketSink(&sink);
    QVERIFY(pty.write("S1;xS22;"));
    QTRY_COMPARE(sink.packets, QByteArrayList({"S1;", "S22;"}));

    // A receiver connected beside the sink gets the same packets, in the same
    // order; one that kept a copy keeps its bytes.
    QByteArrayList received;
    // append() shares the array's data instead of copying the bytes, so the connection must not
    // overwrite an array that a receiver still holds.
    connect(&c, &PTZCameraConnection::packetRead, [&](const QByteArray &p) { received.append(p); });
    QVERIFY(pty.write("S3;S4444;S5;"));
    QTRY_COMPARE(received, QByteArrayList({"S3;", "S4444;", "S5;"}));
    QCOMPARE(sink.packets, QByteArrayList({"S1;", "S22;", "S3;", "S4444;", "S5;"}));

    // Taking the sink away leaves packetRead as it was: the receiver gets its fourth packet while
    // the sink stays at five.
    c.setPacketSink(nullptr);
    QVERIFY(pty.write("S6;"));
    QTRY_COMPARE(received.size(), 4);
    QCOMPARE(received.last(), QByteArray("S6;"));
    QCOMPARE(sink.packets.size(), 5);
}

void tst_PTZCameraConnection::aSinkThatKeepsNoCopySeesEachPacketWhole()
{
    // A sink that only looks at the packet, as a controller's does, is handed
    // the reused arrays themselves: each must hold its packet's bytes, length
    // and terminating null, whatever came before it in the same array.
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    struct LookingSink : PTZCameraConnection::PacketSink
    {
        void packetReceived(const QByteArray &packet) override
        {
            // fromLatin1() copies the characters, so no reference to the array remains and the
            // connection is free to fill it again in place. RecordingSink holds on to its packets
            // and would not show this case.
            seen.append(QString::fromLatin1(packet.constData(), packet.size()));
            // The byte behind the packet must be null and the first null in it: the tail of a
            // longer packet left in the array would make qstrlen() too large. One mismatch keeps
            // the flag false for good.
            terminated = terminated && packet.constData()[packet.size()] == '\0'
                && int(qstrlen(packet.constData())) == packet.size();
        }
        QStringList seen;
        bool terminated = true;
    } sink;
    c.setPacketSink(&sink);
    // Short and long packets take turns, from 2 to 20 bytes, so that leftovers of a long one would
    // show in the next.
    const QStringList packets = {"S1;", "S9876543210abc;", "S2;", "S123456789012345678;", "S1234;",
                                 "Sabcdefghijklm;", "S3;", "S;"};
    // With the "x" at the end, a byte other than null follows each packet in the stream, so a
    // packet that merely pointed into the stream would fail the check for its terminator.
    QVERIFY(pty.write(packets.join(QString()).toLatin1() + "x"));
    QTRY_COMPARE(sink.seen, packets);
    QVERIFY(sink.terminated);
}

void tst_PTZCameraConnection::aSinkReplacedDuringAReadGetsNothingMore()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    RecordingSink first, second;
    first.atPacket = 1;
    // The switch happens inside the delivery of "S1;", with "S2;" and "S3;" still to come, so the
    // connection has to look up its sink anew for each packet.
    first.step = [&] { c.setPacketSink(&second); };
    c.setPacketSink(&first);
    QVERIFY(pty.write("S1;S2;S3;"));
    QTRY_COMPARE(second.packets, QByteArrayList({"S2;", "S3;"}));
    QCOMPARE(first.packets, QByteArrayList({"S1;"}));
}

void tst_PTZCameraConnection::aSinkThatDeletesTheConnectionEndsTheRead()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    auto *c = new StreamConnection(pty.slavePath());
    c->setPackerParser(scriptedParser);
    QVERIFY(c->openForTest());
    // The guarded pointer turns null when the connection goes, which gives the test something to
    // wait for without touching the deleted object.
    QPointer<StreamConnection> alive(c);
    RecordingSink sink;
    sink.atPacket = 1;
    // The connection's own read is still on the call stack here; once the sink returns, it must
    // not use its members, and the two remaining packets go with it.
    sink.step = [&] { delete c; };
    c->setPacketSink(&sink);
    QVERIFY(pty.write("S1;S2;S3;"));
    QTRY_VERIFY(!alive);
    QCOMPARE(sink.packets, QByteArrayList({"S1;"}));
}

void tst_PTZCameraConnection::aRetiredConnectionIsSilentToItsSink()
{
    // A transport that is replaced has its signals blocked until it is
    // deleted: its sink hears no more than its receivers do.
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    RecordingSink sink;
    sink.atPacket = 1;
    // A sink is called directly and not through a signal, so blockSignals() silences it only if
    // the connection asks for that state before each packet.
    sink.step = [&] { c.blockSignals(true); };
    c.setPacketSink(&sink);
    QVERIFY(pty.write("S1;S2;"));
    QTRY_COMPARE(c.bufferedBytes(), 0);
    // The buffer is empty before the read as well, so it is this wait that proves the read took
    // place.
    QTRY_COMPARE(sink.packets.size(), 1);
    QVERIFY(pty.write("S3;"));
    QTest::qWait(50); // nothing to wait for: no packet may appear
    QCOMPARE(sink.packets, QByteArrayList({"S1;"}));
}

void tst_PTZCameraConnection::aReadFromInsideAReceiverKeepsStreamOrder()
{
    // A receiver that waits for the port (as a flush before closing does)
    // makes it read, and announce the read, while the packets of the last read
    // are still being delivered: those come first.
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    RecordingSink sink;
    sink.atPacket = 1;
    sink.step = [&] {
        // "S1;" is being delivered and "S2;" still waits. waitForReadyRead() emits readyRead from
        // inside this call, so the read is entered a second time and must not hand out "S3;" ahead
        // of "S2;".
        QVERIFY(pty.write("S3;S4;"));
        c.port()->waitForReadyRead(1000);
    };
    c.setPacketSink(&sink);
    QVERIFY(pty.write("S1;S2;"));
    QTRY_COMPARE(sink.packets.size(), 4);
    QCOMPARE(sink.packets, QByteArrayList({"S1;", "S2;", "S3;", "S4;"}));
    // The bytes of the inner read must be framed too, with no further readyRead to prompt it.
    QCOMPARE(c.bufferedBytes(), 0);
}

void tst_PTZCameraConnection::aParserInstalledByAReceiverFramesTheRest()
{
    // A controller that replaces another one inside a packet's delivery
    // installs its own parser: the rest of the read is framed by it.
    PtyPair pty;
    QVERIFY(pty.isValid());
    StreamConnection c(pty.slavePath());
    c.setPackerParser(scriptedParser);
    QVERIFY(c.openForTest());
    RecordingSink sink;
    sink.atPacket = 1;
    sink.step = [&] {
        c.setPackerParser([](const char *data, int size) {
            ParseResult r; // every byte one packet
            r.packet = data;
            // An empty rest gives a size of 0 and so no packet.
            r.packetSize = size > 0 ? 1 : 0;
            r.next = data + 1;
            return r;
        });
    };
    c.setPacketSink(&sink);
    // The scripted parser would drop "ab" as garbage, so "a" and "b" arriving as packets show that
    // the new parser took over within the same read.
    QVERIFY(pty.write("S1;ab"));
    QTRY_COMPARE(sink.packets, QByteArrayList({"S1;", "a", "b"}));
}

// A QCoreApplication is enough here: it supplies the event loop that the serial port and the QTRY_
// waits run on.
QTEST_GUILESS_MAIN(tst_PTZCameraConnection)
#include "tst_ptzcameraconnection.moc"
