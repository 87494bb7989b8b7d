#include "connection/ptzudpconnection.h"
#include "connection/viscapacketshape.h"

#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace {

constexpr int HeaderSize = 8;

// Sent on every open, and again while the camera has not answered, to the
// camera's address and port: the peer may speak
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

// Control command RESET, sequence number 0: the camera's count starts again.
const QByteArray resetDatagram = QByteArray::fromHex("020000010000000001");

// VISCA-over-IP payload types.
constexpr quint16 ViscaCommandType = 0x0100;
constexpr quint16 ViscaInquiryType = 0x0110;
constexpr quint16 ViscaReplyType = 0x0111;
constexpr quint16 ViscaSettingType = 0x0120;
constexpr quint16 ControlCommandType = 0x0200;
constexpr quint16 ControlReplyType = 0x0201;

quint16 bigEndian16(const char *p) { return quint16((quint8(p[0]) << 8) | quint8(p[1])); }
quint32 bigEndian32(const char *p)
{
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16)
         | (quint32(quint8(p[2])) << 8) | quint32(quint8(p[3]));
}

// An acknowledge, completion or error from a camera (z0 4y/5y/6y .. FF, z 9..F).
bool isPlainAnswer(const char *d, int size)
{
    if (!isViscaPacketShape(d, size))
        return false;
    const quint8 first = quint8(d[0]);
    const quint8 kind = quint8(d[1]) & 0xF0;
    return (first & 0x0F) == 0 && first >= 0x90 && (kind == 0x40 || kind == 0x50 || kind == 0x60);
}

bool isPlainAnswer(const QByteArray &d) { return isPlainAnswer(d.constData(), d.size()); }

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
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    outgoing.reserve(64);
    payload.reserve(32);
}

QTimer *PTZUdpConnection::reopenTimerMade()
{
    if (!reopenTimer) {
        reopenTimer = new QTimer(this);
        reopenTimer->setObjectName(QStringLiteral("reopenTimer"));
        reopenTimer->setSingleShot(true);
        reopenTimer->setTimerType(Qt::PreciseTimer);
        reopenTimer->setInterval(ReopenDelayMs);
        connect(reopenTimer, &QTimer::timeout, this, &PTZUdpConnection::open);
    }
    return reopenTimer;
}

QTimer *PTZUdpConnection::greetingTimerMade()
{
    if (!greetingTimer) {
        greetingTimer = new QTimer(this);
        greetingTimer->setObjectName(QStringLiteral("greetingTimer"));
        greetingTimer->setInterval(GreetingIntervalMs);
        connect(greetingTimer, &QTimer::timeout, this, [this] {
            if (state == Opened && !plainMode) {
                onConnected();
            } else if (state == Connected && !formSettled()) {
                // Connected by a FreeD message alone: the camera is there,
                // but which form of VISCA it takes is still unknown.
                restartCount();
                greet();
            } else {
                greetingTimer->stop();
            }
        });
    }
    return greetingTimer;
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
    const bool ownPort = !plainMode && !keepLocalPort;
    share = UdpPortShare::join(port, ownPort, this, &bindError, &lastSocketError);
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
    if (reopenTimer)
        reopenTimer->stop();
    if (greetingTimer)
        greetingTimer->stop();
    defaultAddressHeld = false;
    leaveShare();
    if (state != Closed) {
        state = Closed;
        emit disconnected();
    }
    return true;
}

bool PTZUdpConnection::isReadyToWrite()
{
    return !defaultAddressHeld;
}

bool PTZUdpConnection::writePacket(QByteArray packet)
{
    lastWrittenId = 0;
    if (state == Closed || packet.isEmpty())
        return true;
    if (defaultAddressHeld)
        return false; // readyToWrite() follows from the event loop
    if (!extended) {
        const bool sent = transmit(packet.constData(), packet.size());
        qCDebug(lcPtz) << "PTZUdpConnection::writePacket" << hostAddress << port << " "
                       << toHexString(packet);
        return sent;
    }
    // The same bytes again while the last message is unanswered: a resend,
    // which keeps its number so that a camera that took the first one answers
    // again without executing it twice.
    if (lastMessageSlot >= 0) {
        Message &last = messages[lastMessageSlot];
        if (last.used && !last.answered && lastLength == packet.size()
            && memcmp(lastBytes, packet.constData(), size_t(packet.size())) == 0) {
            lastWrittenId = last.id;
            return sendFramed(packet.constData(), packet.size(), last.sequence);
        }
    }
    if (++messageCounter == 0)
        messageCounter = 1; // 0 names the greeting
    const quint32 sequence = sequenceNumber++;
    remember(messageCounter, sequence, packet.constData(), packet.size());
    lastWrittenId = messageCounter;
    return sendFramed(packet.constData(), packet.size(), sequence);
}

