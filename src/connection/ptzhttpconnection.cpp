#include "connection/ptzhttpconnection.h"

#include "common/tickcount.h"

#include <QHostAddress>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/socket.h>
#endif

namespace {

bool isHostNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
        || u == '.' || u == '_';
}

bool isPort(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    return value >= 1 && value <= 65535;
}

const char hexDigits[] = "0123456789ABCDEF";

// Appends the request target as it goes on the request line: every byte that
// may not stand there (controls, space, non-ASCII, and "#", which would start
// a fragment) percent-encoded, so that no packet can end the line or add a
// header field.
void appendRequestTarget(QByteArray &out, const QByteArray &packet)
{
    for (const char c : packet) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '#' && byte != '"' && byte != '<' && byte != '>'
            && byte != '\\' && byte != '^' && byte != '`' && byte != '{' && byte != '|' && byte != '}') {
            out.append(c);
        } else {
            out.append('%');
            out.append(hexDigits[byte >> 4]);
            out.append(hexDigits[byte & 0x0F]);
        }
    }
}

// Whether the camera has closed an idle connection, or sent on it what
// answers nothing, while the event loop has not yet told us: a look at the
// socket's receive queue that takes nothing from it.
bool peerClosedOrSpoke(QTcpSocket *socket)
{
    if (socket->bytesAvailable() > 0)
        return true;
#ifdef Q_OS_UNIX
    char byte;
    const auto got = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
#else
    return false;
#endif
}

// Host and port of an address that isValidAddress() accepted; port 80 when none is given.
void splitAddress(const QString &address, QString &host, quint16 &port)
{
    port = 80;
    if (address.startsWith(QLatin1Char('['))) {
        const int closing = address.indexOf(QLatin1Char(']'));
        host = address.mid(1, closing - 1);
        if (closing + 1 < address.size())
            port = quint16(address.mid(closing + 2).toUInt());
        return;
    }
    const int colon = address.indexOf(QLatin1Char(':'));
    host = colon < 0 ? address : address.left(colon);
    if (colon >= 0)
        port = quint16(address.mid(colon + 1).toUInt());
}

} // namespace

PTZHttpConnection::PTZHttpConnection(QObject *parent)
    : PTZCameraConnection(parent)
    , m_address(QStringLiteral("127.0.0.1"))
{
    // Requests, not a byte stream: the base's device and framing stay unused.
    device.reset();
    splitAddress(m_address, host, port);
    hostField = m_address.toLatin1();
    // Room for a camera command's request, kept when it is rewritten.
    request.reserve(256);
    connect(&requestTimer, &TickCountTimer::expired, this, &PTZHttpConnection::onRequestOverdue);
}

PTZHttpConnection::~PTZHttpConnection()
{
    releaseRequest();
    dropConnection();
}

bool PTZHttpConnection::isValidAddress(const QString &address)
{
    const QStringView text(address);
    QStringView host;
    QStringView port;
    bool hasPort = false;

    if (text.startsWith(QLatin1Char('['))) {
        const int closing = text.indexOf(QLatin1Char(']'));
        if (closing < 0)
            return false;
        host = text.mid(1, closing - 1);
        const QStringView rest = text.mid(closing + 1);
        if (!rest.isEmpty()) {
            if (rest.front() != QLatin1Char(':'))
                return false;
            port = rest.mid(1);
            hasPort = true;
        }
        // Hex digits, colons and dots only: no zone index, which would need
        // its own escaping in a URL.
        for (QChar c : host) {
            const ushort u = c.unicode();
            const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
            if (!hex && u != ':' && u != '.')
                return false;
        }
        QHostAddress literal;
        if (!literal.setAddress(host.toString())
            || literal.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = text.left(colon);
            port = text.mid(colon + 1);
            hasPort = true;
        } else {
            host = text;
        }
        if (host.isEmpty())
            return false;
        for (QChar c : host) {
            if (!isHostNameChar(c))
                return false;
        }
    }
    return !hasPort || isPort(port);
}

void PTZHttpConnection::setAddress(QString newAddress)
{
    if (newAddress == m_address)
        return;
    m_address = newAddress;
    addressValid = isValidAddress(m_address);
    if (addressValid) {
        splitAddress(m_address, host, port);
        hostField = m_address.toLatin1();
    }
    // The answer of the old camera would be taken for the new one's: drop it
    // unreported, and the connection to the old camera with it.
    releaseRequest();
    dropConnection();
    emit changeAddress(m_address);
    emit addressChanged();
}

bool PTZHttpConnection::writePacket(QByteArray packet)
{
    if (!addressValid) {
        emit error(QStringLiteral("Invalid camera address \"%1\": expected host, host:port or [IPv6]:port")
                       .arg(m_address));
        return false;
    }
    if (!packet.startsWith('/')) {
        emit error(QStringLiteral("Invalid request path: %1").arg(QString::fromUtf8(packet)));
        return false;
    }

    releaseRequest();
    composeRequest(packet);
    reader.reset();
    busy = true;
    awaitingAnswer = true;
    requestWritten = false;
    ++requestSerial;
    requestTimer.start(tickCount(), requestTimeout);
    if (connectionIsUsable()) {
        // Unbuffered, the request goes to the kernel here: what it does not
        // take at once Qt keeps and sends from the event loop, and a failure
        // there reaches onSocketError() after this returns. A refusal now
        // put nothing on the wire: the request goes on a new connection.
        if (socket->write(request) == request.size()) {
            requestWritten = true;
            return true;
        }
    }
    dropConnection();
    openConnection();
    return true;
}

