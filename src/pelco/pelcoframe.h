#pragma once

#include "connection/ptzcameraconnection.h"

#include <QByteArray>

// The Pelco-D wire format: every frame, in both directions, is 7 bytes
//
//   FF  address  command1  command2  data1  data2  checksum
//
// where the checksum is the sum of bytes 1 to 5 modulo 256. Extended commands,
// queries and their answers put a 16-bit code in command1 (high) and command2
// (low) and a 16-bit parameter in data1 (high) and data2 (low).
namespace pelco {

constexpr int FrameSize = 7;
constexpr char Sync = char(0xFF);

enum FrameByte { SyncByte = 0, AddressByte, Command1Byte, Command2Byte, Data1Byte, Data2Byte,
                 ChecksumByte };

// Extended command and query codes (command1 << 8 | command2).
enum Code {
    SetPreset = 0x0003,
    ClearPreset = 0x0005,
    GoToPreset = 0x0007,
    AutoFocus = 0x002B,
    AutoIris = 0x002D,
    QueryPanPosition = 0x0051,
    QueryTiltPosition = 0x0053,
    QueryZoomPosition = 0x0055,
};
// A camera answers a query with the query's code plus this offset (0x59, 0x5B, 0x5D).
constexpr int ResponseCodeOffset = 8;

// Sum of bytes 1 to 5 of the frame at `frame` (which must hold 7 bytes), mod 256.
quint8 checksum(const char *frame);
quint8 checksum(const QByteArray &frame);

// Cuts 7-byte frames out of a byte stream (the PacketParser of the Pelco-D
// controller). Bytes before a sync byte are garbage. A sync byte with fewer
// than 7 bytes after it is reported incomplete with `next` at that sync byte,
// so the garbage before it is dropped and only the frame start is kept. A
// candidate whose checksum fails is skipped by one byte, since its sync byte
// may have been a data byte. Without any sync byte everything is consumed.
PTZCameraConnection::ParseResult parsePacket(const char *data, int length);

} // namespace pelco
