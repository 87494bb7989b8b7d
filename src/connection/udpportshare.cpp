#include "connection/udpportshare.h"

#include "common/logging.h"
#include "common/postedcall.h"

#include <QElapsedTimer>
#include <QVariant>

#include <optional>

namespace {

// Senders remembered as offered; beyond this the memory is cleared, so that
// datagrams from ever new (possibly forged) source addresses cost passes, not
// memory.
constexpr int MaxOfferedSenders = 1024;

// Shares bound to the port they were asked for.
QHash<quint16, UdpPortShare *> &shares()
{
    static QHash<quint16, UdpPortShare *> instance;
    return instance;
}

// Shares on a free port, standing in for a port another program holds; only
// transports that may change their local port join them.
QHash<quint16, UdpPortShare *> &substitutes()
{
    static QHash<quint16, UdpPortShare *> instance;
    return instance;
}

void forget(quint16 port, const UdpPortShare *share)
{
    if (shares().value(port) == share)
        shares().remove(port);
    if (substitutes().value(port) == share)
        substitutes().remove(port);
}

// Answers of IPv4 peers reach a dual-stack socket as ::ffff:a.b.c.d. Turned
// into a.b.c.d in place: an address that nobody shares changes without an
// allocation, where a new QHostAddress would cost one per datagram.
void unmap(QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4)
            address.setAddress(v4);
    }
}

QHostAddress unmapped(QHostAddress address)
{
    unmap(address);
    return address;
}

// Another program's socket on every local address with this port, or on the
// loopback address: two sockets bound with address reuse do not share the
// traffic, one of them would go deaf. A bind to 127.0.0.1 without reuse
// collides with those, but not with peers on other loopback addresses
// (127.0.0.2:52381, a virtual camera).
bool isHeldElsewhere(quint16 port)
{
    if (port == 0)
        return false;
    QUdpSocket probe;
    if (probe.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress))
        return false;
    return probe.error() == QAbstractSocket::AddressInUseError;
}

} // namespace

UdpPortShare::UdpPortShare(quint16 port)
    : port(port)
{
    received.reserve(DatagramBatch::DatagramRoom);
}

UdpPortShare::~UdpPortShare()
{
    forget(port, this);
}

