#include "connection/ptzcameraconnection.h"

#include "common/logging.h"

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
    buffer.append(device->read(available));

    const char *const start = buffer.constData();
    const char *const end = start + buffer.size();
    const char *p = start;
    while (p < end) {
        const ParseResult result = parser(p, static_cast<int>(end - p));
        if (result.incomplete) {
            if (result.next)
                p = result.next;
            break;
        }
        if (result.packetSize > 0)
            emit packetRead(QByteArray(result.packet, result.packetSize));
        // A parser that breaks its contract (no progress) must not hang the loop.
        p = result.next > p ? result.next : end;
    }
    buffer.remove(0, static_cast<int>(std::min<qint64>(p - start, buffer.size())));
}