quint16 PTZUdpConnection::localPort() const
{
    return share ? share->localPort() : 0;
}

void PTZUdpConnection::restartSequence()
{
    if (state == Closed || plainMode || !extended)
        return;
    if (messages) {
        for (int i = 0; i < KeptMessages; ++i)
            messages[i].used = false;
    }
    lastMessageSlot = -1;
    if (!transmit(resetDatagram.constData(), resetDatagram.size()))
        return;
    sequenceNumber = 0;
    continuedFrom = 0;
}

PTZUdpConnection::Message &PTZUdpConnection::remember(quint32 id, quint32 sequence,
                                                      const char *packet, int size)
{
    if (!messages)
        messages.reset(new Message[KeptMessages]);
    Message &m = messages[nextMessageSlot];
    lastMessageSlot = nextMessageSlot;
    nextMessageSlot = (nextMessageSlot + 1) % KeptMessages;
    m.id = id;
    m.sequence = sequence;
    m.used = true;
    m.answered = false;
    lastLength = size <= MaxKeptBytes ? quint8(size) : 0;
    if (lastLength && packet)
        memcpy(lastBytes, packet, lastLength);
    return m;
}

PTZUdpConnection::Message *PTZUdpConnection::messageWithSequence(quint32 sequence)
{
    if (!messages)
        return nullptr;
    // A reply names one of the latest messages as a rule: newest first. The
    // numbers of kept messages are unique (a RESET forgets every older one),
    // so the order of the search changes nothing but its length.
    const int newest = lastMessageSlot >= 0 ? lastMessageSlot : 0;
    for (int back = 0; back < KeptMessages; ++back) {
        Message &m = messages[(newest - back + KeptMessages) % KeptMessages];
        if (m.used && m.sequence == sequence)
            return &m;
    }
    return nullptr;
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
    addressGiven = true;
    close();
    open();
    emit addressChanged();
    senderAddresses.clear();
    ownSenderListed = false;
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
    const QHostAddress old = senderHost;
    senderAddress = value;
    senderHost = QHostAddress(value);
    bool isV4 = false;
    const quint32 v4 = senderHost.toIPv4Address(&isV4);
    if (isV4)
        senderHost = QHostAddress(v4); // "::ffff:a.b.c.d" names an IPv4 sender
    ownSenderListed = senderAddresses.contains(senderHost);
    if (share)
        share->senderFilterChanged(this, old);
    emit senderAddressChanged();
}

