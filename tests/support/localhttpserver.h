#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A minimal HTTP/1.1 server on 127.0.0.1 for transport and camera tests.
//
// It listens on a free port (port 0 at the first listen()), reads GET requests
// (keep-alive, one at a time per connection), records each request line and
// the moment it arrived, and answers as scripted: answers queued with
// enqueue() are used first, one per request, then the responder, then the
// default answer (200 with an empty body). An answer may carry any status,
// come after a delay, be held back (never answered, or answered later with
// answerHeld()), or close the connection without a word. After an answer the
// connection stays open for the next request (HTTP/1.1 keep-alive) unless the
// answer says otherwise: closed with "Connection: close", closed after an
// HTTP/1.0 answer without keep-alive, or closed without a word, as cameras
// differ. closeIdleConnections() closes what a camera's keep-alive time-out
// would. goAway() stops listening and drops every connection; comeBack()
// listens on the same port again.
class LocalHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        enum Kind { Reply, Hold, Close };
        // What becomes of the connection after a reply.
        enum Ending { KeepOpen, CloseAnnounced, CloseAfterHttp10, CloseUnannounced };
        Kind kind = Reply;
        int status = 200;
        QByteArray body;
        int delayMs = 0;
        Ending ending = KeepOpen;

        static Answer reply(const QByteArray &body, int status = 200, int delayMs = 0)
        {
            return {Reply, status, body, delayMs, KeepOpen};
        }
        static Answer replyAndClose(const QByteArray &body, Ending ending)
        {
            return {Reply, 200, body, 0, ending};
        }
        static Answer hold() { return {Hold, 0, {}, 0, KeepOpen}; }
        static Answer close() { return {Close, 0, {}, 0, KeepOpen}; }
    };
    // Decides the answer from the request target (path and query).
    using Responder = std::function<Answer(const QByteArray &target)>;

    explicit LocalHttpServer(QObject *parent = nullptr);
    ~LocalHttpServer() override;

    bool listen();
    void goAway();
    bool comeBack() { return listen(); }
    bool isListening() const { return server.isListening(); }

    quint16 port() const { return serverPort; }
    // "127.0.0.1:<port>", the form the HTTP transport takes as its address.
    QString address() const;

    void enqueue(const Answer &answer) { script.append(answer); }
    void setResponder(Responder responder) { this->responder = std::move(responder); }
    void setDefaultAnswer(const Answer &answer) { defaultAnswer = answer; }

    // Answers the oldest request that is held back; false when none is.
    bool answerHeld(const QByteArray &body, int status = 200);
    int heldCount() const;
    // Requests received and not answered yet (held or delayed).
    int unansweredCount() const;
    int openConnections() const { return clients.size(); }
    // Closes every connection that has no request waiting for its answer.
    void closeIdleConnections();
    // Sends bytes on every connection that has no request waiting: an answer to nothing.
    void sendToIdleConnections(const QByteArray &bytes);

    // "GET /path?query HTTP/1.1" of every request, in arrival order.
    QByteArrayList requestLines;
    // The targets (path and query) of the same requests.
    QByteArrayList targets;
    // Arrival of each request, in ms on a monotonic clock started with the server.
    QList<qint64> arrivals;
    // The most requests that were ever unanswered at the same moment.
    int mostUnanswered = 0;
    // Connections accepted since the server was made.
    int acceptedConnections = 0;

signals:
    void requestReceived(const QByteArray &target);

private:
    struct Client
    {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        bool awaitingAnswer = false;
        bool held = false;
        qint64 heldSince = 0;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onDisconnected(QTcpSocket *socket);
    void handleRequest(Client &client, const QByteArray &requestLine);
    void send(QTcpSocket *socket, int status, const QByteArray &body, Answer::Ending ending = Answer::KeepOpen);
    Client *find(QTcpSocket *socket);

    QTcpServer server;
    quint16 serverPort = 0;
    QList<Client> clients;
    QList<Answer> script;
    Responder responder;
    Answer defaultAnswer;
    QElapsedTimer clock;
};
