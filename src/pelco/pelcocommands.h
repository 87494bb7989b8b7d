#pragma once

#include "pelco/pelcoframe.h"

#include <QByteArray>
#include <QObject>

class PTZCameraConnection;

namespace pelco {

// One long-lived Pelco-D frame and its pending flag. Setters rewrite bytes of
// the frame in place and mark it pending; send() writes it when asked, so only
// the latest values ever go out. Owned by value; never deleted through this
// type, hence no virtual destructor.
class Command
{
public:
    Command();

    void setAddress(int id);
    void setPending(bool pending) { m_pending = pending; }
    bool isPending() const { return m_pending; }

    int address() const { return quint8(m_frame.at(AddressByte)); }
    // The frame as it would go out now, checksum included.
    QByteArray frame() const;

    // Writes the frame as one packet when the connection is open. Success
    // clears the pending flag; on failure the frame stays pending.
    virtual bool send(PTZCameraConnection *connection);

protected:
    ~Command() = default;
    Command(const Command &) = default;
    Command &operator=(const Command &) = default;

    quint8 byte(int index) const { return quint8(m_frame.at(index)); }
    void setByte(int index, quint8 value) { m_frame[index] = char(value); }
    void setBits(int index, quint8 mask, bool on);

    QByteArray m_frame;
    bool m_pending = true;
};

// The stop frame: FF, address, 00, 00, 00, 00, checksum (= the address).
class CommandStop final : public Command
{
};

// The motion frame: pan and tilt speeds in the data bytes, directions, zoom
// and focus motion in command2, iris and the camera on/off and scan switches
// in command1. The switches (sense, scan, on/off) are one-shot: they are
// cleared after the frame went out, so a switch request is sent exactly once
// while the motion bits stay.
class CommandPTZ final : public Command
{
public:
    // Command 1.
    static constexpr quint8 FocusNear = 0x01;
    static constexpr quint8 IrisOpen = 0x02;
    static constexpr quint8 IrisClose = 0x04;
    static constexpr quint8 CameraOnOff = 0x08;
    static constexpr quint8 AutoScan = 0x10;
    static constexpr quint8 Sense = 0x80;
    static constexpr quint8 OneShotBits = Sense | AutoScan | CameraOnOff;
    // Command 2.
    static constexpr quint8 PanRight = 0x02;
    static constexpr quint8 PanLeft = 0x04;
    static constexpr quint8 TiltUp = 0x08;
    static constexpr quint8 TiltDown = 0x10;
    static constexpr quint8 ZoomTele = 0x20;
    static constexpr quint8 ZoomWide = 0x40;
    static constexpr quint8 FocusFar = 0x80;
    static constexpr quint8 MotionBits = PanRight | PanLeft | TiltUp | TiltDown | ZoomTele | ZoomWide;

    // `speed` is taken modulo 256; direction > 0 right/up/tele, < 0 left/down/wide.
    void setPan(int speed, int direction);
    void setTilt(int speed, int direction);
    void setZoom(int direction);
    void setFocusDirection(int direction);
    void setIrisOpen(bool open);
    void setScanRequest(bool on);
    void setPowerRequest(bool on);

    // True while the frame asks for any pan, tilt or zoom movement.
    bool hasMotion() const { return byte(Command2Byte) & MotionBits; }

    bool send(PTZCameraConnection *connection) override;
};

// An extended command: a 16-bit code in the command bytes and a 16-bit
// parameter in the data bytes (presets, auto focus, auto iris).
class CommandExtended final : public Command
{
public:
    explicit CommandExtended(int code);

    void setCode(int code);
    void setData(quint16 value);
    int code() const { return byte(Command1Byte) << 8 | byte(Command2Byte); }
};

// A position query (pan 0x51, tilt 0x53, zoom 0x55). It recognises the
// camera's answer, code + 8 with the position as a big-endian 16-bit value,
// and publishes the value when it changed.
class CommandQuery final : public QObject, public Command
{
    Q_OBJECT

public:
    explicit CommandQuery(int code);

    int code() const { return m_code; }
    quint16 value() const { return m_value; }

    // True when `packet` is this query's answer from the addressed camera; the
    // value is then stored and, if it changed, announced.
    bool checkResponse(const QByteArray &packet);
    bool checkResponse(const char *packet, int size);

signals:
    void parameterValueChanged(uint16_t value);

private:
    int m_code;
    quint16 m_value = 0;
};

} // namespace pelco
