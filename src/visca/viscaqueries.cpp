/*
 * Builds fixed inquiry messages and turns the data of their answers into typed signals. An answer
 * enters through handleReply(), which accepts it only while the query is Sent, marks the query
 * Completed and hands the data to the subclass's parse(). parse() checks the size, decodes and
 * emits ready(); completed() follows even when parse() dropped the data.
 */
#include "visca/viscaqueries.h"

#include "common/hexstring.h"
#include "common/loglimit.h"

namespace visca {

namespace {
quint8 byteOf(const QByteArray &data, int index) { return static_cast<quint8>(data.at(index)); }
int wordOf(const QByteArray &data, int index)
{
    return (byteOf(data, index) << 8) | byteOf(data, index + 1);
}

// Position answers carry one nibble per byte; a byte above 0x0F is no
// position (line noise, or an answer that only looks like one).
bool onlyNibbles(const QByteArray &data)
{
    for (const char byte : data) {
        if (static_cast<quint8>(byte) & 0xF0)
            return false;
    }
    return true;
}
} // namespace

// Bytes 01 02 03 04 give 0x1234; the result is never negative, so 0F 0F 0F 0F reads as 65535.
quint16 nibbleValue(const char *bytes)
{
    quint32 v = static_cast<quint8>(bytes[0]);
    for (int i = 1; i < 4; ++i)
        v = (v << 4) | static_cast<quint8>(bytes[i]);
    return static_cast<quint16>(v);
}

Query::Query(const char *bytes, int length, LogCategory category)
    : Command(bytes, length, category)
{
}

bool Query::handleReply(const Reply &reply)
{
    if (status() != CommandStatus::Sent || reply.type != ReplyType::CompletionWithData)
        return false;
    // Set before parse(), so a slot connected directly to ready() already sees the query as
    // Completed.
    setStatus(CommandStatus::Completed);
    // The array points into the reply's own bytes, so parse() must not keep it without a deep
    // copy.
    parse(reply.data());
    emit completed(this);
    return true;
}

QueryPTPosition::QueryPTPosition(LogCategory category)
    : Query("\x81\x09\x06\x12\xFF", 5, category)
{
}

void QueryPTPosition::parse(const QByteArray &data)
{
    if (data.size() < 8)
        return;
    if (!onlyNibbles(data)) {
        qCDebugLimited(category()) << "Pan-tilt position answer ignored, not one nibble per byte:"
                                   << toHexDump(data);
        return;
    }
    emit ready(nibbleValue(data.constData()), nibbleValue(data.constData() + 4));
}

QueryZoomPosition::QueryZoomPosition(LogCategory category)
    : Query("\x81\x09\x04\x47\xFF", 5, category)
{
}

void QueryZoomPosition::parse(const QByteArray &data)
{
    if (data.size() < 4)
        return;
    if (!onlyNibbles(data)) {
        qCDebugLimited(category()) << "Zoom position answer ignored, not one nibble per byte:"
                                   << toHexDump(data);
        return;
    }
    emit ready(nibbleValue(data.constData()));
}

QueryTally::QueryTally(LogCategory category)
    : Query("\x81\x09\x7E\x01\x0A\xFF", 6, category)
{
}

void QueryTally::parse(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    // The high nibble is masked off rather than rejected as in the position answers: 0x10 reads as
    // off, 0x12 as on.
    emit ready((byteOf(data, 0) & 0x0F) != 0);
}

QueryTallyLevel::QueryTallyLevel(LogCategory category)
    : Query("\x81\x09\x7E\x01\x0A\x01\xFF", 7, category)
{
}

void QueryTallyLevel::parse(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    emit ready(byteOf(data, 0) & 0x0F);
}

// The explicit length matters here: the message contains a zero byte, where a string length would
// stop at 2.
QueryCamVersion::QueryCamVersion(LogCategory category)
    : Query("\x81\x09\x00\x02\xFF", 5, category)
{
}

void QueryCamVersion::parse(const QByteArray &data)
{
    if (data.size() < 7)
        return;
    // Three big-endian words, then one byte: 05 0A in the first two places gives 0x050A.
    emit ready(wordOf(data, 0), wordOf(data, 2), wordOf(data, 4), byteOf(data, 6));
}

} // namespace visca
