#include "connection/ptzcameraconnection.h"

#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"

#include <QMetaMethod>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Enough for a few reads of a serial line and for any VISCA, FreeD or
// Pelco-D packet, so that steady traffic never grows either buffer.
constexpr int MinBufferCapacity = 256;
constexpr int MinPacketCapacity = 32;

const QMetaMethod &packetReadSignal()
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&PTZCameraConnection::packetRead);
    return signal;
}

// Copies a short packet as one block of ShortPacketSize bytes whatever its
// length: a branch on the length is mispredicted all the time in a stream of
// packets of mixed lengths. The bytes past `size` land in the array's spare
// room (every short packet array has room for a block) and the terminating
// null is written again after the packet; the receive buffer keeps a block's
// worth of readable bytes after its last byte.
template<int BlockSize>
inline void copyAsBlock(char *to, const char *from, int size)
{
    std::memcpy(to, from, BlockSize);
    to[size] = '\0';
}

} // namespace

struct PTZCameraConnection::ShortPackets
{
    QByteArray bySize[ShortPacketSize + 1];
};

PTZCameraConnection::DeletionGuard::DeletionGuard(PTZCameraConnection *connection)
    : connection(connection)
    , outer(connection->guards)
{
    connection->guards = this;
}

PTZCameraConnection::DeletionGuard::~DeletionGuard()
{
    if (!deleted)
        connection->guards = outer;
}

PTZCameraConnection::PTZCameraConnection(QObject *parent)
    : QObject(parent)
{
}

PTZCameraConnection::~PTZCameraConnection()
{
    // Qualified: a derived class is already gone at this point, and a stream
    // transport is meant to log its close and announce it once more here.
    PTZCameraConnection::close();
    for (DeletionGuard *guard = guards; guard; guard = guard->outer)
        guard->deleted = true;
}

void PTZCameraConnection::setPackerParser(PacketParser newParser)
{
    parser = std::move(newParser);
    ++parserGeneration;
}

void PTZCameraConnection::setPacketSink(PacketSink *newSink)
{
    sink = newSink;
}

void PTZCameraConnection::connectNotify(const QMetaMethod &signal)
{
    if (signal == packetReadSignal())
        packetReadConnected = true;
    QObject::connectNotify(signal);
}

void PTZCameraConnection::disconnectNotify(const QMetaMethod &signal)
{
    // Called with a signal-slot mutex held (a receiver being destroyed holds
    // its own, which may be the one guarding this object): asking Qt here
    // would lock it again. The next delivery settles it instead. An invalid
    // method: everything was disconnected at once.
    if (!signal.isValid() || signal == packetReadSignal())
        packetReadUnsure = true;
    QObject::disconnectNotify(signal);
}

bool PTZCameraConnection::refreshPacketReadConnected()
{
    packetReadUnsure = false;
    packetReadConnected = isSignalConnected(packetReadSignal());
    return packetReadConnected;
}

Q_ALWAYS_INLINE bool PTZCameraConnection::deliverGuarded(const QByteArray &packet,
                                                         const DeletionGuard &guard)
{
    // A transport that is being retired has its signals blocked: it is silent
    // to its sink as well.
    if (signalsBlocked())
        return true;
    if (PacketSink *const receiver = sink) {
        receiver->packetReceived(packet);
        if (guard.deleted)
            return false;
        if (packetReadUnsure)
            refreshPacketReadConnected();
        if (!packetReadConnected)
            return true;
    }
    emit packetRead(packet);
    return !guard.deleted;
}

bool PTZCameraConnection::deliverPacket(const QByteArray &packet)
{
    DeletionGuard guard(this);
    return deliverGuarded(packet, guard);
}

bool PTZCameraConnection::isOpen()
{
    return device && device->isOpen();
}

bool PTZCameraConnection::open()
{
    if (!device || device->isOpen())
        return false;
    if (!device->open(QIODevice::ReadWrite)) {
        emit error(device->errorString());
        return false;
    }
    qCDebug(lcPtz) << "Camera connection opened";
    emit connected();
    return true;
}

