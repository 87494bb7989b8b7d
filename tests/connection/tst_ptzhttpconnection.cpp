/*
 * Drives a PTZHttpConnection against loopback HTTP servers and checks what it reports: a packet
 * for a good answer, an error for a failed request, and then that it is ready again. A typical
 * test points the connection at a server, attaches a Recorder, writes a packet and runs the event
 * loop until the readyToWrite count reaches the expected value; the other counts are compared
 * after that. LocalHttpServer scripts whole answers and counts requests and connections, while
 * RawHttpServer sends exact bytes where the framing itself matters. Tests share no connection or
 * server, so each one starts from a known state.
 */
#include "connection/ptzhttpconnection.h"
#include "connection/tickcounttimer.h"

#include "localhttpserver.h"
#include "manualclock.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Already percent-encoded: %23 is an escaped "#". Tests compare the request line with this same
// text, so the connection has to pass existing escapes through unchanged.
const QByteArray speedPacket = "/cgi-bin/aw_ptz?cmd=%23PTS5050&res=1";

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The number is read while the probe still listens;
    // the probe's destruction at return then closes the port, so a connect to it is refused.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Every signal of one connection, recorded.
struct Recorder
{
    // A spy records only what is emitted after it exists. Tests therefore build the recorder
    // before the write they observe, and those that set an address do so first, which keeps
    // signals of that change out of the counts.
    explicit Recorder(PTZHttpConnection &connection)
        : packets(&connection, &PTZCameraConnection::packetRead)
        , ready(&connection, &PTZCameraConnection::readyToWrite)
        , errors(&connection, &PTZCameraConnection::error)
        , connected(&connection, &PTZCameraConnection::connected)
        , disconnected(&connection, &PTZCameraConnection::disconnected)
    {
    }
    // Each entry is the argument list of one emission, so packets.at(i).at(0) is the body of the
    // answer number i.
    QSignalSpy packets;
    // Serves as the end marker of a request: it is emitted after packetRead or error, so once its
    // count has risen the other two are final.
    QSignalSpy ready;
    QSignalSpy errors;
    QSignalSpy connected;
    QSignalSpy disconnected;
};

// A server that answers the first request with raw bytes, in pieces, then
// closes the connection when told to.
class RawHttpServer : public QObject
{
public:
    // Listens before it returns, so address() can be used at once. The answer itself is sent from
    // the event loop, when the request arrives.
    RawHttpServer(QList<QByteArray> pieces, bool closeAfter)
        : pieces(std::move(pieces)), closeAfter(closeAfter)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // The socket is a child of the server and is destroyed with it, so nothing here has to
            // delete it.
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                request += socket->readAll();
                // A request may arrive in several reads, so the bytes are collected until the
                // blank line that ends the header. The answered flag belongs to the server and not
                // to a socket: a second request, even on a new connection, is recorded but gets no
                // answer.
                if (!request.contains("\r\n\r\n") || answered)
                    return;
                // Set before the first write because qWait() below runs the event loop, which can
                // enter this handler again while pieces are still being sent.
                answered = true;
                // this-> is needed: the plain name means the constructor parameter, which is not
                // captured and has been moved from.
                for (const QByteArray &piece : qAsConst(this->pieces)) {
                    socket->write(piece);
                    // Flushing and then waiting hands each piece to the network by itself, so that
                    // the client tends to read them separately instead of as one block.
                    socket->flush();
                    QTest::qWait(5);
                }
                // disconnectFromHost() sends what is still buffered before it closes, so the last
                // piece is not lost.
                if (this->closeAfter)
                    socket->disconnectFromHost();
            });
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    QTcpServer server;
    QList<QByteArray> pieces;
    // When false the connection stays open after the answer, and the client has to find the end of
    // the body, or the fault in it, from the bytes alone.
    bool closeAfter;
    bool answered = false;
    // Everything received, byte for byte, so that a test can compare a complete request and not
    // just its first line.
    QByteArray request;
};

} // namespace

