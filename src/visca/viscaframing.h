#pragma once

#include "connection/ptzcameraconnection.h"

namespace visca {

// Longest VISCA packet, terminator included.
constexpr int maxPacketSize = 16;

// The PacketParser for VISCA on a byte stream. A packet starts at a byte with
// bit 7 set and ends at the first 0xFF that makes it 3 to 16 bytes long; any
// other 0xFF ends garbage. A start byte that has gone 16 bytes without a
// terminator can never become a packet, so the search moves on to the next
// start byte and at most 15 bytes are ever kept as an incomplete packet.
PTZCameraConnection::ParseResult parsePacket(const char *data, int size);

} // namespace visca