QStringList PTZUdpConnection::getSenderAddresses() const
{
    QStringList list;
    list.reserve(int(senderAddresses.size()));
    for (const QHostAddress &sender : senderAddresses) {
        const QString text = sender.toString();
        qCInfoLimited(lcPtz) << "PTZUdpConnection::getSenderAddresses():" << text;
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
    restartCount();
    if (addressGiven) {
        if (!plainMode)
            greet();
        return;
    }
    if (defaultAddressHeld)
        return;
    defaultAddressHeld = true;
    QMetaObject::invokeMethod(this, &PTZUdpConnection::releaseDefaultAddress, Qt::QueuedConnection);
}

void PTZUdpConnection::restartCount()
{
    // Numbers a camera answered in the header form since the last greeting.
    const quint32 next = headerSeen ? sequenceNumber : 0;
    headerSeen = false;
    if (messages)
        std::fill_n(messages.get(), KeptMessages, Message());
    lastMessageSlot = -1;
    // The greeting's RESET starts the count; its inquiry after it is message
    // 0, so the first message of the controller is number 1.
    sequenceNumber = 0;
    continuedFrom = 0;
    if (!plainMode) {
        // Kept for its replies only, never resent.
        remember(0, 0, nullptr, 0).answered = true;
        sequenceNumber = 1;
        // A camera that misses this greeting's RESET still holds the numbers
        // of the link before: it answers a message numbered like the last
        // one it took with that one's answers, and never runs it, and the
        // answers in flight to the link before name those numbers too. So
        // the count goes on past them until the camera answers the greeting
        // (a strict camera that took the RESET refuses the number, and
        // takes the message after the RESET that refusal brings).
        if (next > 1) {
            sequenceNumber = next;
            continuedFrom = next;
        }
    }
}

void PTZUdpConnection::releaseDefaultAddress()
{
    if (!defaultAddressHeld)
        return; // closed, or opened on a given address meanwhile
    defaultAddressHeld = false;
    if (state != Opened)
        return;
    QPointer<PTZUdpConnection> alive(this);
    if (!plainMode)
        greet();
    if (alive && state == Opened)
        emit readyToWrite();
}

void PTZUdpConnection::greet()
{
    defaultAddressHeld = false;
    for (const QByteArray &datagram : greeting) {
        if (state == Closed || !transmit(datagram.constData(), datagram.size()))
            break;
        qCDebugLimited(lcPtz) << "PTZUdpConnection::writePacket" << hostAddress << port
                              << toHexDump(datagram);
    }
    // Until the camera answers; the first answer stops it.
    if (state == Opened && !(greetingTimer && greetingTimer->isActive()))
        greetingTimerMade()->start();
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
    reopenTimerMade()->start();
    QPointer<PTZUdpConnection> alive(this);
    emit error(QStringLiteral("Request failed:") + text);
    if (alive)
        emit readyToWrite();
}

void PTZUdpConnection::senderSeen(const QHostAddress &sender)
{
    static const QHostAddress localHost(QHostAddress::LocalHost);
    // The camera's own answers come this way one after the other: one
    // comparison, not a search.
    if ((ownSenderListed && sender == senderHost) || sender == localHost || senderAddresses.contains(sender))
        return;
    if (senderAddresses.size() >= MaxSenderAddresses) {
        if (!senderListFullLogged)
            qCWarning(lcPtz) << "PTZUdpConnection: sender list full, not listing" << sender.toString();
        senderListFullLogged = true;
        return;
    }
    qCInfoLimited(lcPtz) << "New sender address:" << sender.toString();
    senderAddresses.append(sender);
    if (sender == senderHost)
        ownSenderListed = true;
    emit senderAddressesChanged();
}

void PTZUdpConnection::senderTaken(const QHostAddress &sender)
{
    if (!senderAddresses.removeOne(sender))
        return;
    if (sender == senderHost)
        ownSenderListed = false;
    emit senderAddressesChanged();
}

void PTZUdpConnection::datagramAccepted(const QByteArray &datagram)
{
    const char first = datagram.isEmpty() ? '\0' : datagram.at(0);
    const bool isFreeD = datagram.size() == 29 && quint8(first) == 0xD1;
    qCDebugLimited(lcPtz) << "PTZUdpConnection::readPacket " << datagram.size() << first << hostAddress
                          << port << "!" << toHexDump(datagram) << (isFreeD ? "FreeD" : "");

    if (plainMode || isFreeD) {
        becomeConnected();
        QPointer<PTZUdpConnection> alive(this);
        if (state == Closed)
            return;
        deliverPacket(datagram);
        if (alive)
            emit readyToWrite();
        return;
    }
    if (first == 0x01 || first == 0x02) {
        handleHeaderDatagram(datagram);
        return;
    }
    if (!isViscaPacketShape(datagram)) {
        qCDebugLimited(lcPtz) << "PTZUdpConnection: datagram ignored, neither VISCA nor a header"
                              << toHexDump(datagram);
        return;
    }
    // The greeting's interface clear comes back as it went to a plain camera
    // of any address; its version inquiry is answered by camera 1 only.
    if ((isPlainAnswer(datagram) || datagram == greeting[0]) && !headerSeen && extended) {
        extended = false;
        qCDebugLimited(lcPtz) << "PTZUdpConnection::extended" << hostAddress << extended;
    }
    if (extended) {
        // The camera speaks the header form: a bare packet answers nothing
        // of ours.
        qCDebugLimited(lcPtz) << "PTZUdpConnection: plain datagram ignored in the header form"
                              << toHexDump(datagram);
        return;
    }
    // The answer that connects the camera answers a packet written before
    // (a probe, a cancel of the last link): it goes to the controller before
    // connected(), whose connect step forgets what was in flight, so that it
    // is never taken for the first packet of that step.
    QPointer<PTZUdpConnection> alive(this);
    deliverPacket(datagram);
    if (!alive || state == Closed)
        return;
    becomeConnected();
    if (alive && state != Closed)
        emit readyToWrite();
}

void PTZUdpConnection::becomeConnected()
{
    // Not needed again until the next open once the camera answered VISCA:
    // a connected camera keeps no timer.
    if (greetingTimer && formSettled()) {
        greetingTimer->stop();
        greetingTimer->deleteLater();
        greetingTimer = nullptr;
    }
    if (state != Opened)
        return;
    state = Connected;
    emit connected();
}

void PTZUdpConnection::handleHeaderDatagram(const QByteArray &datagram)
{
    const int size = datagram.size();
    const quint16 type = size >= HeaderSize ? bigEndian16(datagram.constData()) : 0;
    const bool knownType = type == ViscaCommandType || type == ViscaInquiryType
                        || type == ViscaReplyType || type == ViscaSettingType
                        || type == ControlCommandType || type == ControlReplyType;
    if (size <= HeaderSize || !knownType
        || bigEndian16(datagram.constData() + 2) != quint16(size - HeaderSize)) {
        qCDebugLimited(lcPtz) << "PTZUdpConnection: malformed header datagram ignored"
                              << toHexDump(datagram);
        return;
    }
    // Only an answer to us settles the form: a control reply, or a VISCA
    // reply naming a message we sent. Anything else from the camera's
    // address (a sprayer, another program) would switch a plain camera to
    // the header form for good, and its answers would be ignored from then.
    // A reply carries one VISCA answer: anything else behind its header (a
    // FreeD message, noise) answers nothing.
    if (type == ViscaReplyType && !isPlainAnswer(datagram.constData() + HeaderSize, size - HeaderSize)) {
        qCDebugLimited(lcPtz) << "PTZUdpConnection: reply without a VISCA answer ignored"
                              << toHexDump(datagram);
        return;
    }
    const quint32 sequence = bigEndian32(datagram.constData() + 4);
    Message *message = type == ViscaReplyType ? messageWithSequence(sequence) : nullptr;
    if (type != ControlReplyType && !message) {
        qCDebugLimited(lcPtz) << "PTZUdpConnection: reply names no message in flight, ignored"
                              << toHexDump(datagram);
        return;
    }
    headerSeen = true;
    if (!extended) {
        extended = true;
        qCDebugLimited(lcPtz) << "PTZUdpConnection::extended" << hostAddress << extended;
    }
    const char *body = datagram.constData() + HeaderSize;
    const int bodySize = size - HeaderSize;
    if (type == ControlReplyType) {
        // 01: RESET taken. 0F 01: sequence number refused. 0F 02: length error.
        // Handled before connected() is told: a controller writes its next
        // message while it is told, and the refusal names one sent before.
        if (bodySize == 2 && body[0] == '\x0F' && body[1] == '\x01')
            onSequenceError(sequence);
        else if (body[0] == '\x0F')
            qCWarningLimited(lcPtz) << "PTZUdpConnection: the camera reports a message error"
                                    << toHexDump(datagram);
        becomeConnected();
        return;
    }
    QPointer<PTZUdpConnection> alive(this);
    becomeConnected();
    if (!alive || state == Closed)
        return;

    message->answered = true;
    answeredId = message->id;
    // The greeting's inquiry answered: the camera took its RESET, and a new
    // count starts at 1 if nothing was numbered past the link before yet.
    if (continuedFrom != 0 && message->id == 0) {
        if (sequenceNumber == continuedFrom)
            sequenceNumber = 1;
        continuedFrom = 0;
    }
    // Copied into a buffer of our own that is reused: a receiver that keeps
    // the packet shares it, and the next answer then gets fresh bytes.
    // A handler that reads again while this one is delivered shares these
    // bytes through `delivered`, so its resize() takes fresh ones.
    payload.resize(bodySize);
    memcpy(payload.data(), body, size_t(bodySize));
    const QByteArray delivered = payload;
    deliverPacket(delivered);
    if (!alive)
        return;
    answeredId = 0;
    emit readyToWrite();
}

void PTZUdpConnection::onSequenceError(quint32 sequence)
{
    // Sequence numbers lost their meaning on both sides: RESET, then the
    // refused message again as number 0. Older numbers name nothing now.
    Message *refused = messageWithSequence(sequence);
    const bool resend = refused && lastMessageSlot >= 0 && refused == &messages[lastMessageSlot]
                     && !refused->answered && lastLength > 0;
    qCInfoLimited(lcPtz) << "PTZUdpConnection: sequence number" << sequence
                  << "refused by the camera, RESET" << (resend ? "and resend" : "");
    for (int i = 0; messages && i < KeptMessages; ++i) {
        Message &m = messages[i];
        if (&m != refused || !resend)
            m.used = false;
    }
    if (!transmit(resetDatagram.constData(), resetDatagram.size()))
        return;
    sequenceNumber = 0;
    continuedFrom = 0;
    if (!resend)
        return;
    refused->sequence = sequenceNumber++;
    sendFramed(lastBytes, lastLength, refused->sequence);
}

void PTZUdpConnection::socketFailed(QAbstractSocket::SocketError err)
{
    onReplyError(err);
}

bool PTZUdpConnection::sendFramed(const char *packet, int size, quint32 sequence)
{
    outgoing.resize(HeaderSize + size);
    char *header = outgoing.data();
    // The second byte of a VISCA packet is 0x09 for an inquiry.
    putBigEndian16(header, size > 1 && packet[1] == 0x09 ? ViscaInquiryType : ViscaCommandType);
    putBigEndian16(header + 2, quint16(size));
    putBigEndian32(header + 4, sequence);
    memcpy(header + HeaderSize, packet, size_t(size));
    const bool sent = transmit(outgoing.constData(), outgoing.size());
    qCDebug(lcPtz) << "PTZUdpConnection::writePacket" << hostAddress << port << " "
                   << toHexString(outgoing);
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