// Qt Test calls each private slot as a test. A slot whose name ends in _data fills a table, and
// the test of the same name without the suffix then runs once for each row, reading its columns
// with QFETCH.
class tst_PTZHttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void newConnectionIsAlwaysOpen();
    void setAddressAnnouncesOnlyChanges();
    void answerBodyIsOnePacket_data();
    void answerBodyIsOnePacket();
    void packetHandlerSeesTheConnectionBusy();
    void answerFramings_data();
    void answerFramings();
    void requestIsOneCleanRequestLine();
    void errorStatusIsAFailedRequest_data();
    void errorStatusIsAFailedRequest();
    void refusedConnectionIsAFailedRequest();
    void failureIsReportedAfterTheWrite();
    void closedConnectionIsAFailedRequest();
    void requestCutOffIsSentOnce_data();
    void requestCutOffIsSentOnce();
    void keptConnectionCarriesTheNextRequests();
    void connectionEndedWithTheAnswerIsReplaced_data();
    void connectionEndedWithTheAnswerIsReplaced();
    void staleKeptConnectionIsReplaced_data();
    void staleKeptConnectionIsReplaced();
    void surplusAnswerEndsTheConnection();
    void failedStatusKeepsTheConnection();
    void hangingRequestIsAborted_data();
    void hangingRequestIsAborted();
    void oversizedAnswerIsRefused();
    void addressChangeDropsTheRequestInFlight();
    void newerWriteReplacesTheRequestInFlight();
    void addressShape_data();
    void addressShape();
    void hostileAddressMakesNoRequest_data();
    void hostileAddressMakesNoRequest();
    void packetMustBeAPath();
    void destroyedWhileRequestInFlight();
};

// Open here does not mean that a socket exists. open() and close() both succeed without emitting
// connected or disconnected, and the connection still counts as open after close().
void tst_PTZHttpConnection::newConnectionIsAlwaysOpen()
{
    PTZHttpConnection connection;
    Recorder record(connection);
    QCOMPARE(connection.address(), QStringLiteral("127.0.0.1"));
    QVERIFY(connection.isOpen());
    QVERIFY(connection.open());
    QVERIFY(connection.isReadyToWrite());
    QVERIFY(connection.close());
    QVERIFY(connection.isOpen());
    QCOMPARE(record.connected.count(), 0);
    QCOMPARE(record.disconnected.count(), 0);
}

void tst_PTZHttpConnection::setAddressAnnouncesOnlyChanges()
{
    PTZHttpConnection connection;
    QSignalSpy changeAddress(&connection, &PTZCameraConnection::changeAddress);
    QSignalSpy addressChanged(&connection, &PTZHttpConnection::addressChanged);

    // This is the address a new connection starts with, so setting it is no change and must stay
    // silent.
    connection.setAddress(QStringLiteral("127.0.0.1"));
    QCOMPARE(changeAddress.count(), 0);
    QCOMPARE(addressChanged.count(), 0);

    connection.setAddress(QStringLiteral("127.0.0.2:8080"));
    QCOMPARE(connection.address(), QStringLiteral("127.0.0.2:8080"));
    // Both signals are emitted inside setAddress(): they are counted here without running the
    // event loop.
    QCOMPARE(changeAddress.count(), 1);
    QCOMPARE(changeAddress.at(0).at(0).toString(), QStringLiteral("127.0.0.2:8080"));
    QCOMPARE(addressChanged.count(), 1);
    // Reads through the meta-object, which works only if address is a registered property; for an
    // unknown name property() returns an invalid value, whose string is empty.
    QCOMPARE(connection.property("address").toString(), QStringLiteral("127.0.0.2:8080"));
}

void tst_PTZHttpConnection::answerBodyIsOnePacket_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("speed reply") << QByteArray("pTS5050") << 200;
    // An empty body still has to give one packet, with or without a body being allowed by the
    // status (200 here, 204 in the next row). Otherwise a caller could not tell an empty answer
    // from none.
    QTest::newRow("empty body") << QByteArray() << 200;
    QTest::newRow("no content") << QByteArray() << 204;
    QTest::newRow("several lines") << QByteArray("line one\r\nline two\r\n") << 200;
    // Five bytes: NUL, 0xFF, CR, LF, NUL. The row fails if the body is treated as text, cut at the
    // NUL or trimmed at the line end.
    QTest::newRow("binary") << QByteArray::fromHex("00ff0d0a00") << 200;
}

void tst_PTZHttpConnection::answerBodyIsOnePacket()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.enqueue(LocalHttpServer::Answer::reply(body, status));

    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    // Checked before the event loop runs again: the connection is busy from the moment
    // writePacket() returns, not from the moment the socket connects.
    QVERIFY(!connection.isReadyToWrite());
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);

    QCOMPARE(server.requestLines, QByteArrayList{"GET " + speedPacket + " HTTP/1.1"});
    QCOMPARE(record.packets.count(), 1);
    QCOMPARE(record.packets.at(0).at(0).toByteArray(), body);
    QCOMPARE(record.errors.count(), 0);
    QVERIFY(connection.isReadyToWrite());
}

