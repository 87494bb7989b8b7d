/*
 * Computes frame checksums and finds the next valid frame in received bytes. parsePacket() returns
 * at most one frame per call, as a pointer into the caller's buffer, with `next` telling where to
 * resume.
 */
#include "pelco/pelcoframe.h"

#include <cstring>

namespace pelco {

quint8 checksum(const char *frame)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(frame);
    // Address 0x01 with query 0x0051 and zero data gives 0x52.
    return quint8(bytes[AddressByte] + bytes[Command1Byte] + bytes[Command2Byte]
                  + bytes[Data1Byte] + bytes[Data2Byte]);
}

quint8 checksum(const QByteArray &frame)
{
    if (frame.size() < FrameSize)
        return 0;
    return checksum(frame.constData());
}

PTZCameraConnection::ParseResult parsePacket(const char *data, int length)
{
    PTZCameraConnection::ParseResult result;
    if (!data || length <= 0) {
        result.incomplete = true;
        return result;
    }
    const char *const end = data + length;
    const char *p = data;
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, static_cast<unsigned char>(Sync), end - p));
        if (!p)
            break;
        if (end - p < FrameSize) {
            result.incomplete = true;
            result.next = p;
            return result;
        }
        if (checksum(p) == static_cast<quint8>(p[ChecksumByte])) {
            result.packet = p;
            result.packetSize = FrameSize;
            result.next = p + FrameSize;
            return result;
        }
        // In FF FF 01 00 51 00 00 52 the first candidate sums to 0x51 against 0x00 and fails; the
        // second is the frame.
        ++p;
    }
    result.next = end;
    return result;
}

} // namespace pelco
