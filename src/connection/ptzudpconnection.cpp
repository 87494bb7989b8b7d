#include "connection/ptzudpconnection.h"

#include "common/hexstring.h"
#include "common/logging.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int HeaderSize = 8;

// Sent on every open, to the camera's address and port: the peer may speak
// plain VISCA or VISCA over IP, so each request goes out in both forms.
const QByteArray greeting[] = {
    // Plain VISCA: interface clear to all cameras (address 8).
    QByteArray::fromHex("88010001ff"),
    // Plain VISCA: version inquiry to camera 1.
    QByteArray::fromHex("81090002ff"),
    // Interface clear behind a header of payload type 0x0120 (setting command).
    QByteArray::fromHex("012000050000000088010001ff"),
    // Control command 0x01: resets the peer's sequence counter.
    QByteArray::fromHex("020000010000000001"),
    // Version inquiry behind a header of payload type 0x0110 (inquiry).
    QByteArray::fromHex("011000050000000081090002ff"),
};

// Automatic focus on, for camera 1, behind a command header. Sent through the
// header-filling send step when the first datagram from the sender arrives.
const QByteArray connectDatagram = QByteArray::fromHex("01000006000000018101043802ff");

void putBigEndian16(char *p, quint16 value)
{
    p[0] = char(value >> 8);
    p[1] = char(value);
}

void putBigEndian32(char *p, quint32 value)
{
    p[0] = char(value >> 24);
    p[1] = char(value >> 16);
    p[2] = char(value >> 8);
    p[3] = char(value);
}

} // namespace

PTZUdpConnection::PTZUdpConnection(QObject *parent)
    : PTZCameraConnection(parent)
    , reopenTimer(new QTimer(this))
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    reopenTimer->setObjectName(QStringLiteral("reopenTimer"));
    reopenTimer->setSingleShot(true);
    reopenTimer->setTimerType(Qt::PreciseTimer);
    reopenTimer->setInterval(ReopenDelayMs);
    connect(reopenTimer, &QTimer::timeout, this, &PTZUdpConnection::open);
    outgoing.reserve(64);
}

PTZUdpConnection::~PTZUdpConnection()
{
    leaveShare();
}

bool PTZUdpConnection::isOpen()
{
    return state != Closed || share;
}

bool PTZUdpConnection::open()
{
    close();

    const QUrl url(QStringLiteral("udp://") + address, QUrl::TolerantMode);
    // A literal address only: a name lookup would block the caller's thread.
    hostAddress = QHostAddress(url.host(QUrl::FullyDecoded));
    port = quint16(url.port(DefaultPort));
    if (hostAddress.isNull())
        qCWarning(lcPtz) << "PTZUdpConnection: not an IP address, nothing will be sent:" << address;

    QAbstractSocket::SocketError bindError = QAbstractSocket::UnknownSocketError;
    share = UdpPortShare::join(port, this, &bindError, &lastSocketError);
    if (!share) {
        qCWarning(lcPtz) << "PTZUdpConnection: cannot bind UDP port" << port << lastSocketError;
        onReplyError(bindError);
        return true;
    }
    onConnected();
    return true;
}

bool PTZUdpConnection::close()
{
    reopenTimer->stop();
    leaveShare();
    if (state != Closed) {
        state = Closed;
        emit disconnected();
    }
    return true;
}

bool PTZUdpConnection::isReadyToWrite()
{
    return true;
}

bool PTZUdpConnection::writePacket(QByteArray packet)
{
    if (state == Closed || packet.isEmpty())
        return true;
    if (!extended)
        return sendDatagram(packet.constData(), packet.size());
    outgoing.resize(0);
    outgoing.append("\x01\x00\x00\x00\x00\x00\x00\x00", HeaderSize);
    outgoing.append(packet);
    return sendDatagram(outgoing.constData(), outgoing.size());
}

void PTZUdpConnection::setAddress(QString value)
{
    const QUrl url(QStringLiteral("udp://") + value, QUrl::TolerantMode);
    if (!url.isValid()) {
        qCInfo(lcPtz) << "PTZUdpConnection:setAddress" << value << "?";
        return;
    }
    qCInfo(lcPtz) << "PTZUdpConnection:setAddress" << value;
    if (value == address)
        return;
    address = value;
    close();
    open();
    emit addressChanged();
    senderAddresses.clear();
    senderListFullLogged = false;
    if (share)
        share->forgetOffers();
    emit senderAddressesChanged();
}

void PTZUdpConnection::setSenderAddress(QString value)
{
    const QUrl url(QStringLiteral("udp://") + value, QUrl::TolerantMode);
    // An IPv6 sender renders as "fe80::1", which is no URL authority but is
    // exactly the text the filter compares with.
    if (!url.isValid() && QHostAddress(value).isNull()) {
        qCInfo(lcPtz) << "PTZUdpConnection:setSenderAddress" << value << "?";
        return;
    }
    qCInfo(lcPtz) << "PTZUdpConnection:setSenderAddress" << value;
    if (value == senderAddress)
        return;
    const QString old = senderAddress;
    senderAddress = value;
    if (share)
        share->senderFilterChanged(this, old);
    emit senderAddressChanged();
}

