// libFuzzer target for the HTTP transport's answer handling: PTZHttpConnection
// sends a camera command to a local TCP server that answers with the bytes the
// input gives, whatever they are (status line, headers, body, chunks, early
// close), optionally padded past the size cap, then closes the connection.
// Byte 0: bit 7 set: the rest is an answer in a well-formed frame (byte 1-2
// the status, the rest the body, with a matching Content-Length); clear: the
// rest is sent as it stands. Bits 0-6: kilobytes of padding after a
// well-formed body (raw answers get none: Qt takes most of a second over a
// malformed status line followed by 100 KB, which would only slow the search).
// Checked: the request ends in exactly one of packetRead() or error(), then
// readyToWrite(), and the transport is ready again; errors read "Request
// failed:..."; no packet is larger than the cap; a well-formed 200-203 answer
// within the cap is delivered exactly, a 4xx/5xx one is an error.
#include "connection/ptzhttpconnection.h"

#include "fuzzlog.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdio>

namespace {

// Servers on several ports, taken in turn: each closes its connections
// first, and the TIME_WAIT entries of a single port would slow every new
// connection to it after some thousand inputs.
constexpr int serverCount = 32;
QTcpServer *servers[serverCount];
int nextServer = 0;
QByteArray answer; // what the server sends on every connection of this input

void serve(QTcpSocket *socket)
{
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket]() {
        const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
        socket->setProperty("request", request);
        if (request.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
            socket->setProperty("answered", true);
            socket->write(answer);
            socket->disconnectFromHost();
        }
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    for (QTcpServer *&server : servers) {
        server = new QTcpServer;
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server->errorString()));
            std::abort();
        }
        QTcpServer *const listening = server;
        QObject::connect(server, &QTcpServer::newConnection, [listening]() {
            while (QTcpSocket *socket = listening->nextPendingConnection())
                serve(socket);
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool framed = data[0] & 0x80;
    const int padding = (data[0] & 0x7F) * 1024;
    QByteArray rest(reinterpret_cast<const char *>(data) + 1, int(std::min<size_t>(size - 1, 1 << 16)));

    int status = 0;
    QByteArray body;
    if (framed) {
        if (rest.size() < 2)
            return 0;
        status = 100 + (quint8(rest[0]) << 8 | quint8(rest[1])) % 500;
        body = rest.mid(2) + QByteArray(padding, 'p');
        answer = "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
        answer = rest;
    }

    int packets = 0;
    int errors = 0;
    int ready = 0;
    QByteArray packet;
    QString errorText;
    {
        PTZHttpConnection connection;
        const QTcpServer *server = servers[nextServer++ % serverCount];
        connection.setAddress(QStringLiteral("127.0.0.1:%1").arg(server->serverPort()));
        QObject::connect(&connection, &PTZCameraConnection::packetRead, [&](const QByteArray &p) {
            check(ready == 0 && packets + errors == 0);
            ++packets;
            packet = p;
        });
        QObject::connect(&connection, &PTZCameraConnection::error, [&](const QString &text) {
            check(ready == 0 && packets + errors == 0);
            ++errors;
            errorText = text;
        });
        QObject::connect(&connection, &PTZCameraConnection::readyToWrite, [&]() {
            check(packets + errors == 1);
            ++ready;
        });
        check(connection.writePacket("/cgi-bin/aw_ptz?cmd=%23O&res=1"));
        check(!connection.isReadyToWrite());

        // The server closes every connection, so every request ends; the
        // transport's own time-out (1.5 s) is the outer bound.
        QElapsedTimer waited;
        waited.start();
        while (ready == 0 && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        if (ready == 0) {
            std::fprintf(stderr, "request never ended\n");
            std::abort();
        }
        check(ready == 1);
        check(connection.isReadyToWrite());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    if (errors)
        check(errorText.startsWith(QLatin1String("Request failed:")));
    else
        check(packet.size() <= PTZHttpConnection::maxReplySize);
    if (framed && status >= 200 && status <= 203 && body.size() <= PTZHttpConnection::maxReplySize) {
        check(packets == 1);
        check(packet == body);
    }
    if (framed && status >= 400)
        check(errors == 1);
    return 0;
}
