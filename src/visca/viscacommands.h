#pragma once

#include "visca/viscacommand.h"

#include "common/logging.h"

// The VISCA commands, one class per kind of request. "8x" is the header byte.
// Each takes the logging category of its family, so that FreeD reuses them.
namespace visca {

// 8x 01 06 01 VV WW PP TT FF: pan/tilt drive, speeds VV WW, directions PP TT.
class CommandPTVelocity : public Command
{
public:
    explicit CommandPTVelocity(LogCategory category = lcPtzVisca);
    void setPanSpeed(quint8 speed) { writeByteIfChanged(4, speed); }
    void setTiltSpeed(quint8 speed) { writeByteIfChanged(5, speed); }
    // 0x01 left, 0x02 right, 0x03 stop.
    void setPanDirection(quint8 direction) { writeByteIfChanged(6, direction); }
    // 0x01 up, 0x02 down, 0x03 stop.
    void setTiltDirection(quint8 direction) { writeByteIfChanged(7, direction); }
    // Pan or tilt is asked to move.
    bool isMoving() const { return byteAt(6) != 0x03 || byteAt(7) != 0x03; }
};

// 8x 01 06 02 VV WW 0Y 0Y 0Y 0Y 0Z 0Z 0Z 0Z FF: absolute pan/tilt move.
class CommandPTPosition : public Command
{
public:
    explicit CommandPTPosition(LogCategory category = lcPtzVisca);
    void setPanSpeed(quint8 speed) { writeByte(4, speed); }
    void setTiltSpeed(quint8 speed) { writeByte(5, speed); }
    void setPanPosition(double value) { writeTarget(6, value); }
    void setTiltPosition(double value) { writeTarget(10, value); }
};

// 8x 01 04 07 XP FF: zoom drive, X = 2 tele / 3 wide, P = speed 0..7; 00 stop.
class CommandZoomVelocity : public Command
{
public:
    explicit CommandZoomVelocity(LogCategory category = lcPtzVisca);
    void setZoom(int direction, double velocity);
    bool isMoving() const { return byteAt(4) != 0x00; }
};

// 8x 01 04 47 0P 0Q 0R 0S FF: zoom to an absolute position.
class CommandZoomPosition : public Command
{
public:
    explicit CommandZoomPosition(LogCategory category = lcPtzVisca);
    void setZoomPosition(double value) { writeTarget(4, value); }
};

// 8x 01 04 38 0p FF: focus mode, 02 automatic, 03 manual.
class CommandAutoFocus : public Command
{
public:
    explicit CommandAutoFocus(LogCategory category = lcPtzVisca);
    void setAutoFocus(bool on) { writeByte(4, on ? 0x02 : 0x03); }
};

// 8x 01 04 3F 0a pp FF: memory reset (00), set (01) or recall (02) of preset pp.
// Only a recall moves the camera, so only a recall is long-running once an
// action was chosen. Has a meta-object so that a Command can be cast to it.
class CommandPreset : public Command
{
    Q_OBJECT

public:
    explicit CommandPreset(LogCategory category = lcPtzVisca);
    void setAction(int action);
    void setPresetNumber(int slot) { writeByte(5, static_cast<quint8>(slot)); }
    quint8 action() const { return byteAt(4); }
};

// 8x 01 7E 01 0A 00 0p FF: tally lamp, 02 on, 03 off.
class CommandTally : public Command
{
public:
    explicit CommandTally(LogCategory category = lcPtzVisca);
    void setTally(bool on) { writeByte(6, on ? 0x02 : 0x03); }
};

// 8x 01 7E 01 0A 01 0p FF: tally level. Level 1 is 06 on the matched camera
// model (vendor 1, model 0x0513) and 04 elsewhere; level 2 is 05; else 00.
class CommandTallyLevel : public Command
{
public:
    explicit CommandTallyLevel(LogCategory category = lcPtzVisca);
    void setTallyLevel(int level, bool modelMatched);
};

// 8x 2p FF: cancel the command in socket p. It never waits for an answer and
// never occupies a place: a send returns it to Idle at once.
class CommandCancelCommand : public Command
{
public:
    explicit CommandCancelCommand(LogCategory category = lcPtzVisca);
    // Byte 1 = 0x20 | (socket & 0x0F); does not make the command dirty.
    void setSocket(int socket) { setByte(1, static_cast<quint8>(0x20 | (socket & 0x0F))); }
    bool send(PTZCameraConnection *connection) override;
};

} // namespace visca
