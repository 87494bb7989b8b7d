#include "visca/viscaframing.h"

#include <QtEndian>
#include <QtGlobal>

namespace visca {

namespace {

constexpr char terminator = char(0xFF);
constexpr quint64 highBits = 0x8080808080808080ull;

// The bit 7 of eight bytes at once, byte i of the stream in bits 8i to 8i+7.
inline quint64 highBitsAt(const char *p)
{
    return qFromLittleEndian<quint64>(p) & highBits;
}

} // namespace

// Every byte with bit 7 set is a start byte or a terminator, and only those
// decide anything: the scan visits them in order, eight bytes tested at a time
// (inside a packet and in line noise most bytes have bit 7 clear), and keeps the
// last start byte that may still begin a packet. A terminator after it that
// makes 3 to 16 bytes ends a packet; any other terminator is garbage, and a
// start byte after it replaces it (garbage glued before an answer, 97 4B 56 90
// 41 FF, is cut off at 90).
PTZCameraConnection::ParseResult parsePacket(const char *data, int size)
{
    PTZCameraConnection::ParseResult result;
    const char *const end = data + (size > 0 ? size : 0);
    // The usual case first: a packet right at the start, its terminator the
    // next byte with bit 7 set, both found with the two words after the start
    // byte (the general scan below decides every other case the same way).
    if (end - data > maxPacketSize && (static_cast<quint8>(*data) & 0x80) && *data != terminator) {
        const char *h = nullptr;
        if (const quint64 bits = highBitsAt(data + 1))
            h = data + 1 + (qCountTrailingZeroBits(bits) >> 3);
        else if (const quint64 more = highBitsAt(data + 9))
            h = data + 9 + (qCountTrailingZeroBits(more) >> 3);
        if (h && *h == terminator && h - data >= 2 && h - data < maxPacketSize) {
            result.packetSize = int(h - data + 1);
            result.packet = data;
            result.next = h + 1;
            return result;
        }
    }
    const char *start = nullptr;
    // True when the byte at h (bit 7 set) settles the result.
    const auto settles = [&](const char *h) {
        if (*h != terminator) {
            // Fewer than three bytes from a start byte: wait for the rest.
            if (end - h < 3) {
                result.incomplete = true;
                result.next = h;
                return true;
            }
            start = h;
            return false;
        }
        if (start) {
            const auto length = h - start + 1;
            if (length >= 3 && length <= maxPacketSize) {
                result.packetSize = int(length);
                result.packet = start;
                result.next = h + 1;
                return true;
            }
            start = nullptr;
        }
        return false;
    };
    const char *p = data;
    for (; end - p >= 8; p += 8) {
        for (quint64 bits = highBitsAt(p); bits; bits &= bits - 1) {
            if (settles(p + (qCountTrailingZeroBits(bits) >> 3)))
                return result;
        }
    }
    for (; p < end; ++p) {
        if ((static_cast<quint8>(*p) & 0x80) && settles(p))
            return result;
    }
    // A start byte that has gone 16 bytes without a terminator can never
    // begin a packet; a younger one is kept as the start of an incomplete one.
    if (start && end - start < maxPacketSize) {
        result.incomplete = true;
        result.next = start;
    } else {
        result.next = end;
    }
    return result;
}

} // namespace visca