void tst_PTZHttpConnection::packetHandlerSeesTheConnectionBusy()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));
    PTZHttpConnection connection;
    connection.setAddress(server.address());

    // The two lists hold what isReadyToWrite() said inside each handler. It must be false during
    // packetRead, as the request is still being finished, and true during readyToWrite, so that a
    // handler may write the next packet from there.
    QList<bool> readyInPacketHandler;
    QList<bool> readyInReadyHandler;
    connect(&connection, &PTZCameraConnection::packetRead, this,
            [&] { readyInPacketHandler.append(connection.isReadyToWrite()); });
    connect(&connection, &PTZCameraConnection::readyToWrite, this,
            [&] { readyInReadyHandler.append(connection.isReadyToWrite()); });

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(readyInReadyHandler.size(), 1, 2000);
    QCOMPARE(readyInPacketHandler, QList<bool>{false});
    QCOMPARE(readyInReadyHandler, QList<bool>{true});

    // The connection is reusable at once.
    QVERIFY(connection.writePacket(speedPacket));
    // The second request adds one more entry. The server's two request lines then show that both
    // writes were really sent.
    QTRY_COMPARE_WITH_TIMEOUT(readyInReadyHandler.size(), 2, 2000);
    QCOMPARE(server.requestLines.size(), 2);
}

void tst_PTZHttpConnection::answerFramings_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QByteArray>("body"); // empty with `failure` set: a failed request
    QTest::addColumn<QString>("failure");
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    // The pieces carry 2 + 3 + 2 = 7 bytes, the declared length. The packet has to wait for the
    // last piece and then be delivered without the connection closing.
    QTest::newRow("length, in pieces")
        << QList<QByteArray>{head + "Content-Length: 7\r\n\r\npT", "S50", "50"} << false
        << QByteArray("pTS5050") << QString();
    // Chunks of 3 and 4 bytes join to the 7 bytes "pTS5050". The text after ";" is a chunk
    // extension and must be skipped, and the chunk of size 0 ends the body while the connection
    // stays open.
    QTest::newRow("chunked")
        << QList<QByteArray>{head + "Transfer-Encoding: chunked\r\n\r\n3\r\npTS\r\n", "4;x=y\r\n5050\r\n0\r\n\r\n"}
        << false << QByteArray("pTS5050") << QString();
    // With neither a length nor chunks, only the end of the connection marks the end of the body.
    // That makes a close a success here, while it is a failure in the "cut short" row.
    QTest::newRow("until the connection ends (HTTP/1.0)")
        << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n", "zS50"} << true << QByteArray("zS50") << QString();
    // A 100 answer is provisional: it must be skipped without a packet, and the 200 answer behind
    // it is the one delivered.
    QTest::newRow("interim answer first")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n", head + "Content-Length: 3\r\n\r\nd11"} << false
        << QByteArray("d11") << QString();
    // Only 3 of the 7 declared bytes arrive before the close. The partial body must not be handed
    // out as a packet.
    QTest::newRow("cut short")
        << QList<QByteArray>{head + "Content-Length: 7\r\n\r\npTS"} << true << QByteArray()
        << QStringLiteral("Request failed:The remote host closed the connection");
    QTest::newRow("not HTTP")
        << QList<QByteArray>{"pTS5050\r\n\r\n"} << true << QByteArray() << QStringLiteral("Request failed:Malformed reply");
    // The body could end after 3 or after 4 bytes. As the two lengths contradict each other the
    // answer is refused, although "d11" would fit the first.
    QTest::newRow("two lengths")
        << QList<QByteArray>{head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nd11"} << true << QByteArray()
        << QStringLiteral("Request failed:Malformed reply");
    // The header never ends and the server does not close, so the size limit is what stops the
    // read: 20000 bytes of filler alone exceed 16384.
    QTest::newRow("endless header")
        << QList<QByteArray>{head + QByteArray(20000, 'x')} << false << QByteArray()
        << QStringLiteral("Request failed:Reply header larger than 16384 bytes");
    // Hexadecimal fffffff is 268435455 bytes. The size line alone must be enough to refuse the
    // answer, since no chunk data follows and the connection stays open.
    QTest::newRow("huge chunk")
        << QList<QByteArray>{head + "Transfer-Encoding: chunked\r\n\r\nfffffff\r\n"} << false << QByteArray()
        << QStringLiteral("Request failed:Reply larger than 65536 bytes");
}

void tst_PTZHttpConnection::answerFramings()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, closeAfter);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    RawHttpServer server(pieces, closeAfter);
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);
    QVERIFY(connection.writePacket(speedPacket));
    // Success and failure both end in one readyToWrite, so the same wait serves every row; the
    // failure column then selects which signal must have come before it.
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    if (failure.isEmpty()) {
        QCOMPARE(record.errors.count(), 0);
        QCOMPARE(record.packets.count(), 1);
        QCOMPARE(record.packets.at(0).at(0).toByteArray(), body);
    } else {
        QCOMPARE(record.packets.count(), 0);
        QCOMPARE(record.errors.count(), 1);
        QCOMPARE(record.errors.at(0).at(0).toString(), failure);
    }
}

