/*
 * Serves scripted HTTP answers on a loopback port to the code under test. Bytes from a socket
 * collect in its client's buffer until a header is complete; the request is then recorded and
 * answered at once, after a delay, when the test releases it, or by closing the connection. The
 * client's awaitingAnswer flag ties these paths together: it holds back the next request and lets
 * send() answer a request just once. Sending or closing can remove entries from the client list,
 * so pointers into it are looked up again afterwards.
 */
#include "localhttpserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Requests of a test are a few hundred bytes; anything longer is dropped.
constexpr int maxHeaderSize = 16 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

LocalHttpServer::LocalHttpServer(QObject *parent)
    : QObject(parent)
{
    clock.start();
    connect(&server, &QTcpServer::newConnection, this, &LocalHttpServer::onNewConnection);
}

LocalHttpServer::~LocalHttpServer()
{
    goAway();
}

bool LocalHttpServer::listen()
{
    if (server.isListening())
        return true;
    // The port is kept after the first success, so listening again after goAway() asks for the
    // same one and address() stays valid.
    if (!server.listen(QHostAddress::LocalHost, serverPort))
        return false;
    serverPort = server.serverPort();
    return true;
}

void LocalHttpServer::goAway()
{
    server.close();
    // The list is emptied first and the sockets are cut off from this object, so abort() cannot
    // call back into onDisconnected() during the loop.
    const QList<Client> gone = clients;
    clients.clear();
    for (const Client &client : gone) {
        client.socket->disconnect(this);
        client.socket->abort();
        client.socket->deleteLater();
    }
}

QString LocalHttpServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(serverPort);
}

// Answers the request held longest: with one held at 5 ms and another at 9 ms, the first is
// answered. Returns false when none is held.
bool LocalHttpServer::answerHeld(const QByteArray &body, int status)
{
    Client *oldest = nullptr;
    for (Client &client : clients) {
        if (client.held && (!oldest || client.heldSince < oldest->heldSince))
            oldest = &client;
    }
    if (!oldest)
        return false;
    oldest->held = false;
    QTcpSocket *socket = oldest->socket;
    send(socket, status, body);
    return true;
}

void LocalHttpServer::closeIdleConnections()
{
    // Collected first, because onDisconnected() removes entries from the list that would otherwise
    // be iterated.
    QList<QTcpSocket *> idle;
    for (const Client &client : qAsConst(clients)) {
        if (!client.awaitingAnswer)
            idle.append(client.socket);
    }
    for (QTcpSocket *socket : qAsConst(idle)) {
        socket->disconnect(this);
        // Closed at once: the peer's kernel has the FIN before this returns.
        socket->abort();
        onDisconnected(socket);
    }
}

void LocalHttpServer::sendToIdleConnections(const QByteArray &bytes)
{
    for (const Client &client : qAsConst(clients)) {
        if (!client.awaitingAnswer) {
            client.socket->write(bytes);
            client.socket->flush();
        }
    }
}

int LocalHttpServer::heldCount() const
{
    int count = 0;
    for (const Client &client : clients)
        count += client.held ? 1 : 0;
    return count;
}

int LocalHttpServer::unansweredCount() const
{
    int count = 0;
    for (const Client &client : clients)
        count += client.awaitingAnswer ? 1 : 0;
    return count;
}

void LocalHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        ++acceptedConnections;
        Client client;
        client.socket = socket;
        clients.append(client);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    }
}

// The pointer goes into the list itself and is valid only until clients are added or removed.
LocalHttpServer::Client *LocalHttpServer::find(QTcpSocket *socket)
{
    for (Client &client : clients) {
        if (client.socket == socket)
            return &client;
    }
    return nullptr;
}