bool PTZCameraConnection::close()
{
    if (!device)
        return false;
    // The last packets of a controller (a stop) are written just before the
    // transport closes; a closed port would drop what is still buffered.
    if (device->isOpen() && device->bytesToWrite() > 0)
        device->waitForBytesWritten(FlushTimeoutMs);
    device->close();
    bytesPending = 0;
    qCDebug(lcPtz) << "Camera connection closed";
    emit disconnected();
    return true;
}

bool PTZCameraConnection::isReadyToWrite()
{
    return device && device->isOpen();
}

bool PTZCameraConnection::writePacket(QByteArray packet)
{
    if (!device)
        return false;
    // A write on a closed device fails without setting an error string.
    if (!device->isOpen() || device->write(packet) < 0) {
        emit error(device->isOpen() ? device->errorString()
                                    : QStringLiteral("Device not open"));
        return false;
    }
    bytesPending += packet.size();
    return true;
}

void PTZCameraConnection::onBytesWritten(qlonglong bytes)
{
    if (bytes <= 0)
        return;
    bytesPending -= bytes;
    if (bytesPending == 0)
        emit readyToWrite();
}

void PTZCameraConnection::onBytesRead()
{
    if (framing) {
        // From inside a receiver of a packet of this read: the loop that is
        // running owns the buffer and frames the new bytes when it is done.
        readAgain = true;
        return;
    }
    if (!device || !parser)
        return;
    DeletionGuard guard(this);
    framing = true;
    // A receiver that waited for the device (a flush on close does) may have
    // had bytes read into it without a nested readyRead(): those are framed
    // now too, while reads make progress.
    qint64 read = 0;
    do {
        readAgain = false;
        read = readAndFrame(guard);
        if (read < 0)
            return; // deleted: nothing of it may be touched
    } while (read > 0 && device && parser && (readAgain || device->bytesAvailable() > 0));
    framing = false;
}

Q_ALWAYS_INLINE const QByteArray &PTZCameraConnection::refill(const char *bytes, int size)
{
    // The usual case, without a call: an array of this size that no receiver
    // kept a copy of.
    if (size <= ShortPacketSize && shortPackets) {
        const QByteArray &array = shortPackets->bySize[size];
        if (array.size() == size && array.isDetached()) {
            // Unshared and ours: data() would only test that again.
            copyAsBlock<ShortPacketSize>(const_cast<char *>(array.constData()), bytes, size);
            return array;
        }
    }
    return refillSlowly(bytes, size);
}

const QByteArray &PTZCameraConnection::refillSlowly(const char *bytes, int size)
{
    if (size <= ShortPacketSize) {
        if (!shortPackets)
            shortPackets.reset(new ShortPackets);
        QByteArray &array = shortPackets->bySize[size];
        if (array.size() != size || !array.isDetached()) {
            // The first packet of this size, or a receiver kept a copy of the
            // last one: that copy is the receiver's now, and this size gets a
            // new array with room for a whole block.
            QByteArray fresh;
            fresh.reserve(ShortPacketSize);
            fresh.resize(size);
            array = std::move(fresh);
        }
        copyAsBlock<ShortPacketSize>(array.data(), bytes, size);
        return array;
    }
    if (packet.size() != size) {
        if (packet.capacity() < size)
            packet.reserve(std::max(size, MinPacketCapacity));
        packet.resize(size);
    }
    // data() detaches from a copy that a receiver kept of the last packet.
    std::memcpy(packet.data(), bytes, size_t(size));
    return packet;
}

