#include "connection/ptzhttpconnection.h"

#include "common/tickcount.h"

#include <QHostAddress>
#include <QTcpSocket>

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

// The request target as it goes on the request line: every byte that may not
// stand there (controls, space, non-ASCII, and "#", which would start a
// fragment) percent-encoded, so that no packet can end the line or add a
// header field.
QByteArray requestTarget(const QByteArray &packet)
{
    QByteArray target;
    target.reserve(packet.size());
    for (const char c : packet) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '#' && byte != '"' && byte != '<' && byte != '>'
            && byte != '\\' && byte != '^' && byte != '`' && byte != '{' && byte != '|' && byte != '}') {
            target.append(c);
        } else {
            target.append('%');
            target.append(hexDigits[byte >> 4]);
            target.append(hexDigits[byte & 0x0F]);
        }
    }
    return target;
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
    connect(&requestTimer, &TickCountTimer::expired, this, &PTZHttpConnection::onRequestOverdue);
}

PTZHttpConnection::~PTZHttpConnection()
{
    releaseRequest();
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
    if (addressValid)
        splitAddress(m_address, host, port);
    // The answer of the old camera would be taken for the new one's: drop it
    // unreported.
    releaseRequest();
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
    // The address is known to be host[:port], so it can stand in the Host
    // field as it is, and the packet alone decides the path and the query.
    request = "GET " + requestTarget(packet) + " HTTP/1.1\r\nHost: " + m_address.toLatin1()
        + "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
    reader = std::make_unique<HttpResponseReader>(maxReplySize);
    socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, &PTZHttpConnection::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &PTZHttpConnection::onReadable);
    connect(socket, &QTcpSocket::errorOccurred, this, &PTZHttpConnection::onSocketError);
    requestTimer.start(tickCount(), requestTimeout);
    // From the event loop: a connect that fails at once (no route) reports
    // its error from inside connectToHost(), and the caller must first learn
    // that its write was taken.
    QTcpSocket *started = socket;
    QMetaObject::invokeMethod(this, [this, started] {
        if (socket == started)
            socket->connectToHost(host, port);
    }, Qt::QueuedConnection);
    return true;
}

void PTZHttpConnection::onConnected()
{
    if (socket && sender() == socket)
        socket->write(request);
}

void PTZHttpConnection::onReadable()
{
    if (!socket || sender() != socket)
        return;
    const QByteArray bytes = socket->readAll();
    reader->feed(bytes.constData(), bytes.size());
    settle();
}

void PTZHttpConnection::onSocketError(QAbstractSocket::SocketError socketError)
{
    if (!socket || sender() != socket)
        return;
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        // The camera closes the connection after its answer: bytes still
        // unread belong to it, and an answer that runs to the end is complete.
        const QByteArray bytes = socket->readAll();
        reader->feed(bytes.constData(), bytes.size());
        if (reader->state() == HttpResponseReader::State::Reading)
            reader->finish();
        settle();
        return;
    }
    failRequest(socket->errorString());
}

void PTZHttpConnection::settle()
{
    switch (reader->state()) {
    case HttpResponseReader::State::Reading:
        return;
    case HttpResponseReader::State::Failed:
        failRequest(reader->failure());
        return;
    case HttpResponseReader::State::Complete:
        break;
    }
    if (reader->status() < 200 || reader->status() > 299) {
        failRequest(QStringLiteral("Server replied %1 %2")
                        .arg(reader->status())
                        .arg(QString::fromLatin1(reader->reason())));
        return;
    }
    QTcpSocket *answered = socket;
    const QByteArray body = reader->body();
    deliverPacket(body);
    // A packet's receiver may have started a newer request already.
    if (socket == answered)
        releaseRequest();
    if (!socket)
        emit readyToWrite();
}

void PTZHttpConnection::onRequestOverdue()
{
    if (socket)
        failRequest(QStringLiteral("No reply within %1 ms").arg(requestTimeout));
}

void PTZHttpConnection::failRequest(const QString &reason)
{
    QTcpSocket *failed = socket;
    emit error(QStringLiteral("Request failed:") + reason);
    if (socket == failed)
        releaseRequest();
    if (!socket)
        emit readyToWrite();
}

void PTZHttpConnection::releaseRequest()
{
    if (!socket)
        return;
    QTcpSocket *released = socket;
    socket = nullptr;
    reader.reset();
    requestTimer.stop();
    QObject::disconnect(released, nullptr, this, nullptr);
    // Closing at once, also under a request that hangs, so that a camera
    // does not collect stalled connections.
    released->abort();
    released->deleteLater();
}