// The packet decides the target only: whatever it holds, one request line,
// the Host field and nothing a camera would read as another field.
void tst_PTZHttpConnection::requestIsOneCleanRequestLine()
{
    // The raw server is used because it keeps the complete request, header fields included.
    RawHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);
    // Mixes an existing escape with characters that would break the request: spaces, CR LF and
    // "#". They become %20, %0D%0A and %23, while the %23 already present stays as it is and does
    // not turn into %2523.
    QVERIFY(connection.writePacket("/cgi-bin/aw_ptz?cmd=%23O1 x\r\nX-Evil: 1&res=1#frag"));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    // Comparing the whole text also fixes the order of the fields and shows that nothing follows
    // the blank line. The Host field carries the port as well.
    QCOMPARE(server.request,
             "GET /cgi-bin/aw_ptz?cmd=%23O1%20x%0D%0AX-Evil:%201&res=1%23frag HTTP/1.1\r\nHost: " + server.address().toLatin1()
                 + "\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n");
}

void tst_PTZHttpConnection::errorStatusIsAFailedRequest_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not found") << 404 << QStringLiteral("Not Found");
    QTest::newRow("server error") << 500 << QStringLiteral("Internal Server Error");
    QTest::newRow("unavailable") << 503 << QStringLiteral("Service Unavailable");
}

void tst_PTZHttpConnection::errorStatusIsAFailedRequest()
{
    QFETCH(int, status);
    QFETCH(QString, reason);
    LocalHttpServer server;
    QVERIFY(server.listen());
    // The error answer has a body on purpose: it must not come out as a packet.
    server.enqueue(LocalHttpServer::Answer::reply("ER1:pTS", status));

    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    const QString message = record.errors.at(0).at(0).toString();
    // The prefix is 15 characters long, so index 15 is the first character of the reason, which
    // must follow the colon directly. The size is tested first to keep at(15) in range.
    QVERIFY2(message.startsWith(QStringLiteral("Request failed:")) && message.size() > 15
                 && message.at(15) != QLatin1Char(' '),
             qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QCOMPARE(record.packets.count(), 0);
    QVERIFY(connection.isReadyToWrite());
}

void tst_PTZHttpConnection::refusedConnectionIsAFailedRequest()
{
    PTZHttpConnection connection;
    // The probe behind closedPort() is gone by the time the connect is made, so the system answers
    // with a refusal and the test need not wait for a time-out.
    connection.setAddress(QStringLiteral("127.0.0.1:%1").arg(closedPort()));
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.errors.at(0).at(0).toString(), QStringLiteral("Request failed:Connection refused"));
    QCOMPARE(record.packets.count(), 0);
    QVERIFY(connection.isReadyToWrite());
}

// A connect that fails at once (no route to the host) is reported from the
// event loop, after writePacket() returned: a controller learns that its
// write was taken before it learns that it failed.
void tst_PTZHttpConnection::failureIsReportedAfterTheWrite()
{
    PTZHttpConnection connection;
    connection.setAddress(QStringLiteral("192.0.2.1:9")); // TEST-NET-1: no route here, or no answer
    Recorder record(connection);
    bool writing = false;
    bool reportedWhileWriting = false;
    // The handler runs directly inside the emission, so the flag it copies tells whether
    // writePacket() was still on the stack at that moment.
    connect(&connection, &PTZCameraConnection::error, this, [&] { reportedWhileWriting = writing; });
    writing = true;
    QVERIFY(connection.writePacket(speedPacket));
    writing = false;
    // The wait is longer than the request time-out of 1500 ms, so the test also finishes on a
    // network where the connect gets no answer instead of failing at once.
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 3000);
    QCOMPARE(record.errors.count(), 1);
    QVERIFY(!reportedWhileWriting);
}

void tst_PTZHttpConnection::closedConnectionIsAFailedRequest()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    // Every request that would come.
    server.setDefaultAnswer(LocalHttpServer::Answer::close());
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    // Only the prefix is compared; the text behind it is left open.
    QVERIFY(record.errors.at(0).at(0).toString().startsWith(QStringLiteral("Request failed:")));
    QCOMPARE(record.packets.count(), 0);
}

void tst_PTZHttpConnection::requestCutOffIsSentOnce_data()
{
    QTest::addColumn<int>("answeredFirst");
    QTest::newRow("on a new connection") << 0;
    QTest::newRow("on a kept-alive connection") << 1;
    QTest::newRow("after several answers") << 3;
}

