#include "visca/viscaframing.h"

#include <cstring>

namespace visca {

namespace {

constexpr unsigned char terminator = 0xFF;

// Garbage is rare on a working line, but a noisy one must not cost a branch
// per byte: eight bytes at a time are tested for a set bit 7.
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
    while (p < end && !(static_cast<quint8>(*p) & 0x80))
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
    while (start < end) {
        // The terminator of a packet from `start` lies within 16 bytes of it.
        const bool windowComplete = end - start >= maxPacketSize;
        const size_t window = windowComplete ? size_t(maxPacketSize) : size_t(end - start);
        const auto *p = static_cast<const char *>(std::memchr(start, terminator, window));
        if (p) {
            const int length = int(p - start + 1);
            if (length >= 3) {
                result.packetSize = length;
                result.packet = start;
                result.next = start + length;
                return result;
            }
            // 1 or 2 bytes: garbage up to and including the 0xFF.
            start = p + 1;
            continue;
        }
        if (!windowComplete)
            break;
        // No terminator within 16 bytes: whatever follows, this start byte
        // cannot begin a packet. Look for the next one.
        start = skipToStartByte(start + 1, end);
    }
    result.incomplete = true;
    result.next = start;
    return result;
}

} // namespace visca
