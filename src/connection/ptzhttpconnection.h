#pragma once

#include "connection/httpresponsereader.h"
#include "connection/ptzcameraconnection.h"
#include "connection/tickcounttimer.h"

#include <QAbstractSocket>
#include <QString>


class QTcpSocket;

// Transport for cameras with an HTTP command interface (Panasonic; the NDI
// controller also keeps its source name in `address`).
//
// Every packet written is the path and query of a URL, beginning with "/"; the
// connection turns it into one GET request to http://<address><packet> and
// hands the answer body back as one packet, as every transport does (an empty body
// is an empty packet; no packet parser is consulted). Its TCP connections come
// and go with the requests, so it is always open; it is ready to write while
// no request is in flight. At most one request is in flight: a newer write or an address change
// drops the current one without reporting it.
//
// A request ends in exactly one of: packetRead(body) then readyToWrite(), or
// error("Request failed:<reason>") then readyToWrite(). Handlers of packetRead()
// and error() still see the connection busy. A request that has not finished
// after requestTimeout ms on the tick count is aborted and reported as failed;
// so is one whose answer grows beyond maxReplySize bytes. An answer whose
// status is not 2xx is a failed request.
//
// Each request is sent exactly once. The TCP connection is kept for the next
// request (HTTP/1.1 keep-alive) while the camera keeps it: a new one is made
// when the camera answered "Connection: close" or HTTP/1.0 without
// keep-alive, ended its answer by closing, closed the connection while it was
// idle, or sent bytes that answer nothing. Before a request goes on a kept
// connection, the transport looks whether the camera has closed it meanwhile
// and takes a new one if so, as it does when the kernel refuses the request
// on it (nothing of it went out then). A general HTTP client
// (QNetworkAccessManager) sends a request again by itself when the camera
// drops the connection under it, and the camera then sees it twice, 2 ms
// apart; a camera that executed it would execute it again. Here a
// connection that ends with a request unanswered is a failed request, and the
// controller decides whether to send it again; a request dropped unanswered
// (a newer write, an address change, a time-out) takes its connection with
// it, so that its late answer can never be read as the next one's.
//
// In steady state on a kept connection a request and its answer cost no heap
// allocation of the transport's own: the request is written into one buffer,
// and one response reader serves every answer. The socket is unbuffered, so
// that a kept connection holds no buffer of Qt's while the camera is idle.
//
// The address must be a host name, an IPv4 address or a bracketed IPv6
// address, optionally followed by ":port". Any other text (a path, a query, user
// information) is stored and announced, but no request is made to it: the
// write is refused with an error, so that the address can never change what is
// requested.
class PTZHttpConnection : public PTZCameraConnection
{
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)

public:
    static constexpr quint32 requestTimeout = 1500;
    static constexpr qint64 maxReplySize = 64 * 1024;

    explicit PTZHttpConnection(QObject *parent = nullptr);
    ~PTZHttpConnection() override;

    QString address() const { return m_address; }

    // host, host:port, [IPv6] or [IPv6]:port, with a port of 1 to 65535.
    static bool isValidAddress(const QString &address);

public slots:
    void setAddress(QString address);

    bool isOpen() override { return true; }
    bool open() override { return true; }
    bool close() override { return true; }
    bool isReadyToWrite() override { return !busy; }
    bool writePacket(QByteArray packet) override;

signals:
    void addressChanged();

private:
    void onConnected();
    void onReadable();
    void onSocketError(QAbstractSocket::SocketError socketError);
    void onRequestOverdue();
    // Reads what the connection has into the response reader; false when
    // the connection ended (closed by the camera, or failed).
    bool readAnswer();
    // The connection of the request in flight ended, after what was read of it.
    void connectionEnded(QAbstractSocket::SocketError ending, const QString &reason);
    // Acts on the reader's state after new bytes or the end of the connection.
    void settle();
    // Reports the current request as failed while it is still current, then
    // releases it and announces readiness unless a handler started another.
    void failRequest(const QString &reason);
    // Ends the request in flight unreported; an unanswered one takes its connection along.
    void releaseRequest();
    void composeRequest(const QByteArray &packet);
    // The kept connection can carry the next request now.
    bool connectionIsUsable() const;
    void openConnection();
    void dropConnection();

    QString m_address;
    bool addressValid = true;
    QString host;
    quint16 port = 80;
    // The address as it stands in the Host field.
    QByteArray hostField;
    // The connection to the camera, kept between requests.
    QTcpSocket *socket = nullptr;
    // Counts connections made, so that a connect queued for one that was
    // dropped meanwhile is not made.
    quint32 connectionSerial = 0;
    // A request is in flight, or the handlers of its end are running.
    bool busy = false;
    // The request in flight was not answered yet: the connection belongs to it.
    bool awaitingAnswer = false;
    bool requestWritten = false;
    // Counts requests, so that the end of one can tell whether a handler
    // started the next.
    quint32 requestSerial = 0;
    QByteArray request;
    HttpResponseReader reader{maxReplySize};
    TickCountTimer requestTimer;
};
