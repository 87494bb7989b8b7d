/*
 * Recognises and decodes D1 messages: parse() tests size and type, then the checksum, and only
 * then reads the fields, so the fixed offsets stay inside the 29 bytes.
 */
#include "freed/freedcommands.h"

namespace freed {

namespace {
constexpr int panOffset = 2;
constexpr int tiltOffset = 5;
constexpr int zoomOffset = 20;
constexpr int focusOffset = 23;
constexpr double unitsPerDegree = 32768.0; // 15 fractional bits
} // namespace

bool isD1Message(const QByteArray &datagram)
{
    // The size test comes first, so at(0) is not reached for an empty datagram.
    return datagram.size() == d1Size && quint8(datagram.at(0)) == d1Type;
}

quint8 d1Checksum(const char *message)
{
    unsigned sum = 0;
    for (int i = 0; i < d1Size - 1; ++i)
        sum += quint8(message[i]);
    // The unsigned subtraction may wrap; the cast keeps the low byte, so a sum of 0x150 gives
    // 0xF0.
    return quint8(0x40 - sum);
}

bool hasValidD1Checksum(const QByteArray &message)
{
    return message.size() == d1Size && d1Checksum(message.constData()) == quint8(message.at(d1Size - 1));
}

quint32 unsigned24(const char *bytes)
{
    return (quint32(quint8(bytes[0])) << 16) | (quint32(quint8(bytes[1])) << 8) | quint32(quint8(bytes[2]));
}

qint32 signed24(const char *bytes)
{
    const qint32 value = qint32(unsigned24(bytes));
    // Bit 23 is the sign: bytes FF 80 00 become -32768, which parse() turns into -1 degree.
    return (value & 0x800000) ? value - 0x1000000 : value;
}

QueryPTZPosition::QueryPTZPosition()
    : Query("\x81", 1, lcPtzFreed)
{
}

void QueryPTZPosition::parse(const QByteArray &data)
{
    if (!isD1Message(data))
        return;
    // A corrupted message would report a position the camera is not at.
    if (!hasValidD1Checksum(data)) {
        qCDebug(lcPtzFreed) << "D1 message with a wrong checksum ignored";
        return;
    }
    const char *bytes = data.constData();
    emit ready(signed24(bytes + panOffset) / unitsPerDegree, signed24(bytes + tiltOffset) / unitsPerDegree,
               double(unsigned24(bytes + zoomOffset)), double(unsigned24(bytes + focusOffset)));
}

} // namespace freed
