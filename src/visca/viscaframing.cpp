#include "visca/viscaframing.h"

#include <QtEndian>
#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace visca {

namespace {

constexpr char terminator = char(0xFF);
constexpr quint64 highBits = 0x8080808080808080ull;

// The bit 7 of eight bytes at once, byte i of the stream in bits 8i to 8i+7.
inline quint64 highBitsAt(const char *p)
{
    return qFromLittleEndian<quint64>(p) & highBits;
}

// The bit 7 of the 16 bytes at p, byte i in bit i.
inline quint32 highBitsOf16(const char *p)
{
#if defined(__SSE2__)
    return quint32(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
#else
    // Gathers bit 7 of each byte into the top byte: bit 7 of byte i lands in
    // bit 56 + i, and no two products carry into each other.
    const auto gather = [](quint64 bits) { return quint32(((bits >> 7) * 0x0102040810204080ull) >> 56); };
    return gather(highBitsAt(p)) | (gather(highBitsAt(p + 8)) << 8);
#endif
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
    // next byte with bit 7 set among the 16 after the start byte (the general
    // scan below decides every other case the same way). The terminator is
    // found in all 16 bytes at once, without a branch on which word holds it:
    // in a stream of mixed packets that branch is mispredicted all the time.
    if (end - data > maxPacketSize) {
        const quint32 bits = highBitsOf16(data + 1) | 0x8000u; // byte 16 ends the search
        const int at = 1 + qCountTrailingZeroBits(bits);
        const bool isStart = quint8(quint8(*data) - 0x80u) < 0x7Fu; // bit 7 set, not 0xFF
        // A terminator 2 to 15 bytes after the start byte: 3 to 16 bytes.
        if (isStart & (data[at] == terminator) & (unsigned(at - 2) < unsigned(maxPacketSize - 2))) {
            result.packetSize = at + 1;
            result.packet = data;
            result.next = data + at + 1;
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
