#include "visca/viscaframing.h"

#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace visca {

namespace {

// The scan looks at this many bytes at once: a packet after a few bytes of
// line noise, or after an unterminated run, still ends inside one window.
constexpr int windowSize = 32;

// Where the bytes with bit 7 set and the terminators stand in a window,
// byte i in bit i.
struct WindowBits
{
    quint32 high;
    quint32 terminators;
};

#if defined(__SSE2__)
inline WindowBits bitsOfWindow(const char *p)
{
    const __m128i ff = _mm_set1_epi8(char(0xFF));
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    const auto mask = [](__m128i bytes) { return quint32(_mm_movemask_epi8(bytes)); };
    return {mask(low) | (mask(high) << 16),
            mask(_mm_cmpeq_epi8(low, ff)) | (mask(_mm_cmpeq_epi8(high, ff)) << 16)};
}
#else
inline WindowBits bitsOfWindow(const char *p)
{
    constexpr quint64 highBits = 0x8080808080808080ull;
    constexpr quint64 lowBits = 0x7F7F7F7F7F7F7F7Full;
    // Gathers bit 7 of each byte into the top byte: bit 7 of byte i lands in
    // bit 56 + i, and no two products carry into each other.
    const auto gather = [](quint64 bits) { return quint32(((bits >> 7) * 0x0102040810204080ull) >> 56); };
    WindowBits bits{0, 0};
    for (int i = 0; i < windowSize / 8; ++i) {
        const quint64 word = qFromLittleEndian<quint64>(p + 8 * i);
        // Bit 7 of a byte of ~word is clear only where the byte was FF: the
        // low seven bits of an FF's complement are 0 and do not carry into it.
        const quint64 inverted = ~word;
        const quint64 ffBytes = ~(((inverted & lowBits) + lowBits) | inverted) & highBits;
        bits.high |= gather(word & highBits) << (8 * i);
        bits.terminators |= gather(ffBytes) << (8 * i);
    }
    return bits;
}
#endif

inline bool isStartByte(char c)
{
    return quint8(quint8(c) - 0x80u) < 0x7Fu; // bit 7 set, not 0xFF
}

} // namespace

// Every byte with bit 7 set is a start byte or a terminator, and only those
// decide anything. A terminator ends a packet exactly when the byte with bit 7
// set nearest before it is a start byte 2 to 15 bytes back: any other start
// byte in between would have replaced it, and any other terminator in between
// ended a packet or was garbage. So the scan goes from terminator to
// terminator, a window of bytes at a time, and finds that nearest byte from
// the window's bits with no branch on what the bytes were: a packet at the
// start and a packet after line noise (97 4B 56 90 41 FF is cut off at 90)
// take the same steps.

namespace {

PTZCameraConnection::ParseResult packetAt(const char *data, int from, int to)
{
    PTZCameraConnection::ParseResult result;
    result.packet = data + from;
    result.packetSize = to - from + 1;
    result.next = data + to + 1;
    return result;
}

// The scan over every window, for what the first window does not settle. The
// window before the current one is kept in the history's low half, far enough
// back for any packet.
Q_NEVER_INLINE PTZCameraConnection::ParseResult scanWindows(const char *data, int length)
{
    // Bit i of the history stands for the byte at `at - windowSize + i`: the
    // previous window in the low half, the current one in the high half.
    quint64 high = 0;
    quint64 starts = 0;
    for (int at = 0; at < length; at += windowSize) {
        WindowBits bits;
        if (length - at >= windowSize) {
            bits = bitsOfWindow(data + at);
        } else {
            // The last bytes, padded with zeros: those have bit 7 clear.
            alignas(16) char window[windowSize] = {};
            std::memcpy(window, data + at, size_t(length - at));
            bits = bitsOfWindow(window);
        }
        high = (high >> windowSize) | (quint64(bits.high) << windowSize);
        starts = (starts >> windowSize) | (quint64(bits.high & ~bits.terminators) << windowSize);
        for (quint32 each = bits.terminators; each; each &= each - 1) {
            const int t = windowSize + qCountTrailingZeroBits(each);
            // None before it at all reads as bit 0: too far back.
            const int s = 63 - qCountLeadingZeroBits((high & ((quint64(1) << t) - 1)) | 1u);
            if (((starts >> s) & 1u) & (unsigned(t - s - 2) < unsigned(maxPacketSize - 2)))
                return packetAt(data, at - windowSize + s, at - windowSize + t);
        }
    }
    // No packet. A start byte among the last two bytes waits for the rest;
    // so does the last start byte when it has had fewer than 16 bytes (after
    // 16 it can never begin a packet), as long as no terminator came after it.
    PTZCameraConnection::ParseResult result;
    for (int i = std::max(length - 2, 0); i < length; ++i) {
        if (isStartByte(data[i])) {
            result.incomplete = true;
            result.next = data + i;
            return result;
        }
    }
    result.next = data + length;
    for (int i = length - 1; i >= 0 && length - i < maxPacketSize; --i) {
        if (quint8(data[i]) & 0x80) {
            if (isStartByte(data[i])) {
                result.incomplete = true;
                result.next = data + i;
            }
            break;
        }
    }
    return result;
}

} // namespace

PTZCameraConnection::ParseResult parsePacket(const char *data, int size)
{
    // The usual case: the first terminator in the first window ends a packet,
    // right at the start or after a little noise.
    if (size >= windowSize) {
        const WindowBits bits = bitsOfWindow(data);
        if (bits.terminators) {
            const int t = qCountTrailingZeroBits(bits.terminators);
            // None before it reads as bit 0, which is then no start byte.
            const int s = 31 - qCountLeadingZeroBits((bits.high & ((1u << t) - 1)) | 1u);
            const quint32 starts = bits.high & ~bits.terminators;
            if (((starts >> s) & 1u) & (unsigned(t - s - 2) < unsigned(maxPacketSize - 2)))
                return packetAt(data, s, t);
        }
    }
    return scanWindows(data, size > 0 ? size : 0);
}

} // namespace visca
