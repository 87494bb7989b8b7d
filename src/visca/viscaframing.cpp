#include "visca/viscaframing.h"

namespace visca {

namespace {

constexpr char terminator = char(0xFF);

bool isStartByte(const char *p) { return (static_cast<quint8>(*p) & 0x80) != 0; }

const char *skipToStartByte(const char *p, const char *end)
{
    while (p < end && !isStartByte(p))
        ++p;
    return p;
}

} // namespace

PTZCameraConnection::ParseResult parsePacket(const char *data, int size)
{
    PTZCameraConnection::ParseResult result;
    const char *const end = data + (size > 0 ? size : 0);
    const char *start = skipToStartByte(data, end);
    if (start == end) {
        result.next = end;
        return result;
    }
    if (end - start < 3) {
        result.incomplete = true;
        result.next = start;
        return result;
    }
    const char *p = start;
    while (p < end) {
        if (*p == terminator) {
            const int length = int(p - start + 1);
            if (length >= 3 && length <= maxPacketSize) {
                result.packetSize = length;
                result.packet = start;
                result.next = start + length;
                return result;
            }
            // 1, 2 or more than 16 bytes: garbage up to and including the 0xFF.
            start = p + 1;
            p = start;
            continue;
        }
        if (p - start + 1 >= maxPacketSize) {
            // No terminator within 16 bytes: whatever follows, this start byte
            // cannot begin a packet. Look for the next one.
            start = skipToStartByte(start + 1, end);
            p = start;
            continue;
        }
        ++p;
    }
    result.incomplete = true;
    result.next = start;
    return result;
}

} // namespace visca