UdpPortShare *UdpPortShare::join(quint16 port, bool ownPort, UdpPortMember *member,
                                 QAbstractSocket::SocketError *error, QString *errorText)
{
    UdpPortShare *share = shares().value(port);
    if (!share && ownPort)
        share = substitutes().value(port);
    if (!share) {
        share = new UdpPortShare(port);
        const quint16 localPort = ownPort && isHeldElsewhere(port) ? 0 : port;
        // ShareAddress|ReuseAddressHint lets peers bound to a specific address
        // on this port (127.0.0.2:52381, a local virtual camera) coexist.
        if (!share->socket.bind(QHostAddress::Any, localPort,
                                QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
            *error = share->socket.error();
            *errorText = share->socket.errorString();
            delete share;
            return nullptr;
        }
        share->askForReceiveBuffer();
        if (localPort != port)
            qCInfo(lcPtz).noquote()
                << QStringLiteral("UDP port %1 is held by another program; using port %2, "
                                  "to which the camera answers")
                       .arg(port)
                       .arg(share->socket.localPort());
        // Connected only now: a failed bind is reported through the result.
        connect(&share->socket, &QUdpSocket::readyRead, share, &UdpPortShare::onReadyRead);
        connect(&share->socket, &QUdpSocket::errorOccurred, share, &UdpPortShare::onSocketError);
        (localPort == port ? shares() : substitutes()).insert(port, share);
    }
    share->members.append(member);
    share->memberSet.insert(member);
    share->index(member);
    share->forgetOffers();
    return share;
}

void UdpPortShare::askForReceiveBuffer()
{
    // Every camera on the port may answer within one pass of the event loop
    // (a poll of all cameras at once); the default buffer of about 200 KiB
    // drops answers beyond a few hundred cameras.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(ReceiveBufferSize));
    grantedReceiveBuffer = socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    // Linux reports twice what it reserves for data (the rest is for its
    // bookkeeping), and caps the request at net.core.rmem_max.
    qCDebug(lcPtz).noquote() << QStringLiteral("UDP port %1: receive buffer of %2 bytes asked, %3 granted")
                                    .arg(socket.localPort())
                                    .arg(ReceiveBufferSize)
                                    .arg(grantedReceiveBuffer);
    if (grantedReceiveBuffer < ReceiveBufferSize)
        qCInfo(lcPtz).noquote()
            << QStringLiteral("UDP port %1: the system granted a receive buffer of %2 bytes of the %3 "
                              "asked; with many cameras answers may be lost (raise net.core.rmem_max)")
                   .arg(socket.localPort())
                   .arg(grantedReceiveBuffer)
                   .arg(ReceiveBufferSize);
}

void UdpPortShare::unindex(UdpPortMember *member, const QHostAddress &filter)
{
    auto it = byFilter.find(filter);
    if (it != byFilter.end()) {
        it->removeOne(member);
        if (it->isEmpty())
            byFilter.erase(it);
    }
}

void UdpPortShare::leave(UdpPortMember *member)
{
    if (!isMember(member))
        return;
    members.removeOne(member);
    memberSet.remove(member);
    unindex(member, member->senderFilter());
    // Its camera may be a candidate for the others again.
    offered.remove(member->senderFilter());
    if (writer == member)
        writer = nullptr;
    if (members.isEmpty()) {
        // Free the port at once, so that a transport joining right after gets
        // a fresh socket of its own instead of competing with this one.
        forget(port, this);
        socket.close();
        deleteIfOrphaned(false);
    }
}

void UdpPortShare::senderFilterChanged(UdpPortMember *member, const QHostAddress &oldFilter)
{
    if (!isMember(member))
        return;
    unindex(member, oldFilter);
    // The old sender may be a candidate again.
    if (!oldFilter.isNull())
        offered.remove(oldFilter);
    index(member);
}

void UdpPortShare::index(UdpPortMember *member)
{
    const QHostAddress filter = member->senderFilter();
    if (filter.isNull())
        return;
    const bool claimed = !byFilter.contains(filter);
    byFilter[filter].append(member);
    if (!claimed)
        return;
    // The sender is now one transport's camera: the others drop it from
    // their candidates.
    ++busy;
    const QVector<UdpPortMember *> everyone = members;
    for (UdpPortMember *other : everyone) {
        if (other != member && isMember(other))
            other->senderTaken(filter);
    }
    --busy;
    deleteIfOrphaned(false);
}

qint64 UdpPortShare::send(UdpPortMember *from, const char *data, int size,
                          const QHostAddress &host, quint16 toPort)
{
    ++busy;
    UdpPortMember *const outerWriter = writer;
    writer = from;
    const qint64 written = socket.writeDatagram(data, size, host, toPort);
    writer = outerWriter;
    --busy;
    deleteIfOrphaned(false);
    return written;
}

void UdpPortShare::readPending(bool fromEventLoop)
{
    ++busy;
    // A member's handler may read the socket again while the outer datagram
    // is still being handed out: the inner read gets a buffer and a sender
    // of its own. A QHostAddress allocates as it is constructed, so the outer
    // read keeps one for good.
    const bool outer = !reading;
    QByteArray nestedBuffer;
    std::optional<QHostAddress> nestedSender;
    QByteArray &buffer = outer ? received : nestedBuffer;
    QHostAddress &sender = outer ? receivedFrom : nestedSender.emplace();
    reading = true;
    // Requests made before this read (a joystick's velocities, stamped by the
    // event loop's timers) are older than the answers that came meanwhile.
    // Only the outermost read from the event loop runs them: a member's
    // handler that reads again is in the middle of a call on its controller.
    const bool runsPostedCalls = fromEventLoop && outer;
    QElapsedTimer slice;
    slice.start();
    if (runsPostedCalls)
        PostedCall::runPending();
    // QUdpSocket signals readyRead() again only after a read of its own, so
    // the first datagram of every call goes through it; the rest are read
    // from the descriptor in batches. Datagrams of a batch that an outer call
    // (or an earlier one) read and did not hand out yet go first, in order.
    bool throughQt = true;
    bool batches = DatagramBatch::isSupported();
    bool drained = false;
    while (!members.isEmpty()) {
        if (batch.takeNext(&buffer, &sender)) {
            dispatch(sender, buffer);
            continue;
        }
        if (throughQt || !batches) {
            if (!socket.hasPendingDatagrams())
                break;
            // A member that kept the last datagram shares its bytes: resize()
            // then gives this buffer fresh ones and leaves the member's alone.
            buffer.resize(DatagramBatch::DatagramRoom);
            const qint64 read = socket.readDatagram(buffer.data(), DatagramBatch::DatagramRoom, &sender);
            if (read < 0)
                break;
            buffer.resize(int(read));
            unmap(sender);
            throughQt = false;
            dispatch(sender, buffer);
            continue;
        }
        // A short batch emptied the socket; anything that came since signals
        // readyRead() again.
        if (drained)
            break;
        if (runsPostedCalls) {
            // The rest waits for the next pass of the event loop (the socket
            // is still readable), after the timers that are due.
            if (slice.nsecsElapsed() > ReadSliceUs * 1000)
                break;
            PostedCall::runPending();
            if (members.isEmpty())
                break;
        }
        const int read = batch.read(socket.socketDescriptor());
        if (read == 0)
            break;
        if (read < 0) {
            // Qt reads the rest and reports the failure, as it always did.
            batches = false;
            continue;
        }
        drained = read < DatagramBatch::Capacity;
    }
    if (outer)
        reading = false;
    --busy;
    deleteIfOrphaned(true);
}

void UdpPortShare::receiveForTesting(const QHostAddress &sender, const QByteArray &datagram)
{
    ++busy;
    dispatch(unmapped(sender), datagram);
    --busy;
    deleteIfOrphaned(false);
}

void UdpPortShare::dispatch(const QHostAddress &sender, const QByteArray &datagram)
{
    static const QHostAddress localHost(QHostAddress::LocalHost);
    const auto it = byFilter.constFind(sender);

    // Copies below are implicitly shared, so they cost nothing unless a member
    // joins or leaves from inside a callback; isMember() skips those that left.
    // A sender that a member selected is that member's camera, no candidate
    // for the others.
    if (it == byFilter.constEnd()) {
        if (sender != localHost && offered.value(sender, ~quint64(0)) != generation) {
            if (offered.size() >= MaxOfferedSenders)
                offered.clear();
            offered.insert(sender, generation);
            const QVector<UdpPortMember *> everyone = members;
            for (UdpPortMember *member : everyone) {
                if (isMember(member))
                    member->senderSeen(sender);
            }
        }
        return;
    }

    const QVector<UdpPortMember *> matching = *it;
    for (UdpPortMember *member : matching) {
        if (!isMember(member) || member->senderFilter() != sender)
            continue;
        member->senderSeen(sender);
        if (isMember(member))
            member->datagramAccepted(datagram);
    }
}

void UdpPortShare::onSocketError(QAbstractSocket::SocketError err)
{
    ++busy;
    if (writer) {
        writer->socketFailed(err);
    } else {
        const QVector<UdpPortMember *> everyone = members;
        for (UdpPortMember *member : everyone) {
            if (isMember(member))
                member->socketFailed(err);
        }
    }
    --busy;
    deleteIfOrphaned(true);
}

void UdpPortShare::deleteIfOrphaned(bool insideSocketSignal)
{
    if (busy > 0 || !members.isEmpty())
        return;
    // The socket is still inside its own signal emission: deleting it now
    // would pull it out from under its caller.
    if (insideSocketSignal)
        deleteLater();
    else
        delete this;
}
