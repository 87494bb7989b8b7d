/*
 * Defines the VISCA requests as byte templates ending in FF, which setters patch at fixed offsets.
 * Each constructor passes the length too, because the 00 bytes inside would end a C string early.
 * Absolute moves and presets also get the longer timeout.
 */
#include "visca/viscacommands.h"

#include <cmath>

namespace visca {

namespace {
constexpr int longTimeout = 10000; // an absolute move or a recall may take seconds
} // namespace

CommandPTVelocity::CommandPTVelocity(LogCategory category)
    : Command("\x81\x01\x06\x01\x00\x00\x03\x03\xFF", 9, category)
{
}

CommandPTPosition::CommandPTPosition(LogCategory category)
    : Command("\x81\x01\x06\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF", 15, category, true,
              longTimeout)
{
}

CommandZoomVelocity::CommandZoomVelocity(LogCategory category)
    : Command("\x81\x01\x04\x07\x00\xFF", 6, category)
{
}

void CommandZoomVelocity::setZoom(int direction, double velocity)
{
    if (direction == 0) {
        writeByte(4, 0x00);
        return;
    }
    double w = velocity;
    if (w > 1.0)
        w = 1.0;
    if (w < -1.0)
        w = -1.0;
    // NaN would reach the float-to-int conversion below: it drives at speed 0.
    const int p = std::isnan(w) ? 0 : static_cast<int>(7.0 * std::fabs(w));
    // Direction 2 at velocity 0.5 gives 3.5, cut to 3, so 0x23. At 0.1 the speed is 0 but the byte
    // is 0x20, which isMoving() still reports as moving.
    writeByte(4, static_cast<quint8>(((direction << 4) | (p & 0x0F)) & 0xFF));
}

CommandZoomPosition::CommandZoomPosition(LogCategory category)
    : Command("\x81\x01\x04\x47\x00\x00\x00\x00\xFF", 9, category, true, longTimeout)
{
}

CommandAutoFocus::CommandAutoFocus(LogCategory category)
    : Command("\x81\x01\x04\x38\x00\xFF", 6, category)
{
}

CommandPreset::CommandPreset(LogCategory category)
    : Command("\x81\x01\x04\x3F\x00\x00\xFF", 7, category, true, longTimeout)
{
}

void CommandPreset::setAction(int action)
{
    writeByte(4, static_cast<quint8>(action));
    // One object carries all three actions, so a save written after a recall has to clear the flag
    // again.
    m_longRunning = action == 2;
}

CommandTally::CommandTally(LogCategory category)
    : Command("\x81\x01\x7E\x01\x0A\x00\x02\xFF", 8, category)
{
}

CommandTallyLevel::CommandTallyLevel(LogCategory category)
    : Command("\x81\x01\x7E\x01\x0A\x01\x00\xFF", 8, category)
{
}

void CommandTallyLevel::setTallyLevel(int level, bool modelMatched)
{
    quint8 value = 0x00;
    if (level == 1)
        value = modelMatched ? 0x06 : 0x04;
    else if (level == 2)
        value = 0x05;
    writeByte(6, value);
}

// The template names socket 0, so setSocket() must run before a send.
CommandCancelCommand::CommandCancelCommand(LogCategory category)
    : Command("\x81\x20\xFF", 3, category)
{
}

bool CommandCancelCommand::send(PTZCameraConnection *connection)
{
    const bool sent = Command::send(connection);
    // The controller records the awaited answer itself, so this same object can cancel socket 2
    // right after socket 1.
    reset();
    return sent;
}

} // namespace visca
