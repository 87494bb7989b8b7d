#pragma once

#include "connection/ptzcameraconnection.h"

namespace visca {

// Longest VISCA packet, terminator included.
constexpr int maxPacketSize = 16;

// The PacketParser for VISCA on a byte stream. Only the first byte of a VISCA
// packet and its 0xFF terminator have bit 7 set: a packet starts at such a byte
// and ends at the next 0xFF when that makes it 3 to 16 bytes long. Any other
// byte with bit 7 set on the way begins a new packet, so garbage glued before an
// answer (97 4B 56 90 41 FF) is cut off and the answer (90 41 FF) survives;
// bytes without bit 7 after a discarded packet are skipped up to the next start
// byte. A start byte that has gone 16 bytes without a terminator can never
// become a packet either, so at most 15 bytes are ever kept as an incomplete
// packet.
PTZCameraConnection::ParseResult parsePacket(const char *data, int size);

} // namespace visca