void PTZHttpConnection::composeRequest(const QByteArray &packet)
{
    // The address is known to be host[:port], so it can stand in the Host
    // field as it is, and the packet alone decides the path and the query.
    request.resize(0);
    request.append("GET ");
    appendRequestTarget(request, packet);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(hostField);
    request.append("\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n");
}

bool PTZHttpConnection::connectionIsUsable() const
{
    return socket && socket->state() == QAbstractSocket::ConnectedState && !peerClosedOrSpoke(socket);
}

void PTZHttpConnection::openConnection()
{
    socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, &PTZHttpConnection::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &PTZHttpConnection::onReadable);
    connect(socket, &QTcpSocket::errorOccurred, this, &PTZHttpConnection::onSocketError);
    // From the event loop: a connect that fails at once (no route) reports
    // its error from inside connectToHost(), and the caller must first learn
    // that its write was taken.
    // Unbuffered: a buffered socket keeps a read chunk of 16 KiB and a write
    // chunk of 32 KiB for as long as it lives (a kept connection of an idle
    // camera, three times all the rest of it), for requests and answers of a
    // few dozen bytes. read() and write() then go straight to the kernel, and
    // the end of the connection is found by read() (see readAnswer()), not
    // told by errorOccurred().
    const quint32 serial = ++connectionSerial;
    QMetaObject::invokeMethod(this, [this, serial] {
        if (socket && connectionSerial == serial)
            socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    }, Qt::QueuedConnection);
}

void PTZHttpConnection::dropConnection()
{
    if (!socket)
        return;
    QTcpSocket *dropped = socket;
    socket = nullptr;
    ++connectionSerial;
    QObject::disconnect(dropped, nullptr, this, nullptr);
    // Closing at once, also under a request that hangs, so that a camera
    // does not collect stalled connections.
    dropped->abort();
    dropped->deleteLater();
}

void PTZHttpConnection::onConnected()
{
    if (!socket || sender() != socket || !awaitingAnswer || requestWritten)
        return;
    requestWritten = true;
    if (socket->write(request) != request.size())
        failRequest(socket->errorString());
}

void PTZHttpConnection::onReadable()
{
    if (!socket || sender() != socket)
        return;
    if (!awaitingAnswer) {
        // Nothing is asked on this connection: its bytes answer nothing, and
        // a connection out of step carries no further request. The camera
        // closing it while idle arrives here too.
        dropConnection();
        return;
    }
    if (readAnswer()) {
        settle();
        return;
    }
    // An unbuffered socket tells the end of its connection by read() alone.
    connectionEnded(socket->error(), socket->errorString());
}

bool PTZHttpConnection::readAnswer()
{
    // Answers are short: one stack buffer takes them without an array of our own.
    char bytes[2048];
    for (;;) {
        const qint64 got = socket->read(bytes, sizeof bytes);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        reader.feed(bytes, int(got));
    }
}

void PTZHttpConnection::onSocketError(QAbstractSocket::SocketError socketError)
{
    if (!socket || sender() != socket)
        return;
    if (!awaitingAnswer) {
        // A kept connection that the camera closed while idle (or right
        // after its answer): the next request makes a new one.
        dropConnection();
        return;
    }
    // Bytes still unread belong to the answer.
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        readAnswer();
    connectionEnded(socketError, socket->errorString());
}

void PTZHttpConnection::connectionEnded(QAbstractSocket::SocketError ending, const QString &reason)
{
    dropConnection();
    if (reader.state() == HttpResponseReader::State::Reading) {
        if (ending != QAbstractSocket::RemoteHostClosedError) {
            failRequest(reason);
            return;
        }
        // The camera closed it: an answer that runs to the end is complete.
        reader.finish();
    }
    settle();
}

void PTZHttpConnection::settle()
{
    switch (reader.state()) {
    case HttpResponseReader::State::Reading:
        return;
    case HttpResponseReader::State::Failed:
        failRequest(reader.failure());
        return;
    case HttpResponseReader::State::Complete:
        break;
    }
    requestTimer.stop();
    awaitingAnswer = false;
    if (!reader.keepsConnection())
        dropConnection();
    if (reader.status() < 200 || reader.status() > 299) {
        failRequest(QStringLiteral("Server replied %1 %2")
                        .arg(reader.status())
                        .arg(QString::fromLatin1(reader.reason())));
        return;
    }
    const quint32 answered = requestSerial;
    {
        // A copy that shares the reader's bytes only while it is delivered,
        // so that the next answer refills them in place.
        const QByteArray body = reader.body();
        if (!deliverPacket(body))
            return;
    }
    // A packet's receiver may have started a newer request already.
    if (requestSerial == answered) {
        busy = false;
        emit readyToWrite();
    }
}

void PTZHttpConnection::onRequestOverdue()
{
    if (busy && awaitingAnswer)
        failRequest(QStringLiteral("No reply within %1 ms").arg(requestTimeout));
}

void PTZHttpConnection::failRequest(const QString &reason)
{
    const quint32 failed = requestSerial;
    requestTimer.stop();
    if (awaitingAnswer) {
        // The answer may still come, and would be taken for the next request's.
        awaitingAnswer = false;
        dropConnection();
    }
    emit error(QStringLiteral("Request failed:") + reason);
    if (requestSerial == failed) {
        busy = false;
        emit readyToWrite();
    }
}

void PTZHttpConnection::releaseRequest()
{
    if (!busy)
        return;
    busy = false;
    requestTimer.stop();
    if (awaitingAnswer) {
        awaitingAnswer = false;
        dropConnection();
    }
}
