#pragma once

#include "visca/viscacommands.h"
#include "visca/viscaframing.h"
#include "visca/viscaqueries.h"
#include "visca/viscareply.h"

#include "common/logging.h"

// FreeD control commands are VISCA packets with VISCA's answers, framing and
// reply state machine: the family is the VISCA one, logging to
// "PTZCameraControl.freed", without tally commands, with a decoder that logs
// nothing, and with one query that decodes D1 position messages instead of
// asking the camera.
namespace freed {

using Command = visca::Command;
using CommandStatus = visca::CommandStatus;
using Reply = visca::Reply;
using ReplyType = visca::ReplyType;
using Query = visca::Query;
using visca::errorName;
using visca::parsePacket;

inline Reply decodeReply(const QByteArray &packet) { return visca::decodeReplyQuietly(packet); }

// A VISCA command that logs in the FreeD category.
template<typename ViscaCommand>
class FreedCommand : public ViscaCommand
{
public:
    FreedCommand() : ViscaCommand(lcPtzFreed) {}
};

using CommandPTVelocity = FreedCommand<visca::CommandPTVelocity>;
using CommandPTPosition = FreedCommand<visca::CommandPTPosition>;
using CommandZoomVelocity = FreedCommand<visca::CommandZoomVelocity>;
using CommandZoomPosition = FreedCommand<visca::CommandZoomPosition>;
using CommandAutoFocus = FreedCommand<visca::CommandAutoFocus>;
using CommandPreset = FreedCommand<visca::CommandPreset>;
using CommandCancelCommand = FreedCommand<visca::CommandCancelCommand>;

// A FreeD D1 message: 29 bytes, D1 cc pp pp pp tt tt tt rr rr rr xx xx xx
// yy yy yy hh hh hh zz zz zz ff ff ff ss ss kk. Every 24-bit field is
// big-endian; the angles (pan and tilt, 1/32768 degree) and positions are
// signed, zoom and focus are unsigned raw encoder values (0 to 16777215). The
// checksum kk is 0x40 minus the sum of the 28 bytes before it, modulo 256.
// Camera ID, roll and position are not read.
constexpr int d1Size = 29;
constexpr quint8 d1Type = 0xD1;
// The shape of a D1 message (size and type byte), whatever its checksum.
bool isD1Message(const QByteArray &datagram);
// 0x40 minus the sum of the first 28 bytes, modulo 256.
quint8 d1Checksum(const char *message);
bool hasValidD1Checksum(const QByteArray &message);

// Decodes the fields of a D1 message; the controller hands it whole messages.
class QueryPTZPosition : public Query
{
    Q_OBJECT

public:
    QueryPTZPosition();
    // Emits ready() for a whole D1 message whose checksum holds; anything else
    // (a truncated or corrupted message) is ignored.
    void parse(const QByteArray &data) override;

signals:
    void ready(double pan, double tilt, double zoom, double focus);
};

// Big-endian 24-bit values.
qint32 signed24(const char *bytes);
quint32 unsigned24(const char *bytes);

} // namespace freed
