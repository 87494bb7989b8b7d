/*
 * Drives PTZSerialPortConnection over pseudo-terminals, so no serial hardware is needed: a test
 * gives the connection the slave's path and plays the camera through the PtyPair. Setting a port
 * name or baud rate is what opens or reopens the line. Results are read from three sides: the
 * signals gathered in a SignalLog, the bytes on the other end, and the termios settings the kernel
 * holds. Signals sent while a setter runs can be compared as soon as it returns, whereas incoming
 * bytes, finished writes and hang-ups need the event loop, hence the QTRY macros with a one-second
 * limit.
 */
#include "connection/ptzserialportconnection.h"
#include "ptypair.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using ParseResult = PTZCameraConnection::ParseResult;

// Compared as a whole log entry after the "error:" prefix, so it must match the connection's
// message to the letter.
const char reopenFailed[] = "Failed to re-establish connection after changing its parameters";

// A terminated-packet parser in the VISCA manner: a packet starts at a byte
// with bit 7 set and ends at 0xFF; everything before a start byte is garbage.
ParseResult terminatedParser(const char *data, int size)
{
    // For 00 90 41 FF 90 the first call skips 00, returns the 3 bytes 90 41 FF and sets next to
    // the last 90. A second call from there finds no 0xFF and reports that single byte as
    // incomplete.
    ParseResult r;
    const char *end = data + size;
    const char *p = data;
    while (p < end && !(quint8(*p) & 0x80))
        ++p;
    // No start byte at all: next moves to the end, so the garbage is used up instead of being
    // offered again with the next read.
    if (p == end) {
        r.next = end;
        return r;
    }
    // The search begins behind the start byte because 0xFF has bit 7 set too and would otherwise
    // end the packet it starts.
    for (const char *q = p + 1; q < end; ++q) {
        // Without the cast, a signed char holding 0xFF would compare as -1 and the terminator
        // would never match.
        if (quint8(*q) == 0xFF) {
            r.packet = p;
            r.packetSize = int(q - p + 1);
            r.next = q + 1;
            return r;
        }
    }
    // next stays on the start byte, so the unfinished packet is kept and parsed again from its
    // beginning once more bytes are there.
    r.incomplete = true;
    r.next = p;
    return r;
}

// The connection's signals in the order they came, with their arguments.
class SignalLog : public QStringList
{
public:
    // Records from its construction on; tests create it late, or clear it, to leave out the
    // signals of their own set-up.
    explicit SignalLog(PTZSerialPortConnection &c)
    {
        QObject::connect(&c, &PTZSerialPortConnection::portNameChanged, &context, [this] { append("portNameChanged"); });
        QObject::connect(&c, &PTZSerialPortConnection::baudRateChanged, &context, [this] { append("baudRateChanged"); });
        QObject::connect(&c, &PTZCameraConnection::connected, &context, [this] { append("connected"); });
        QObject::connect(&c, &PTZCameraConnection::disconnected, &context, [this] { append("disconnected"); });
        QObject::connect(&c, &PTZCameraConnection::error, &context, [this](const QString &m) { append("error:" + m); });
    }

private:
    QObject context; // the connections end with the log
};

// A pseudo-terminal behind a link named as /dev/serial/by-id/ names adapters.
struct ByIdLink
{
    // The && chain stops at the first failure, so the link is made only when both the terminal and
    // the directory exist. Tests check isValid() before using the port.
    ByIdLink() { linked = pty.isValid() && dir.isValid() && QFile::link(pty.slavePath(), link); }
    bool isValid() const { return linked; }

    PtyPair pty;
    QTemporaryDir dir;
    // Initialized from dir, so it must stay declared after it: members are built in declaration
    // order.
    const QString link = dir.filePath("usb-FTDI_camera-if00-port0");
    bool linked = false;
};

// The line settings of the terminal behind `path`, as the kernel holds them.
termios lineSettingsOf(const QString &path)
{
    // Zeroed so that a failed open or tcgetattr gives defined values. The comparisons with a real
    // speed or CS8 then fail, but a check for a cleared flag would still pass, so don't rely on
    // such a check alone.
    termios tio {};
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        tcgetattr(fd, &tio);
        ::close(fd);
    }
    return tio;
}

} // namespace