QStringList PTZUdpConnection::getSenderAddresses() const
{
    QStringList list;
    list.reserve(senderAddresses.size());
    for (const QHostAddress &sender : senderAddresses) {
        const QString text = sender.toString();
        qCInfo(lcPtz) << "PTZUdpConnection::getSenderAddresses():" << text;
        list.append(text);
    }
    return list;
}

void PTZUdpConnection::setPlainDatagramMode(bool plain)
{
    if (plain == plainMode)
        return;
    plainMode = plain;
    extended = !plain;
    // Back to VISCA: greet the peer as a fresh open would, so that the header
    // form is learnt again and the next answer counts as the first one.
    if (!plain && state != Closed)
        onConnected();
}

void PTZUdpConnection::onConnected()
{
    state = Opened;
    sequenceNumber = 0;
    if (plainMode)
        return;
    for (const QByteArray &datagram : greeting) {
        // Written as they stand: the greeting carries sequence number 0 and
        // does not advance the count.
        if (state == Closed || !transmit(datagram.constData(), datagram.size()))
            break;
        qCDebug(lcPtz) << "PTZUdpConnection::writePacket" << hostAddress << port
                       << toHexString(datagram);
    }
}

void PTZUdpConnection::onReplyReady()
{
    // The share reads its socket whenever it signals; this reads what is
    // pending now, for every transport on the port.
    if (share)
        share->readPending();
}

void PTZUdpConnection::onReplyError(QAbstractSocket::SocketError err)
{
    const QString text = share ? share->errorString() : lastSocketError;
    close();
    state = Closed;
    qCInfo(lcPtz) << "PTZUdpConnection::onReplyError" << err;
    // A camera switched off and on again is reached without anyone touching
    // the address.
    reopenTimer->start();
    QPointer<PTZUdpConnection> alive(this);
    emit error(QStringLiteral("Request failed:") + text);
    if (alive)
        emit readyToWrite();
}

void PTZUdpConnection::senderSeen(const QHostAddress &sender, const QString &text)
{
    if (text == QLatin1String("127.0.0.1") || senderAddresses.contains(sender))
        return;
    if (senderAddresses.size() >= MaxSenderAddresses) {
        if (!senderListFullLogged)
            qCWarning(lcPtz) << "PTZUdpConnection: sender list full, not listing" << text;
        senderListFullLogged = true;
        return;
    }
    qCInfo(lcPtz) << "New sender address:" << text;
    senderAddresses.insert(sender);
    emit senderAddressesChanged();
}

void PTZUdpConnection::datagramAccepted(const QByteArray &datagram)
{
    const char first = datagram.isEmpty() ? '\0' : datagram.at(0);
    const bool isFreeD = datagram.size() == 29 && quint8(first) == 0xD1;
    qCDebug(lcPtz) << "PTZUdpConnection::readPacket " << datagram.size() << first << hostAddress
                   << port << "!" << toHexString(datagram) << (isFreeD ? "FreeD" : "");

    extended = !plainMode && (first == 0x01 || first == 0x02);
    qCDebug(lcPtz) << "PTZUdpConnection::extended" << hostAddress << extended;

    QPointer<PTZUdpConnection> alive(this);
    if (state != Connected) {
        state = Connected;
        if (!plainMode)
            sendDatagram(connectDatagram.constData(), connectDatagram.size());
        if (state == Closed) // the connect datagram failed; the error closed us
            return;
        emit connected();
        if (!alive || state == Closed)
            return;
    }

    if (isFreeD || !extended)
        emit packetRead(datagram);
    else if (datagram.size() >= HeaderSize)
        emit packetRead(datagram.mid(HeaderSize));
    // A header-framed datagram shorter than its header carries no packet.
    if (alive)
        emit readyToWrite();
}

void PTZUdpConnection::socketFailed(QAbstractSocket::SocketError err)
{
    onReplyError(err);
}

bool PTZUdpConnection::sendDatagram(const char *data, int size)
{
    if (extended && size > HeaderSize) {
        if (data != outgoing.constData()) {
            outgoing.resize(0);
            outgoing.append(data, size);
        }
        char *header = outgoing.data();
        // Byte 9 is the second byte of the VISCA packet: 0x09 marks an inquiry.
        if (size > 9 && header[9] == 0x09)
            header[1] = 0x10;
        putBigEndian16(header + 2, quint16(size - HeaderSize));
        putBigEndian32(header + 4, sequenceNumber);
        ++sequenceNumber;
        data = header;
    }
    const bool sent = transmit(data, size);
    qCDebug(lcPtz) << "PTZUdpConnection::writePacket" << hostAddress << port << " "
                   << toHexString(QByteArray::fromRawData(data, size));
    return sent;
}

bool PTZUdpConnection::transmit(const char *data, int size)
{
    // A null address (a host name: names are not looked up) would make the
    // socket send to the local host, that is to this very port.
    if (!share || hostAddress.isNull())
        return false;
    return share->send(this, data, size, hostAddress, port) > 0;
}

void PTZUdpConnection::leaveShare()
{
    if (!share)
        return;
    UdpPortShare *const leaving = share;
    share = nullptr;
    leaving->leave(this);
}