// A camera that drops the connection under a request may have executed it:
// the network layer must not send it again by itself (Qt's own retry put a
// second copy on the wire 2 ms after the first). The controller decides.
void tst_PTZHttpConnection::requestCutOffIsSentOnce()
{
    QFETCH(int, answeredFirst);
    LocalHttpServer server;
    QVERIFY(server.listen());
    // Queues the good answers, then one close, with a good answer as the default. A hidden resend
    // would therefore succeed and show up as an extra packet and request line. With answeredFirst
    // = 3, requests 1 to 3 are answered and the fourth is cut off, giving 4 readyToWrite, 3
    // packets and 1 error.
    for (int i = 0; i < answeredFirst; ++i)
        server.enqueue(LocalHttpServer::Answer::reply("pTS5050"));
    server.enqueue(LocalHttpServer::Answer::close());
    server.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    for (int i = 0; i < answeredFirst; ++i) {
        QVERIFY(connection.writePacket(speedPacket));
        QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), i + 1, 2000);
    }
    // Establishes that the connection worked up to here, so the error counted below belongs to the
    // cut-off request.
    QCOMPARE(record.packets.count(), answeredFirst);
    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), answeredFirst + 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    QVERIFY(record.errors.at(0).at(0).toString().startsWith(QStringLiteral("Request failed:")));
    QCOMPARE(record.packets.count(), answeredFirst);
    // Give a resend every chance to show up.
    QTest::qWait(100);
    QCOMPARE(server.requestLines.size(), answeredFirst + 1);
    // The request that was cut off went on the connection of those before.
    QCOMPARE(server.acceptedConnections, 1);

    // The next request takes a new connection.
    QVERIFY(connection.writePacket(speedPacket));
    // For answeredFirst = 3 this is the fifth readyToWrite, with 4 packets, still 1 error, 5
    // request lines and a second connection.
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), answeredFirst + 2, 2000);
    QCOMPARE(record.packets.count(), answeredFirst + 1);
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(server.acceptedConnections, 2);
    QCOMPARE(server.requestLines.size(), answeredFirst + 2);
}

// Every answer keeps the connection: the requests after the first cost no
// connect, and the camera sees one connection.
void tst_PTZHttpConnection::keptConnectionCarriesTheNextRequests()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    // Echoes the target without its "/", so "/two" is answered with "two" and each packet can be
    // matched to its own request.
    server.setResponder([](const QByteArray &target) { return LocalHttpServer::Answer::reply(target.mid(1)); });
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    const QByteArrayList paths{"/one", "/two", "/three", "/four"};
    for (int i = 0; i < paths.size(); ++i) {
        QVERIFY(connection.writePacket(paths.at(i)));
        QVERIFY(!connection.isReadyToWrite());
        QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), i + 1, 2000);
        QCOMPARE(record.packets.at(i).at(0).toByteArray(), paths.at(i).mid(1));
    }
    QCOMPARE(record.errors.count(), 0);
    // The first count covers every connection ever accepted, the second those open now. Together
    // they show that no connection was opened and dropped in between.
    QCOMPARE(server.acceptedConnections, 1);
    QCOMPARE(server.openConnections(), 1);
    QCOMPARE(server.targets, paths);
}

void tst_PTZHttpConnection::connectionEndedWithTheAnswerIsReplaced_data()
{
    // The enum travels as an int, which Qt Test can store without a metatype declaration; the test
    // casts it back.
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("writeFromReadyHandler");
    const struct
    {
        const char *name;
        LocalHttpServer::Answer::Ending ending;
    } endings[] = {
        {"Connection: close", LocalHttpServer::Answer::CloseAnnounced},
        {"HTTP/1.0 without keep-alive", LocalHttpServer::Answer::CloseAfterHttp10},
        {"closed without a word", LocalHttpServer::Answer::CloseUnannounced},
    };
    // Three endings, each with both ways of writing, give six rows.
    for (const auto &ending : endings) {
        QTest::addRow("%s, next request later", ending.name) << int(ending.ending) << false;
        QTest::addRow("%s, next request at once", ending.name) << int(ending.ending) << true;
    }
}

// Cameras that close after every answer, as HTTP/1.0 servers do, get a new
// connection for every request, also one written from the handler of the
// answer, before the event loop has seen the connection end.
void tst_PTZHttpConnection::connectionEndedWithTheAnswerIsReplaced()
{
    QFETCH(int, ending);
    QFETCH(bool, writeFromReadyHandler);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultAnswer(
        LocalHttpServer::Answer::replyAndClose("pTS5050", LocalHttpServer::Answer::Ending(ending)));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);
    constexpr int requests = 3;
    if (writeFromReadyHandler) {
        // The recorder's spy was connected first, so it has already counted the signal when this
        // handler runs. The first write is made below; the handler writes again at counts 1 and 2
        // and stops at 3.
        connect(&connection, &PTZCameraConnection::readyToWrite, this, [&] {
            if (record.ready.count() < requests)
                QVERIFY(connection.writePacket(speedPacket));
        });
    }

    if (writeFromReadyHandler) {
        QVERIFY(connection.writePacket(speedPacket));
    } else {
        // Waiting for each answer here runs the event loop between the writes, unlike the handler
        // above, which writes while the signal is still being delivered.
        for (int i = 0; i < requests; ++i) {
            QVERIFY(connection.writePacket(speedPacket));
            QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), i + 1, 2000);
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), requests, 2000);
    QCOMPARE(record.errors.count(), 0);
    QCOMPARE(record.packets.count(), requests);
    QCOMPARE(server.requestLines.size(), requests);
    // One accepted connection for each request. Together with the equal number of request lines
    // and no errors, this shows that no request was tried on an ended connection and then
    // repeated.
    QCOMPARE(server.acceptedConnections, requests);
}

