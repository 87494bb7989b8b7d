#include "connection/ptzcameraconnection.h"

#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"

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
    buffer.append(device->read(available));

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
        const ParseResult result = parser(p, static_cast<int>(end - p));
        if (result.incomplete) {
            if (result.next) {
                discard(p, result.next);
                p = result.next;
            }
            break;
        }
        if (result.packetSize > 0) {
            discard(p, result.packet);
            emit packetRead(QByteArray(result.packet, result.packetSize));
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
