#pragma once

#include <QByteArray>

// A VISCA packet as it stands alone: a start byte with bit 7 set (not FF),
// bytes without bit 7, the terminator FF; 3 to 16 bytes. Anything else that
// arrives in one piece (a datagram, line noise) is no packet, however its
// first bytes read.
inline bool isViscaPacketShape(const char *d, int size)
{
    if (size < 3 || size > 16)
        return false;
    const auto first = quint8(d[0]);
    if (!(first & 0x80) || first == 0xFF || quint8(d[size - 1]) != 0xFF)
        return false;
    for (int i = 1; i < size - 1; ++i) {
        if (quint8(d[i]) & 0x80)
            return false;
    }
    return true;
}

inline bool isViscaPacketShape(const QByteArray &d) { return isViscaPacketShape(d.constData(), d.size()); }
