#include "visca/viscaframing.h"

#include <cstring>

namespace visca {

namespace {

constexpr char terminator = char(0xFF);

bool isStartByte(const char *p) { return (static_cast<quint8>(*p) & 0x80) != 0; }

// The next byte with bit 7 set at or after p, or end. Inside a packet and in
// line noise most bytes have it clear, so eight bytes are tested at a time.
const char *skipToStartByte(const char *p, const char *end)
{
    constexpr quint64 highBits = 0x8080808080808080ull;
    while (end - p >= 8) {
        quint64 word;
        std::memcpy(&word, p, sizeof word);
        if (word & highBits)
            break;
        p += 8;
    }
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
    while (start < end) {
        // A terminator cannot begin a packet.
        if (*start == terminator) {
            start = skipToStartByte(start + 1, end);
            continue;
        }
        if (end - start < 3)
            break;
        // Inside a packet only the terminator has bit 7 set, so the next byte
        // with bit 7 set either ends this packet or begins another one; it lies
        // within the 16 bytes a packet may take.
        const bool windowComplete = end - start >= maxPacketSize;
        const char *const limit = windowComplete ? start + maxPacketSize : end;
        const char *p = skipToStartByte(start + 1, limit);
        if (p == limit) {
            if (!windowComplete)
                break;
            // 16 bytes without a terminator: this start byte cannot begin a packet.
            start = skipToStartByte(limit, end);
            continue;
        }
        if (*p != terminator) {
            // A header glued after garbage (97 4B 56 90 41 FF): the packet
            // begins at the last start byte.
            start = p;
            continue;
        }
        const int length = int(p - start + 1);
        if (length >= 3) {
            result.packetSize = length;
            result.packet = start;
            result.next = p + 1;
            return result;
        }
        // A start byte and its terminator alone: garbage.
        start = skipToStartByte(p + 1, end);
    }
    if (start == end) {
        result.next = end;
        return result;
    }
    result.incomplete = true;
    result.next = start;
    return result;
}

} // namespace visca
