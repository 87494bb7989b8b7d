/*
 * Builds outgoing Pelco-D frames in place and recognises the answers to position queries. The
 * public setters change bytes of a command's stored frame and raise its pending flag; send() then
 * fills in the checksum, hands the frame to the connection and lowers the flag only if the write
 * was accepted. Setters may therefore run many times between two sends, and only the last values
 * go out.
 */
#include "pelco/pelcocommands.h"

#include "common/hexstring.h"
#include "common/logging.h"
#include "connection/ptzcameraconnection.h"

namespace pelco {

Command::Command()
    : m_frame(FrameSize, '\0')
{
    m_frame[SyncByte] = Sync;
}

void Command::setAddress(int id)
{
    setByte(AddressByte, quint8(id));
    m_pending = true;
}

QByteArray Command::frame() const
{
    QByteArray bytes = m_frame;
    bytes[ChecksumByte] = char(checksum(bytes.constData()));
    return bytes;
}

bool Command::send(PTZCameraConnection *connection)
{
    if (!connection || !connection->isOpen())
        return false;
    // The setters leave the checksum stale, so it is computed at each write. The sum skips the
    // checksum byte itself, so its old value does not matter.
    setByte(ChecksumByte, checksum(m_frame.constData()));
    const bool written = connection->writePacket(m_frame);
    if (written) {
        m_pending = false;
        qCDebug(lcPtzPelco) << "Sent packet:" << toHexString(m_frame);
    }
    return written;
}

void Command::setBits(int index, quint8 mask, bool on)
{
    // Leaves the pending flag alone, which CommandPTZ::send() relies on. With the byte at 0x0A,
    // switching mask 0x02 off gives 0x08.
    const quint8 value = byte(index);
    setByte(index, on ? quint8(value | mask) : quint8(value & ~mask));
}

void CommandPTZ::setPan(int speed, int direction)
{
    // Both direction bits are rewritten on every call, so left and right are never set together
    // and direction 0 clears both. The speed byte is written whatever the direction.
    setBits(Command2Byte, PanRight, direction > 0);
    setBits(Command2Byte, PanLeft, direction < 0);
    setByte(Data1Byte, quint8(speed));
    m_pending = true;
    const quint8 bits = byte(Command2Byte);
    qCDebug(lcPtzPelco, "Pan: %s Speed: 0x%02X",
            (bits & PanLeft) ? "left" : (bits & PanRight) ? "right" : "none",
            unsigned(byte(Data1Byte)));
}

void CommandPTZ::setTilt(int speed, int direction)
{
    setBits(Command2Byte, TiltUp, direction > 0);
    setBits(Command2Byte, TiltDown, direction < 0);
    setByte(Data2Byte, quint8(speed));
    m_pending = true;
    const quint8 bits = byte(Command2Byte);
    qCDebug(lcPtzPelco, "Tilt: %s Speed: 0x%02X",
            (bits & TiltDown) ? "down" : (bits & TiltUp) ? "up" : "none",
            unsigned(byte(Data2Byte)));
}

void CommandPTZ::setZoom(int direction)
{
    setBits(Command2Byte, ZoomTele, direction > 0);
    setBits(Command2Byte, ZoomWide, direction < 0);
    m_pending = true;
}

void CommandPTZ::setFocusDirection(int direction)
{
    // The two focus bits sit in different command bytes; direction 0 clears both.
    setBits(Command2Byte, FocusFar, direction < 0);
    setBits(Command1Byte, FocusNear, direction > 0);
    m_pending = true;
}

void CommandPTZ::setIrisOpen(bool open)
{
    setBits(Command1Byte, IrisOpen, open);
    setBits(Command1Byte, IrisClose, !open);
    m_pending = true;
}

void CommandPTZ::setScanRequest(bool on)
{
    // Sense carries on or off, while AutoScan is set either way to name the switch.
    // setPowerRequest() writes the same Sense bit, so the later call before a send decides it.
    setBits(Command1Byte, Sense, on);
    setBits(Command1Byte, AutoScan, true);
    m_pending = true;
}

void CommandPTZ::setPowerRequest(bool on)
{
    setBits(Command1Byte, Sense, on);
    setBits(Command1Byte, CameraOnOff, true);
    m_pending = true;
}

bool CommandPTZ::send(PTZCameraConnection *connection)
{
    const bool written = Command::send(connection);
    // Clearing the switches does not mark the frame pending, so no extra frame follows. After a
    // failed write they stay set for the next attempt.
    if (written)
        setBits(Command1Byte, OneShotBits, false);
    return written;
}

CommandExtended::CommandExtended(int code)
{
    setCode(code);
}

void CommandExtended::setCode(int code)
{
    setByte(Command1Byte, quint8(code >> 8));
    setByte(Command2Byte, quint8(code));
    m_pending = true;
}

void CommandExtended::setData(quint16 value)
{
    // High byte first: 300 is 0x012C and becomes 0x01, 0x2C.
    setByte(Data1Byte, quint8(value >> 8));
    setByte(Data2Byte, quint8(value));
    m_pending = true;
}

CommandQuery::CommandQuery(int code)
    : m_code(code & 0xFF)
{
    // The signal's argument is spelt uint16_t; make that name known, so that
    // spies and queued connections can carry it.
    static const int registered = qRegisterMetaType<uint16_t>("uint16_t");
    Q_UNUSED(registered)
    setByte(Command2Byte, quint8(m_code));
}

bool CommandQuery::checkResponse(const QByteArray &packet)
{
    return checkResponse(packet.constData(), packet.size());
}

bool CommandQuery::checkResponse(const char *packet, int size)
{
    if (!packet || size < FrameSize)
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(packet);
    if (bytes[Command2Byte] != quint8(m_code + ResponseCodeOffset))
        return false;
    // The address names the answering camera: on a shared line (an RS-485
    // bus behind one bridge) another camera's answer is not ours.
    if (bytes[AddressByte] != byte(AddressByte))
        return false;
    const quint16 value = quint16(bytes[Data1Byte] << 8 | bytes[Data2Byte]);
    // The stored value starts at 0, so a first answer of 0 returns true without a signal.
    if (value != m_value) {
        m_value = value;
        emit parameterValueChanged(value);
    }
    return true;
}

} // namespace pelco
