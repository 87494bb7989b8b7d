#include "connection/ptzcameraconnection.h"

#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Enough for a few reads of a serial line and for any VISCA, FreeD or
// Pelco-D packet, so that steady traffic never grows either buffer.
constexpr int MinBufferCapacity = 256;
constexpr int MinPacketCapacity = 32;

} // namespace

PTZCameraConnection::PTZCameraConnection(QObject *parent)
    : QObject(parent)
{
}

PTZCameraConnection::~PTZCameraConnection()
{
    // Qualified: a derived class is already gone at this point, and a stream
    // transport is meant to log its close and announce it once more here.
    PTZCameraConnection::close();
}

void PTZCameraConnection::setPackerParser(PacketParser newParser)
{
    parser = std::move(newParser);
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
    if (!device || !parser)
        return;
    const qint64 available = device->bytesAvailable();
    if (available <= 0)
        return;
    const int kept = buffer.size();
    const int room = int(std::min<qint64>(available, std::numeric_limits<int>::max() - kept - 1));
    if (room <= 0)
        return;
    // Reserved capacity survives emptying the buffer, so that the reads of a
    // steady stream reuse one allocation.
    if (buffer.capacity() < kept + room)
        buffer.reserve(std::max(kept + room, MinBufferCapacity));
    buffer.resize(kept + room);
    const qint64 read = device->read(buffer.data() + kept, room);
    buffer.resize(kept + int(std::max<qint64>(read, 0)));

    // Controllers install plain functions: called directly, a packet costs one
    // call less than through std::function.
    using ParserFunction = ParseResult (*)(const char *, int);
    const ParserFunction *const function = parser.target<ParserFunction>();
    const ParserFunction direct = function ? *function : nullptr;
    const char *const start = buffer.constData();
    const char *const end = start + buffer.size();
    const char *p = start;
    // Bytes the parser skipped as no packet's, and the first run of them.
    qint64 discarded = 0;
    const char *firstDiscarded = nullptr;
    int firstDiscardedSize = 0;
    auto discard = [&](const char *from, const char *to) {
        if (to <= from)
            return;
        if (!firstDiscarded) {
            firstDiscarded = from;
            firstDiscardedSize = int(std::min<qint64>(to - from, end - from));
        }
        discarded += std::min(to, end) - from;
    };
    while (p < end) {
        const int size = static_cast<int>(end - p);
        const ParseResult result = direct ? direct(p, size) : parser(p, size);
        if (result.incomplete) {
            if (result.next) {
                discard(p, result.next);
                p = result.next;
            }
            break;
        }
        if (result.packetSize > 0) {
            discard(p, result.packet);
            if (packet.capacity() < result.packetSize)
                packet.reserve(std::max(result.packetSize, MinPacketCapacity));
            if (packet.size() != result.packetSize)
                packet.resize(result.packetSize);
            std::memcpy(packet.data(), result.packet, size_t(result.packetSize));
            emit packetRead(packet);
        } else {
            discard(p, result.next);
        }
        // A parser that breaks its contract (no progress) must not hang the loop.
        p = result.next > p ? result.next : end;
    }
    if (discarded > 0) {
        qCInfoLimited(lcPtz) << "Camera connection: bytes discarded, not part of a packet:" << discarded
                             << toHexDump(QByteArray::fromRawData(firstDiscarded, firstDiscardedSize));
    }
    buffer.remove(0, static_cast<int>(std::min<qint64>(p - start, buffer.size())));
    // Every parser keeps less than one packet; more than this is a parser
    // that never lets go, and the line must not grow memory without bound.
    if (buffer.size() > maxBufferedBytes) {
        qCWarningLimited(lcPtz) << "Camera connection: receive buffer overflow," << buffer.size()
                                << "bytes dropped";
        buffer.clear();
    }
}