// The slots share no members: each builds its own connection and terminal, so they can run singly
// or be reordered.
class tst_PTZSerialPortConnection : public QObject
{
    Q_OBJECT

private slots:
    void newConnectionIsClosedAndQuiet();
    void unchangedOrInvalidSettingsEmitNothing();
    void baudRateBeforePortNameIsNoFailure();
    void failedReopenIsTold();
    void opensAPseudoTerminalByName();
    void opensThroughASymbolicLink();
    void lineIsEightNoneOneAtTheBaudRate();
    void writtenPacketsArriveOnTheLine();
    void readinessFollowsBytesWritten();
    // Qt Test pairs this with answersComeBackFramed() by the _data suffix and runs that test once
    // for each row.
    void answersComeBackFramed_data();
    void answersComeBackFramed();
    void packetSplitOverTwoReadsIsJoined();
    void changingPortNameReopensOnTheNewPort();
    void changingBaudRateReopens();
    void missingPortIsReportedAndLogged();
    void openingTwiceIsRefusedAndLogged();
    void hungUpLineIsClosedAndReported();
};

void tst_PTZSerialPortConnection::newConnectionIsClosedAndQuiet()
{
    PTZSerialPortConnection c;
    SignalLog log(c);
    QCOMPARE(c.portName(), QString());
    QCOMPARE(c.baudRate(), 38400);
    QVERIFY(!c.open()); // an empty port name fails without a word
    QVERIFY(!c.isOpen());
    QVERIFY(!c.isReadyToWrite());
    QCOMPARE(log, QStringList());
}

void tst_PTZSerialPortConnection::unchangedOrInvalidSettingsEmitNothing()
{
    PTZSerialPortConnection c;
    SignalLog log(c);
    // The first two values equal the defaults, the next two are not valid rates; none may change
    // the rate or emit a signal.
    c.setPortName(QString());
    c.setBaudRate(38400);
    c.setBaudRate(0);
    c.setBaudRate(-1);
    QCOMPARE(c.baudRate(), 38400);
    QCOMPARE(log, QStringList());

    PtyPair pty;
    QVERIFY(pty.isValid());
    c.setPortName(pty.slavePath());
    log.clear();
    c.setPortName(pty.slavePath());
    QCOMPARE(log, QStringList());
    // Setting the same name again must also leave the open line alone, not close and reopen it.
    QVERIFY(c.isOpen());
}

// At start-up the baud rate is often set before the port name: nothing was
// open, so nothing failed to be re-established.
void tst_PTZSerialPortConnection::baudRateBeforePortNameIsNoFailure()
{
    PTZSerialPortConnection c;
    SignalLog log(c);
    c.setBaudRate(9600);
    QCOMPARE(c.baudRate(), 9600);
    // "disconnected" is emitted even though nothing was open; what matters is that neither
    // "connected" nor an error follows.
    QCOMPARE(log, QStringList({"baudRateChanged", "disconnected"}));
}

// A new baud rate reopens the line: when the device went meanwhile (an
// adapter unplugged, its by-id link gone), the failure is told.
void tst_PTZSerialPortConnection::failedReopenIsTold()
{
    ByIdLink port;
    QVERIFY(port.isValid());
    PTZSerialPortConnection c;
    c.setPortName(port.link);
    QVERIFY(c.isOpen());
    // Only the name goes away. The terminal lives on, so it is the reopening by name that fails,
    // not the line already open.
    QVERIFY(QFile::remove(port.link));

    SignalLog log(c);
    c.setBaudRate(9600);
    QVERIFY(!c.isOpen());
    // Searches the log instead of comparing all of it, as the failed open may add an error of its
    // own.
    QVERIFY2(log.contains(QStringLiteral("error:") + reopenFailed), qPrintable(log.join(", ")));
}

void tst_PTZSerialPortConnection::opensAPseudoTerminalByName()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    SignalLog log(c);
    c.setPortName(pty.slavePath());
    QCOMPARE(c.portName(), pty.slavePath());
    QCOMPARE(log, QStringList({"portNameChanged", "disconnected", "connected"}));
    QVERIFY(c.isOpen());
    QVERIFY(c.isReadyToWrite());
}

