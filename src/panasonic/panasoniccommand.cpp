/*
 * Turns camera settings into HTTP request lines and recognises the replies to them. A setter
 * stores its value and marks the command pending; send() has commandText() write the stored values
 * over the digits of a fixed-width template, then percent-encodes that text between the request
 * path and tail. A successful write starts the wait that checkReply() or the time-out ends. The
 * text and packet buffers belong to the command and are reused from one send to the next.
 */
#include "panasonic/panasoniccommand.h"

#include "common/logging.h"
#include "common/tickcount.h"

#include <cstring>

namespace panasonic {

namespace {

const char hexDigits[] = "0123456789ABCDEF";
const char requestPath[] = "/cgi-bin/aw_ptz?cmd=";
const char requestTail[] = "&res=1";

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

// `lower` must be a lower-case letter: the upper-case form lies 32 below it in ASCII, so 'e' also
// matches 'E'.
bool isLetter(char c, char lower) { return c == lower || c == lower - ('a' - 'A'); }

} // namespace

PTZCameraConnection::ParseResult parsePacket(const char *data, int size)
{
    PTZCameraConnection::ParseResult result;
    result.packetSize = size;
    // The result points into the caller's buffer, so it is usable only as long as `data` is.
    result.packet = data;
    result.next = data + size;
    return result;
}

void appendPercentEncoded(QByteArray &out, const QByteArray &text)
{
    for (const char c : text) {
        if (isUnreserved(c)) {
            out.append(c);
        } else {
            // Plain char may be signed, and a byte from 0x80 up would then give a negative table
            // index. '#' is 0x23 and becomes "%23"; left bare it would start a URL fragment.
            const auto byte = static_cast<unsigned char>(c);
            out.append('%');
            out.append(hexDigits[byte >> 4]);
            out.append(hexDigits[byte & 0x0F]);
        }
    }
}

bool isErrorReply(const QByteArray &reply)
{
    // The length test also lets errorReason() read the byte at index 2 without a check of its own.
    return reply.size() >= 5 && isLetter(reply.at(0), 'e') && isLetter(reply.at(1), 'r');
}

ErrorReason errorReason(const QByteArray &reply)
{
    if (!isErrorReply(reply))
        return ErrorReason::None;
    switch (reply.at(2)) {
    case '1': return ErrorReason::Unsupported;
    case '2': return ErrorReason::Busy;
    case '3': return ErrorReason::OutOfRange;
    default: return ErrorReason::Other;
    }
}

bool isBusyReply(const QByteArray &reply)
{
    return errorReason(reply) == ErrorReason::Busy;
}

Command::Command(const char *textTemplate, const char *replyPrefix, const char *commandName)
    : text(textTemplate)
    , prefix(replyPrefix)
    , name(commandName)
{
    // Room for the longest encoded command, so that sending never allocates.
    packet.reserve(int(sizeof(requestPath) + sizeof(requestTail)) + 3 * text.size());
}

bool Command::send(PTZCameraConnection *connection)
{
    if (!connection || !connection->isOpen())
        return false;
    // Unlike clear(), resize(0) keeps the capacity reserved in the constructor.
    packet.resize(0);
    // sizeof counts the terminating null, which must not get into the request.
    packet.append(requestPath, int(sizeof(requestPath) - 1));
    appendPercentEncoded(packet, commandText());
    packet.append(requestTail, int(sizeof(requestTail) - 1));
    // After a failed write the command keeps its pending flag, reply state and tick, so a later
    // pass can send it again.
    if (!connection->writePacket(packet))
        return false;
    pending = false;
    state = Waiting;
    sentTick = tickCount();
    qCDebug(lcPtz) << "Sent packet:" << packet;
    return true;
}

bool Command::checkReply(const QByteArray &reply)
{
    if (isErrorReply(reply)) {
        // Without a colon the error names no command and cannot be attributed to this one.
        const int colon = reply.indexOf(':');
        if (colon < 0)
            return false;
        const int after = colon + 1;
        // For "eR1:Z50" `after` is 4 and the name "Z" matches there. The size test keeps memcmp
        // inside the reply.
        const auto namesAfterColon = [&](const QByteArray &start) {
            return reply.size() - after >= start.size()
                && std::memcmp(reply.constData() + after, start.constData(), size_t(start.size())) == 0;
        };
        if (namesAfterColon(prefix) || namesAfterColon(name)) {
            state = Failed;
            return true;
        }
        return false;
    }
    if (reply.startsWith(prefix)) {
        state = Accepted;
        return true;
    }
    return false;
}

bool Command::isTimedOut() const
{
    return state == Waiting && ticksSince(sentTick) > timeoutMs;
}

void Command::writeDecimal(int position, int digits, unsigned value)
{
    // Digits are filled in from the right, starting one past the field: 7 in two digits writes
    // '7', then '0', giving "07". The field must lie inside the template, as nothing here extends
    // it.
    char *p = text.data() + position + digits;
    for (int i = 0; i < digits; ++i) {
        *--p = char('0' + value % 10);
        value /= 10;
    }
}

void Command::writeHex(int position, int digits, unsigned value)
{
    char *p = text.data() + position + digits;
    for (int i = 0; i < digits; ++i) {
        *--p = hexDigits[value & 0x0F];
        value >>= 4;
    }
}

PTPositionCommand::PTPositionCommand()
    : Command("#APC00000000", "aPC", "APC")
{
}

// Both axes share one frame, so a new pan also sends the last stored tilt, which is 0x8000 until
// one is set.
void PTPositionCommand::setPanPosition(quint16 value)
{
    pan = value;
    setPending(true);
}

void PTPositionCommand::setTiltPosition(quint16 value)
{
    tilt = value;
    setPending(true);
}

QByteArray &PTPositionCommand::commandText()
{
    // "#APC" takes indexes 0 to 3, pan 4 to 7 and tilt 8 to 11.
    writeHex(4, 4, pan);
    writeHex(8, 4, tilt);
    return text;
}

PTSpeedCommand::PTSpeedCommand()
    : Command("#PTS0000", "pTS", "PTS")
{
}

void PTSpeedCommand::setPanSpeed(quint8 value)
{
    pan = value;
    setPending(true);
}

void PTSpeedCommand::setTiltSpeed(quint8 value)
{
    tilt = value;
    setPending(true);
}

QByteArray &PTSpeedCommand::commandText()
{
    // The remainder keeps the value to two digits, so 120 would go out as 20.
    writeDecimal(4, 2, pan % 100u);
    writeDecimal(6, 2, tilt % 100u);
    return text;
}

ZoomSpeedCommand::ZoomSpeedCommand()
    : Command("#Z00", "zS", "Z")
{
}

void ZoomSpeedCommand::setSpeed(quint8 value)
{
    zoom = value;
    setPending(true);
}

QByteArray &ZoomSpeedCommand::commandText()
{
    writeDecimal(2, 2, zoom % 100u);
    return text;
}

// Saving and recalling share the reply prefix "s", so an accepting reply does not tell which of
// the two it answers.
PresetSaveCommand::PresetSaveCommand()
    : Command("#M00", "s", "M")
{
}

void PresetSaveCommand::setPreset(quint8 value)
{
    preset = value;
    setPending(true);
}

QByteArray &PresetSaveCommand::commandText()
{
    writeDecimal(2, 2, preset % 100u);
    return text;
}

PresetLoadCommand::PresetLoadCommand()
    : Command("#R00", "s", "R")
{
}

void PresetLoadCommand::setPreset(quint8 value)
{
    preset = value;
    setPending(true);
}

QByteArray &PresetLoadCommand::commandText()
{
    writeDecimal(2, 2, preset % 100u);
    return text;
}

AutoFocusCommand::AutoFocusCommand()
    : Command("#D10", "d1", "D1")
{
}

void AutoFocusCommand::setAutoFocusOn(bool on)
{
    autoFocus = on;
    setPending(true);
}

QByteArray &AutoFocusCommand::commandText()
{
    // Index 2 holds the '1' that belongs to the command name; only the last character is the
    // switch.
    text[3] = autoFocus ? '1' : '0';
    return text;
}

} // namespace panasonic