qint64 PTZCameraConnection::readAndFrame(const DeletionGuard &guard)
{
    const qint64 available = device->bytesAvailable();
    if (available <= 0)
        return 0;
    const int kept = buffer.size();
    const int room = int(std::min<qint64>(available,
                                          std::numeric_limits<int>::max() - kept - 1 - ShortPacketSize));
    if (room <= 0)
        return 0;
    // Reserved capacity survives emptying the buffer, so that the reads of a
    // steady stream reuse one allocation. A block of readable bytes stays
    // after the last one read, for the block copy of a short packet: resized
    // down, the buffer keeps its allocation.
    const int withBlock = kept + room + ShortPacketSize;
    if (buffer.capacity() < withBlock)
        buffer.reserve(std::max(withBlock, MinBufferCapacity));
    buffer.resize(withBlock);
    const qint64 read = device->read(buffer.data() + kept, room);
    buffer.resize(kept + int(std::max<qint64>(read, 0)));
    // Settled once a read: a receiver destroyed since is not announced.
    refreshPacketReadConnected();

    // Controllers install plain functions: called directly, a packet costs one
    // call less than through std::function.
    using ParserFunction = ParseResult (*)(const char *, int);
    quint32 generation = parserGeneration;
    const ParserFunction *function = parser.target<ParserFunction>();
    ParserFunction direct = function ? *function : nullptr;
    // Nothing else writes the buffer while this loop runs (a read from inside
    // a receiver waits for it), so these stay valid.
    const char *const start = buffer.constData();
    const char *const end = start + buffer.size();
    const char *p = start;
    // Bytes the parser skipped as no packet's, and the first run of them.
    qint64 discarded = 0;
    const char *firstDiscarded = nullptr;
    int firstDiscardedSize = 0;
    // Whether bytes came before a packet is as random as the line noise, so
    // the count takes no branch on it; only the first run is remembered.
    auto discard = [&](const char *from, const char *to) {
        const auto span = qint64(quintptr(std::min(to, end)) - quintptr(from));
        const qint64 skipped = span & ~(span >> 63); // none when `to` is not after `from`
        if (Q_UNLIKELY(!firstDiscarded) && skipped > 0) {
            firstDiscarded = from;
            firstDiscardedSize = int(skipped);
        }
        discarded += skipped;
    };
    while (p < end) {
        if (generation != parserGeneration) {
            // A receiver installed another parser (or none): the rest of the
            // bytes are its.
            if (!parser)
                break;
            generation = parserGeneration;
            function = parser.target<ParserFunction>();
            direct = function ? *function : nullptr;
        }
        const int size = static_cast<int>(end - p);
        const ParseResult result = direct ? direct(p, size) : parser(p, size);
        if (result.incomplete) {
            if (result.next) {
                discard(p, result.next);
                p = result.next;
            }
            break;
        }
        // A parser that breaks its contract (no progress) must not hang the loop.
        const char *const next = result.next > p ? result.next : end;
        if (result.packetSize > 0) {
            discard(p, result.packet);
            if (!deliverGuarded(refill(result.packet, result.packetSize), guard))
                return -1;
        } else {
            discard(p, result.next);
        }
        p = next;
    }
    if (discarded > 0) {
        qCInfoLimited(lcPtz) << "Camera connection: bytes discarded, not part of a packet:" << discarded
                             << toHexDump(QByteArray::fromRawData(firstDiscarded, firstDiscardedSize));
    }
    // The rest moves to the front of the allocation (a few bytes of an
    // incomplete packet), so that the next read finds the room it had.
    const int consumed = static_cast<int>(std::min<qint64>(p - start, buffer.size()));
    const int rest = buffer.size() - consumed;
    if (rest > 0 && consumed > 0) {
        char *const front = buffer.data();
        std::memmove(front, front + consumed, size_t(rest));
    }
    buffer.resize(rest);
    // Every parser keeps less than one packet; more than this is a parser
    // that never lets go, and the line must not grow memory without bound.
    if (buffer.size() > maxBufferedBytes) {
        qCWarningLimited(lcPtz) << "Camera connection: receive buffer overflow," << buffer.size()
                                << "bytes dropped";
        buffer.clear();
    }
    return std::max<qint64>(read, 0);
}