// /dev/serial/by-id/... names are links, which Qt does not enumerate.
void tst_PTZSerialPortConnection::opensThroughASymbolicLink()
{
    ByIdLink port;
    QVERIFY(port.isValid());

    PTZSerialPortConnection c;
    c.setPortName(port.link);
    QVERIFY(c.isOpen());
    // The name is kept as it was given, not replaced by the terminal the link leads to.
    QCOMPARE(c.portName(), port.link);
    QVERIFY(c.writePacket(QByteArray::fromHex("8101040002ff")));
    QCOMPARE(port.pty.read(6), QByteArray::fromHex("8101040002ff"));
}

void tst_PTZSerialPortConnection::lineIsEightNoneOneAtTheBaudRate()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    // Set before the port name, so this checks that the first open applies a rate chosen earlier.
    c.setBaudRate(9600);
    c.setPortName(pty.slavePath());
    QVERIFY(c.isOpen());

    const termios tio = lineSettingsOf(pty.slavePath());
    QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
    QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(tio.c_cflag & PARENB, tcflag_t(0));
    QCOMPARE(tio.c_cflag & CSTOPB, tcflag_t(0));
    QCOMPARE(tio.c_cflag & CRTSCTS, tcflag_t(0));
    // Packets are binary: with software flow control on, data bytes 0x11 and 0x13 would be taken
    // for XON and XOFF.
    QCOMPARE(tio.c_iflag & (IXON | IXOFF), tcflag_t(0));
}

void tst_PTZSerialPortConnection::writtenPacketsArriveOnTheLine()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    c.setPortName(pty.slavePath());
    const QByteArray first = QByteArray::fromHex("8101060118140203ff");
    const QByteArray second = QByteArray::fromHex("81090612ff");
    QVERIFY(c.writePacket(first));
    QCOMPARE(pty.read(first.size()), first);
    QVERIFY(c.writePacket(second));
    QCOMPARE(pty.read(second.size()), second);
}

void tst_PTZSerialPortConnection::readinessFollowsBytesWritten()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    c.setPortName(pty.slavePath());
    QSignalSpy ready(&c, &PTZCameraConnection::readyToWrite);
    QVERIFY(c.isReadyToWrite());

    QVERIFY(c.writePacket(QByteArray::fromHex("8101060118140303ff")));
    QVERIFY(!c.isReadyToWrite()); // the bytes have not left the port yet
    // No event loop has run since the write, so the signal cannot have come yet; the QTRY below
    // lets it run.
    QCOMPARE(ready.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 1000);
    QVERIFY(c.isReadyToWrite());
    QCOMPARE(pty.read(9), QByteArray::fromHex("8101060118140303ff"));
}

void tst_PTZSerialPortConnection::answersComeBackFramed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("packets");
    // Bytes still held after the last whole packet: 1 in the second row, where the trailing 90
    // waits for its rest.
    QTest::addColumn<int>("buffered");

    QTest::newRow("ack and completion in one read")
        << QByteArray::fromHex("9041ff9051ff")
        << QByteArrayList { QByteArray::fromHex("9041ff"), QByteArray::fromHex("9051ff") } << 0;
    QTest::newRow("garbage, a packet, and the start of the next")
        << QByteArray::fromHex("009041ff90") << QByteArrayList { QByteArray::fromHex("9041ff") } << 1;
    QTest::newRow("position answer")
        << QByteArray::fromHex("9050000102030f0e0d0cff")
        << QByteArrayList { QByteArray::fromHex("9050000102030f0e0d0cff") } << 0;
}

void tst_PTZSerialPortConnection::answersComeBackFramed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, packets);
    QFETCH(int, buffered);

    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    // Set before the port name, which opens the line, so the parser is in place for the first byte
    // read.
    c.setPackerParser(terminatedParser);
    c.setPortName(pty.slavePath());
    QByteArrayList received;
    connect(&c, &PTZCameraConnection::packetRead, [&](const QByteArray &p) { received.append(p); });

    QVERIFY(pty.write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(received, packets, 1000);
    // Waited for separately, because the tail may arrive in a later read than the packets.
    QTRY_COMPARE_WITH_TIMEOUT(c.bufferedBytes(), buffered, 1000);
}

