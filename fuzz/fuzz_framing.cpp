// libFuzzer target for the stream framing of PTZCameraConnection (the serial
// transport's receive path) with every protocol's parser: the real framing
// loop over an in-memory stream, the bytes cut into reads as the input says.
// Checked: each parser keeps its contract on every call; every packet has its
// protocol's form and stands in the stream, in order; the bytes kept between
// reads stay below a packet's length; and, for the protocols that frame a
// stream, how the stream is cut into reads changes nothing, nor whether the
// packets are taken by a packet sink or from packetRead().
#include "connection/ptzcameraconnection.h"
#include "pelco/pelcoframe.h"
#include "panasonic/panasoniccommand.h"
#include "visca/viscaframing.h"

#include "feedconnection.h"
#include "fuzzlog.h"
#include "sinkconnection.h"

#include <QCoreApplication>

#include <cstdint>

namespace {

using ParseResult = PTZCameraConnection::ParseResult;
using Parser = ParseResult (*)(const char *, int);

struct Protocol
{
    Parser parse;
    int mostKept;     // bytes a parser may keep between reads
    bool framesStream; // false: every read is one packet
    bool (*isPacket)(const QByteArray &);
};

bool isViscaPacket(const QByteArray &packet)
{
    // Only the first byte and the terminator have bit 7 set.
    if (packet.size() < 3 || packet.size() > visca::maxPacketSize)
        return false;
    if (!(quint8(packet.front()) & 0x80) || quint8(packet.front()) == 0xFF || quint8(packet.back()) != 0xFF)
        return false;
    for (int i = 1; i < packet.size() - 1; ++i) {
        if (quint8(packet[i]) & 0x80)
            return false;
    }
    return true;
}

bool isPelcoFrame(const QByteArray &packet)
{
    return packet.size() == pelco::FrameSize && quint8(packet[0]) == 0xFF
        && pelco::checksum(packet) == quint8(packet[6]);
}

bool isAnyChunk(const QByteArray &packet) { return !packet.isEmpty(); }

const Protocol protocols[] = {
    {visca::parsePacket, visca::maxPacketSize - 1, true, isViscaPacket},
    {pelco::parsePacket, pelco::FrameSize - 1, true, isPelcoFrame},
    {panasonic::parsePacket, 0, false, isAnyChunk},
};

// The installed parser, wrapped: the framing loop calls the real parser, and
// every result is held against the contract the loop relies on.
PTZCameraConnection::PacketParser checked(const Protocol &protocol)
{
    return [&protocol](const char *data, int size) {
        check(size > 0);
        const ParseResult r = protocol.parse(data, size);
        const char *const end = data + size;
        if (r.incomplete) {
            check(!r.next || (r.next >= data && r.next <= end));
            check(!r.next || end - r.next <= protocol.mostKept);
            check(r.packetSize == 0);
        } else {
            check(r.next > data && r.next <= end);
            if (r.packetSize > 0)
                check(r.packet >= data && r.packet + r.packetSize <= r.next);
        }
        return r;
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 0: the protocol; byte 1: how the stream is cut into reads.
    if (size < 2)
        return 0;
    const Protocol &protocol = protocols[data[0] % (sizeof protocols / sizeof protocols[0])];
    const unsigned cut = data[1];
    const QByteArray stream(reinterpret_cast<const char *>(data) + 2, int(std::min<size_t>(size - 2, 1 << 16)));

    FeedConnection pieces(checked(protocol), FeedConnection::ThroughSink);
    int offset = 0;
    unsigned step = cut;
    while (offset < stream.size()) {
        // Read sizes 1 to 32 from a small generator seeded by the cut byte.
        step = step * 1103515245u + 12345u;
        const int length = std::min(int((step >> 16) % 32) + 1, int(stream.size()) - offset);
        pieces.feed(stream.constData() + offset, length);
        offset += length;
        if (protocol.framesStream)
            check(pieces.bufferedBytes() <= protocol.mostKept);
        else
            check(pieces.bufferedBytes() == 0);
    }

    // Every packet has its protocol's form and stands in the stream, in order.
    int at = 0;
    for (const QByteArray &packet : pieces.packets) {
        check(protocol.isPacket(packet));
        const int found = stream.indexOf(packet, at);
        check(found >= at);
        at = found + packet.size();
    }

    if (protocol.framesStream) {
        FeedConnection whole(checked(protocol));
        whole.feed(stream);
        check(whole.packets == pieces.packets);
        check(whole.bufferedBytes() == pieces.bufferedBytes());
    }
    return 0;
}
