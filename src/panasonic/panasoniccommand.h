#pragma once

#include "connection/ptzcameraconnection.h"

#include <QByteArray>

// The Panasonic camera control commands spoken over HTTP: short ASCII texts
// beginning with "#", sent as the cmd query value of GET /cgi-bin/aw_ptz,
// each answered by a short ASCII text that starts with a command-specific
// prefix ("pTS7450" for "#PTS7450") or reports an error. Panasonic's command
// lists give errors as "eR1:", "eR2:" or "eR3:" followed by the command
// ("eR1:Z50", "eR2:PTS5050"); some cameras and bridges answer "ER1:" followed
// by the reply prefix instead ("ER1:pTS"). Both are recognised. The digit is
// the reason: 1 unsupported, 2 busy, 3 out of range.
namespace panasonic {

// Every chunk handed over is one whole reply.
PTZCameraConnection::ParseResult parsePacket(const char *data, int size);

// Appends `text` to `out`, percent-encoded as a URL query value: every byte but
// A-Z a-z 0-9 - . _ ~ becomes %XX with upper-case hex digits.
void appendPercentEncoded(QByteArray &out, const QByteArray &text);

// An error reply: at least 5 bytes, starting with "ER" in either case.
bool isErrorReply(const QByteArray &reply);
enum class ErrorReason { None, Unsupported, Busy, OutOfRange, Other };
// The reason an error reply gives; None for any other reply.
ErrorReason errorReason(const QByteArray &reply);
// An error reply that says the camera was busy (eR2) and the command was not
// executed, so that it may be sent again.
bool isBusyReply(const QByteArray &reply);

// One long-lived command: the command text with the current value written
// into fixed positions of its template, the prefix that identifies its reply,
// a pending flag (a value was set and not sent since) and the state of its
// reply with the tick count of the last send, for a 1000 ms time-out.
class Command
{
public:
    enum ReplyState { Idle = 0, Waiting = 1, Accepted = 2, Failed = 3 };
    static constexpr quint32 defaultTimeout = 1000;

    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // Writes "/cgi-bin/aw_ptz?cmd=<encoded text>&res=1" to the connection;
    // on success the command is no longer pending and waits for its reply.
    virtual bool send(PTZCameraConnection *connection);
    // True when `reply` answers this command: Accepted for a reply starting
    // with the prefix, Failed for an error reply that names, after ":", the
    // reply prefix or the command (its name, with or without the value).
    virtual bool checkReply(const QByteArray &reply);
    // The command text with the current value written in.
    virtual QByteArray &commandText() = 0;

    bool isPending() const { return pending; }
    void setPending(bool value) { pending = value; }
    int replyState() const { return state; }
    void resetReplyState() { state = Idle; }
    // Waiting for more than the time-out (unsigned difference, so across the
    // tick counter's wrap too); exactly the time-out is not yet late.
    bool isTimedOut() const;

    quint32 sentAt() const { return sentTick; }
    quint32 timeout() const { return timeoutMs; }
    const QByteArray &replyPrefix() const { return prefix; }
    // The command without "#" and value ("PTS" for "#PTS5050").
    const QByteArray &commandName() const { return name; }

protected:
    Command(const char *textTemplate, const char *replyPrefix, const char *commandName);
    ~Command() = default;

    // `digits` decimal digits of `value` (already reduced below 10^digits) at `position`.
    void writeDecimal(int position, int digits, unsigned value);
    // `digits` upper-case hex digits of `value` at `position`.
    void writeHex(int position, int digits, unsigned value);

    QByteArray text;

private:
    int state = Idle;
    QByteArray prefix;
    QByteArray name;
    bool pending = false;
    quint32 sentTick = 0;
    quint32 timeoutMs = defaultTimeout;
    QByteArray packet; // reused for every send
};

// "#APC" + pan and tilt as four hex digits each; reply "aPC".
class PTPositionCommand final : public Command
{
public:
    PTPositionCommand();
    void setPanPosition(quint16 value);
    void setTiltPosition(quint16 value);
    QByteArray &commandText() override;

private:
    quint16 pan = 0x8000;
    quint16 tilt = 0x8000;
};

// "#PTS" + pan and tilt speeds as two decimal digits each (50 stops, 1-49 one
// way, 51-99 the other); reply "pTS".
class PTSpeedCommand final : public Command
{
public:
    PTSpeedCommand();
    void setPanSpeed(quint8 value);
    void setTiltSpeed(quint8 value);
    quint8 panSpeed() const { return pan; }
    quint8 tiltSpeed() const { return tilt; }
    QByteArray &commandText() override;

private:
    quint8 pan = 50;
    quint8 tilt = 50;
};

// "#Z" + zoom speed as two decimal digits (50 stops); reply "zS".
class ZoomSpeedCommand final : public Command
{
public:
    ZoomSpeedCommand();
    void setSpeed(quint8 value);
    quint8 speed() const { return zoom; }
    QByteArray &commandText() override;

private:
    quint8 zoom = 50;
};

// "#M" + preset number as two decimal digits: store the position; reply "s".
class PresetSaveCommand final : public Command
{
public:
    PresetSaveCommand();
    void setPreset(quint8 value);
    QByteArray &commandText() override;

private:
    quint8 preset = 0;
};

// "#R" + preset number as two decimal digits: recall it; reply "s".
class PresetLoadCommand final : public Command
{
public:
    PresetLoadCommand();
    void setPreset(quint8 value);
    QByteArray &commandText() override;

private:
    quint8 preset = 0;
};

// "#D1" + "1" for automatic focus, "0" for manual; reply "d1".
class AutoFocusCommand final : public Command
{
public:
    AutoFocusCommand();
    void setAutoFocusOn(bool on);
    QByteArray &commandText() override;

private:
    bool autoFocus = false;
};

} // namespace panasonic