void LocalHttpServer::onReadyRead(QTcpSocket *socket)
{
    Client *client = find(socket);
    if (!client)
        return;
    client->buffer.append(socket->readAll());
    // One request at a time per connection, as HTTP/1.1 without pipelining.
    while (!client->awaitingAnswer) {
        const int end = client->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // The limit applies while the blank line is still missing. abort() can remove the
            // client through onDisconnected(), so nothing may touch it afterwards.
            if (client->buffer.size() > maxHeaderSize)
                socket->abort();
            return;
        }
        const QByteArray header = client->buffer.left(end);
        client->buffer.remove(0, end + 4);
        const int lineEnd = header.indexOf("\r\n");
        // Only the request line is passed on: "GET /a HTTP/1.1" gives the target "/a". An
        // immediate answer clears awaitingAnswer, and the loop takes the next buffered request; a
        // held or delayed one ends the loop.
        handleRequest(*client, lineEnd < 0 ? header : header.left(lineEnd));
        client = find(socket); // an answer may have closed the connection
        if (!client)
            return;
    }
}

// May run twice for one socket: the second call finds no entry, and a repeated deleteLater() does
// no harm.
void LocalHttpServer::onDisconnected(QTcpSocket *socket)
{
    for (int i = 0; i < clients.size(); ++i) {
        if (clients.at(i).socket == socket) {
            clients.removeAt(i);
            break;
        }
    }
    socket->deleteLater();
}

void LocalHttpServer::handleRequest(Client &client, const QByteArray &requestLine)
{
    const QList<QByteArray> parts = requestLine.split(' ');
    const QByteArray target = parts.size() > 1 ? parts.at(1) : QByteArray();
    requestLines.append(requestLine);
    targets.append(target);
    arrivals.append(clock.elapsed());
    client.awaitingAnswer = true;
    // The flag is already set, so this request counts too: arriving while two others wait, it
    // makes 3.
    mostUnanswered = std::max(mostUnanswered, unansweredCount());

    Answer answer = defaultAnswer;
    // The script goes first, one entry per request, then the responder, then the default. With a
    // single 503 in the script, the first request gets 503 and the second whatever the responder
    // returns.
    if (!script.isEmpty())
        answer = script.takeFirst();
    else if (responder)
        answer = responder(target);

    // Copied before the signal, since a slot may change the client list and leave the reference
    // dangling.
    QTcpSocket *socket = client.socket;
    emit requestReceived(target);

    switch (answer.kind) {
    case Answer::Hold:
        if (Client *held = find(socket)) {
            held->held = true;
            held->heldSince = clock.nsecsElapsed();
        }
        break;
    case Answer::Close:
        socket->abort();
        onDisconnected(socket);
        break;
    case Answer::Reply:
        if (answer.delayMs <= 0) {
            send(socket, answer.status, answer.body, answer.ending);
        } else {
            // Becomes null if the socket is deleted during the delay. If it still exists but its
            // client is gone, send() finds no entry and returns.
            QPointer<QTcpSocket> later(socket);
            QTimer::singleShot(answer.delayMs, this, [this, later, answer] {
                if (later)
                    send(later, answer.status, answer.body, answer.ending);
            });
        }
        break;
    }
}

void LocalHttpServer::send(QTcpSocket *socket, int status, const QByteArray &body, Answer::Ending ending)
{
    Client *client = find(socket);
    // Drops an answer that comes too late, after the client has gone or its request was already
    // answered.
    if (!client || !client->awaitingAnswer)
        return;
    const QByteArray version = ending == Answer::CloseAfterHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    QByteArray response = version + QByteArray::number(status) + ' ' + reasonPhrase(status)
        + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
        + (ending == Answer::CloseAnnounced ? "Connection: close\r\n" : "") + "\r\n" + body;
    socket->write(response);
    client->awaitingAnswer = false;
    client->held = false;
    if (ending != Answer::KeepOpen) {
        // The answer and the end of the connection leave together, as from a
        // camera that closes as soon as it has answered.
        socket->flush();
        // Cut off first, so that the disconnected signal does not repeat the removal made by hand
        // below. disconnectFromHost() still sends what is waiting to be written.
        socket->disconnect(this);
        socket->disconnectFromHost();
        onDisconnected(socket);
        return;
    }
    // A request that arrived meanwhile on this connection is next.
    if (!client->buffer.isEmpty())
        QTimer::singleShot(0, this, [this, later = QPointer<QTcpSocket>(socket)] {
            // Bytes already moved into the buffer bring no new readyRead, hence this call. It runs
            // from the event loop because send() may itself be running inside onReadyRead().
            if (later)
                onReadyRead(later);
        });
}