void tst_PTZHttpConnection::staleKeptConnectionIsReplaced_data()
{
    QTest::addColumn<bool>("noticed");
    QTest::newRow("closed long before the next request") << true;
    QTest::newRow("closed just before the next request") << false;
}

// A camera closes a kept connection that stays idle too long. The next
// request goes on a new connection, whether or not the event loop has told
// the transport of the close: a request written into a connection the camera
// has closed would fail for nothing.
void tst_PTZHttpConnection::staleKeptConnectionIsReplaced()
{
    QFETCH(bool, noticed);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    // Closes from the server's side while no request is waiting, so the connection has no reason
    // to report an error.
    server.closeIdleConnections();
    QCOMPARE(server.openConnections(), 0);
    // The wait lets the connection process the close beforehand. Without it the next write itself
    // has to find out that the kept socket is dead.
    if (noticed)
        QTest::qWait(20);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 2, 2000);
    QCOMPARE(record.errors.count(), 0);
    QCOMPARE(record.packets.count(), 2);
    QCOMPARE(server.requestLines.size(), 2);
    QCOMPARE(server.acceptedConnections, 2);
}

// Bytes that come when no request is waiting answer nothing: the connection
// is out of step with the camera and is not used again, so that they are
// never taken for the next answer.
void tst_PTZHttpConnection::surplusAnswerEndsTheConnection()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.setResponder([](const QByteArray &target) { return LocalHttpServer::Answer::reply(target.mid(1)); });
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket("/first"));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    // A complete, well-formed answer. If its bytes were kept, "stale" would be delivered as the
    // answer to "/second".
    server.sendToIdleConnections("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    // The connection must close by itself on the surplus bytes. Waiting for that also makes sure
    // they were processed before the second write.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 2000);

    QVERIFY(connection.writePacket("/second"));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 2, 2000);
    QCOMPARE(record.errors.count(), 0);
    QCOMPARE(record.packets.count(), 2);
    QCOMPARE(record.packets.at(1).at(0).toByteArray(), QByteArray("second"));
    QCOMPARE(server.acceptedConnections, 2);
}

// A complete answer with an error status leaves the connection in step: the
// request failed, the connection did not.
void tst_PTZHttpConnection::failedStatusKeepsTheConnection()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    // An answer with status 404 and an empty body: it has a definite end, so the connection can
    // carry the next request.
    server.enqueue(LocalHttpServer::Answer::reply("", 404));
    server.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 2, 2000);
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.packets.count(), 1);
    QCOMPARE(server.acceptedConnections, 1);
}

void tst_PTZHttpConnection::hangingRequestIsAborted_data()
{
    QTest::addColumn<quint32>("start");
    QTest::newRow("ordinary") << quint32(1000);
    // The tick count starts 700 ms before its largest 32-bit value. Adding the time-out of 1500
    // gives 799 after the wrap, so comparing the two counts directly would be wrong; only the
    // unsigned difference gives the elapsed time.
    QTest::newRow("across the wrap") << quint32(0xFFFFFFFFu - 700);
}

void tst_PTZHttpConnection::hangingRequestIsAborted()
{
    QFETCH(quint32, start);
    // Made before the connection, so the request's start is already read from the manual clock and
    // real time does not bring the time-out closer.
    ManualClock clock(start);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.enqueue(LocalHttpServer::Answer::hold());
    server.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));

    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    // The clock may move only once the server holds the request. Otherwise the test could end a
    // connect instead of a request that waits for its answer.
    QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, 2000);

    clock.advance(PTZHttpConnection::requestTimeout);
    // Exactly the time-out is not late yet; the deadline looks at the tick
    // count at least every maxStep ms.
    QTest::qWait(2 * TickCountTimer::maxStep);
    QCOMPARE(record.errors.count(), 0);
    QVERIFY(!connection.isReadyToWrite());

    // One millisecond past the limit, 1501 in all, is the first moment that counts as late.
    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 1000);
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.errors.at(0).at(0).toString(),
             QStringLiteral("Request failed:No reply within 1500 ms"));
    QCOMPARE(record.packets.count(), 0);
    QVERIFY(connection.isReadyToWrite());
    // The aborted request's socket is closed, not left to hang.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 1000);

    // The next request goes through.
    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.packets.count(), 1, 2000);
    QCOMPARE(record.packets.at(0).at(0).toByteArray(), QByteArray("pTS5050"));
    QCOMPARE(record.errors.count(), 1);
}