void tst_PTZSerialPortConnection::packetSplitOverTwoReadsIsJoined()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    c.setPackerParser(terminatedParser);
    c.setPortName(pty.slavePath());
    QByteArrayList received;
    connect(&c, &PTZCameraConnection::packetRead, [&](const QByteArray &p) { received.append(p); });

    QVERIFY(pty.write(QByteArray::fromHex("009041ff90")));
    // Waiting for the leftover 90 proves that the first read is done. Writing the rest earlier
    // could let both parts arrive in one read, and the joining would go untested.
    QTRY_COMPARE_WITH_TIMEOUT(c.bufferedBytes(), 1, 1000);
    QCOMPARE(received, QByteArrayList { QByteArray::fromHex("9041ff") });
    // Joined to the 90 held back, this makes 90 51 FF.
    QVERIFY(pty.write(QByteArray::fromHex("51ff")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 1000);
    QCOMPARE(received.at(1), QByteArray::fromHex("9051ff"));
    QCOMPARE(c.bufferedBytes(), 0);
}

void tst_PTZSerialPortConnection::changingPortNameReopensOnTheNewPort()
{
    PtyPair first, second;
    QVERIFY(first.isValid() && second.isValid());
    PTZSerialPortConnection c;
    c.setPortName(first.slavePath());
    SignalLog log(c);
    c.setPortName(second.slavePath());
    QCOMPARE(log, QStringList({"portNameChanged", "disconnected", "connected"}));
    QVERIFY(c.writePacket(QByteArray::fromHex("8101040003ff")));
    QCOMPARE(second.read(6), QByteArray::fromHex("8101040003ff"));
    // The old line must stay silent, which shows that the packet went to the new port alone.
    QCOMPARE(first.readAvailable(), QByteArray());
}

void tst_PTZSerialPortConnection::changingBaudRateReopens()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    c.setPortName(pty.slavePath());
    SignalLog log(c);
    c.setBaudRate(115200);
    QCOMPARE(log, QStringList({"baudRateChanged", "disconnected", "connected"}));
    QVERIFY(c.isOpen());
    // The signals alone don't show that the new rate took effect, so the kernel's settings are
    // read as well.
    const termios tio = lineSettingsOf(pty.slavePath());
    QCOMPARE(cfgetospeed(&tio), speed_t(B115200));
}

void tst_PTZSerialPortConnection::missingPortIsReportedAndLogged()
{
    const QString missing = QStringLiteral("/dev/ptz-no-such-port");
    PTZSerialPortConnection c;
    SignalLog log(c);
    // Must come before the call that logs: Qt Test fails the test if an announced message does not
    // appear.
    QTest::ignoreMessage(QtCriticalMsg, "Failed to connect to serial port: \"/dev/ptz-no-such-port\"");
    c.setPortName(missing);
    QCOMPARE(c.portName(), missing);
    QVERIFY(!c.isOpen());
    // The port's own error; it was never open, so there is no failed reopen.
    QCOMPARE(log.size(), 3);
    QCOMPARE(log.mid(0, 2), QStringList({"portNameChanged", "disconnected"}));
    QVERIFY(log.at(2).startsWith("error:"));
    // "error:" is 6 characters long, so a longer entry means that the error has a text.
    QVERIFY(log.at(2).size() > 6);
}

void tst_PTZSerialPortConnection::openingTwiceIsRefusedAndLogged()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PTZSerialPortConnection c;
    c.setPortName(pty.slavePath());
    SignalLog log(c);
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QString("Failed to connect to serial port: \"%1\"").arg(pty.slavePath())));
    QVERIFY(!c.open());
    // The refused second open must not disturb the first, and it is told in the log only, not by a
    // signal.
    QVERIFY(c.isOpen());
    QCOMPARE(log, QStringList());
}

// A hung-up terminal keeps signalling read errors; left open, the port would
// spin on them and never report a write as sent.
void tst_PTZSerialPortConnection::hungUpLineIsClosedAndReported()
{
    // Connection and log are declared outside the block, so they outlive the terminal, which is
    // destroyed at the closing brace.
    PTZSerialPortConnection c;
    SignalLog log(c);
    {
        PtyPair pty;
        QVERIFY(pty.isValid());
        c.setPortName(pty.slavePath());
        QVERIFY(c.isOpen());
        log.clear();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Serial port failed: "));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!c.isOpen(), 1000);
    // Exactly two entries: the failure is reported once, however often the line signals an error.
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0), QString("disconnected"));
    QVERIFY(log.at(1).startsWith("error:Serial port "));
    QVERIFY(!c.isReadyToWrite());
}

// Runs on a QCoreApplication, which gives the waits an event loop without needing a display.
QTEST_GUILESS_MAIN(tst_PTZSerialPortConnection)
#include "tst_ptzserialportconnection.moc"
