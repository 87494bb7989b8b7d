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
    return datagram.size() == d1Size && quint8(datagram.at(0)) == d1Type;
}

qint32 signed24(const char *bytes)
{
    const qint32 value = (qint32(quint8(bytes[0])) << 16) | (qint32(quint8(bytes[1])) << 8)
                       | qint32(quint8(bytes[2]));
    return (value & 0x800000) ? value - 0x1000000 : value;
}

QueryPTZPosition::QueryPTZPosition()
    : Query("\x81", 1, lcPtzFreed)
{
}

void QueryPTZPosition::parse(const QByteArray &data)
{
    if (data.size() < focusOffset + 3)
        return;
    const char *bytes = data.constData();
    emit ready(signed24(bytes + panOffset) / unitsPerDegree, signed24(bytes + tiltOffset) / unitsPerDegree,
               signed24(bytes + zoomOffset), signed24(bytes + focusOffset));
}

} // namespace freed