void tst_PTZHttpConnection::oversizedAnswerIsRefused()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    // Four times the limit, 262144 bytes with the 65536 named in the message. The test covers a
    // clear excess, not the exact boundary.
    server.enqueue(LocalHttpServer::Answer::reply(QByteArray(4 * PTZHttpConnection::maxReplySize, 'x')));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.errors.at(0).at(0).toString(),
             QStringLiteral("Request failed:Reply larger than 65536 bytes"));
    QCOMPARE(record.packets.count(), 0);
}

void tst_PTZHttpConnection::addressChangeDropsTheRequestInFlight()
{
    LocalHttpServer oldCamera;
    LocalHttpServer newCamera;
    QVERIFY(oldCamera.listen());
    QVERIFY(newCamera.listen());
    oldCamera.setDefaultAnswer(LocalHttpServer::Answer::hold());
    newCamera.setDefaultAnswer(LocalHttpServer::Answer::reply("pTS5050"));

    PTZHttpConnection connection;
    connection.setAddress(oldCamera.address());
    Recorder record(connection);
    // Created after the first setAddress(), so it counts only the change made while the request is
    // running.
    QSignalSpy changeAddress(&connection, &PTZCameraConnection::changeAddress);

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(oldCamera.heldCount(), 1, 2000);

    connection.setAddress(newCamera.address());
    // All of this holds as soon as setAddress() returns: the connection is free again, but neither
    // readyToWrite nor error is emitted for the dropped request. A controller learns of the drop
    // through changeAddress.
    QCOMPARE(changeAddress.count(), 1);
    QVERIFY(connection.isReadyToWrite());
    QCOMPARE(record.ready.count(), 0);
    QCOMPARE(record.errors.count(), 0);
    // The old request is cancelled at the old camera; its answer can never come.
    QTRY_COMPARE_WITH_TIMEOUT(oldCamera.openConnections(), 0, 1000);
    QVERIFY(!oldCamera.answerHeld("pTS9999"));

    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    QCOMPARE(record.packets.count(), 1);
    QCOMPARE(record.packets.at(0).at(0).toByteArray(), QByteArray("pTS5050"));
    QCOMPARE(record.errors.count(), 0);
    // One request line at each camera: the dropped packet is not carried over to the new address,
    // which receives just the packet written after the change.
    QCOMPARE(oldCamera.requestLines.size(), 1);
    QCOMPARE(newCamera.requestLines.size(), 1);
}

void tst_PTZHttpConnection::newerWriteReplacesTheRequestInFlight()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.enqueue(LocalHttpServer::Answer::hold());
    server.enqueue(LocalHttpServer::Answer::reply("second"));
    PTZHttpConnection connection;
    connection.setAddress(server.address());
    Recorder record(connection);

    QVERIFY(connection.writePacket("/first"));
    QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, 2000);
    QVERIFY(connection.writePacket("/second"));
    // Two writes but one readyToWrite: the replaced request ends without a packet, an error or a
    // ready signal of its own.
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);

    // The first packet had already reached the server, so replacing a request does not undo it.
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(server.targets, (QByteArrayList{"/first", "/second"}));
    QCOMPARE(record.packets.count(), 1);
    QCOMPARE(record.packets.at(0).at(0).toByteArray(), QByteArray("second"));
    QCOMPARE(record.errors.count(), 0);
}

void tst_PTZHttpConnection::addressShape_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");
    QTest::newRow("IPv4") << "192.168.0.10" << true;
    QTest::newRow("IPv4 with port") << "127.0.0.1:8080" << true;
    QTest::newRow("host name") << "camera-1.studio.local" << true;
    QTest::newRow("host name with port") << "localhost:80" << true;
    QTest::newRow("IPv6") << "[::1]" << true;
    // Only the part behind the bracket is the port; the ":2" inside belongs to the address.
    QTest::newRow("IPv6 with port") << "[fe80::1:2]:8080" << true;
    QTest::newRow("highest port") << "camera:65535" << true;
    QTest::newRow("empty") << "" << false;
    // This row and the next ones hold characters that end the host part of a URL. Accepted, they
    // would let the address choose the path, the query or the host of the request.
    QTest::newRow("path") << "camera/cgi-bin/other" << false;
    QTest::newRow("query") << "camera?cmd=%23O0" << false;
    QTest::newRow("fragment") << "camera#x" << false;
    QTest::newRow("user information") << "user:password@camera" << false;
    QTest::newRow("port then path") << "camera:80/x" << false;
    QTest::newRow("port not a number") << "camera:http" << false;
    QTest::newRow("empty port") << "camera:" << false;
    QTest::newRow("port zero") << "camera:0" << false;
    // One above the highest port accepted earlier in the table.
    QTest::newRow("port too large") << "camera:65536" << false;
    // Too large even for 32 bits, so the check must also cope with a number that does not convert.
    QTest::newRow("port far too large") << "camera:9999999999" << false;
    QTest::newRow("no host") << ":8080" << false;
    QTest::newRow("space") << "camera 1" << false;
    QTest::newRow("leading space") << " camera" << false;
    // The address is written into the Host field, where a line break would start another field.
    QTest::newRow("line break") << "camera\r\nHost: evil" << false;
    QTest::newRow("percent") << "camera%2F" << false;
    QTest::newRow("backslash") << "camera\\x" << false;
    // Without brackets the colons of an IPv6 address cannot be told from the one before a port, so
    // the bare form is refused.
    QTest::newRow("bare IPv6") << "::1" << false;
    QTest::newRow("IPv6 unclosed") << "[::1" << false;
    QTest::newRow("IPv6 not an address") << "[camera]" << false;
    QTest::newRow("IPv6 zone") << "[fe80::1%eth0]" << false;
    QTest::newRow("IPv6 then garbage") << "[::1]x" << false;
    QTest::newRow("IPv6 then path") << "[::1]:80/x" << false;
    QTest::newRow("NDI source name") << "STUDIO (Camera 1)" << false;
}

void tst_PTZHttpConnection::addressShape()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(PTZHttpConnection::isValidAddress(address), valid);
}

void tst_PTZHttpConnection::hostileAddressMakesNoRequest_data()
{
    // Each suffix is appended to the address of a server that is really listening, so a request
    // built from the result by mistake could arrive there and be noticed.
    QTest::addColumn<QString>("suffix");
    QTest::newRow("other path") << "/cgi-bin/aw_cam?cmd=QID&x=";
    QTest::newRow("query") << "?cmd=%23O0&";
    QTest::newRow("fragment") << "#";
    QTest::newRow("user information") << "@127.0.0.1";
}

void tst_PTZHttpConnection::hostileAddressMakesNoRequest()
{
    QFETCH(QString, suffix);
    LocalHttpServer server;
    QVERIFY(server.listen());
    PTZHttpConnection connection;
    const QString hostile = server.address() + suffix;
    connection.setAddress(hostile);
    QCOMPARE(connection.address(), hostile); // kept and shown, just never requested
    Recorder record(connection);

    // Unlike a failed connect, a bad address is reported inside the call: writePacket() returns
    // false, the error is already counted without the event loop, and the connection never becomes
    // busy.
    QVERIFY(!connection.writePacket(speedPacket));
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.errors.at(0).at(0).toString(),
             QStringLiteral("Invalid camera address \"%1\": expected host, host:port or [IPv6]:port")
                 .arg(hostile));
    QVERIFY(connection.isReadyToWrite());

    // Nothing reached the server; a good address works again.
    connection.setAddress(server.address());
    QVERIFY(connection.writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(record.ready.count(), 1, 2000);
    // Checked after a complete round trip on the good address: exactly one line means that the
    // refused write left nothing behind that was sent later.
    QCOMPARE(server.requestLines, QByteArrayList{"GET " + speedPacket + " HTTP/1.1"});
}

void tst_PTZHttpConnection::packetMustBeAPath()
{
    PTZHttpConnection connection;
    Recorder record(connection);
    // Without the leading "/" the packet would continue the address.
    QVERIFY(!connection.writePacket(":8080/x"));
    // Refused in the call itself, before any request starts, which is why no event loop is needed
    // and the connection is still ready.
    QCOMPARE(record.errors.count(), 1);
    QCOMPARE(record.errors.at(0).at(0).toString(), QStringLiteral("Invalid request path: :8080/x"));
    QVERIFY(connection.isReadyToWrite());
}

void tst_PTZHttpConnection::destroyedWhileRequestInFlight()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultAnswer(LocalHttpServer::Answer::hold());
    // On the heap, so that the test can destroy it at a chosen moment while the server holds the
    // request.
    auto *connection = new PTZHttpConnection;
    connection->setAddress(server.address());
    QVERIFY(connection->writePacket(speedPacket));
    QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, 2000);
    // Deleted directly, not through the event loop: the destructor has to end the running request
    // itself. The server then sees the socket close, which shows that it did not outlive its
    // owner.
    delete connection;
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 1000);
}

// Runs the tests with a QCoreApplication, which gives the sockets their event loop without needing
// a display. The moc file is included below because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_PTZHttpConnection)
#include "tst_ptzhttpconnection.moc"
