#pragma once

#include "visca/viscareply.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

class PTZCameraConnection;

namespace visca {

// Where a command stands between the controller and the camera.
enum class CommandStatus {
    Idle = 0,            // not sent, or released
    Sent = 1,            // written, acknowledge awaited
    Executing = 2,       // acknowledged into `socket`, completion awaited
    Completed = 3,
    CancelRequested = 4, // a cancel is wanted, but the acknowledge (the socket) is missing
    Cancelling = 5,      // acknowledged, and a cancel for its socket is wanted
    Failed = 6           // ended by an error or by cancellation
};

// The logging category a command family writes to.
using LogCategory = const QLoggingCategory &(*)();

// One long-lived VISCA command: a complete packet (8x .. FF) that its setters
// rewrite in place, a pending flag (`dirty`) and the camera's answers followed
// through CommandStatus. Only the latest values of a command are ever sent.
//
// The packet is kept as exactly the bytes that go on the wire, so a send hands
// the transport a shared copy and allocates nothing.
class Command : public QObject
{
    Q_OBJECT

public:
    // A camera acknowledges at once; a command that waits longer is lost.
    static constexpr int acknowledgeTimeout = 300;

    CommandStatus status() const { return m_status; }
    quint8 socket() const { return m_socket; }
    bool dirty() const { return m_dirty; }
    bool longRunning() const { return m_longRunning; }
    // How long an acknowledged command may take to complete (ms): 300, or
    // 10 000 for a long-running one. The acknowledge itself is awaited for
    // acknowledgeTimeout only, whatever the command.
    int timeout() const { return m_timeout; }
    quint32 sentTime() const { return m_sentTime; }
    int length() const { return m_packet.size(); }
    const QByteArray &packet() const { return m_packet; }

    // Header 0x80 | (address & 0x0F); does not make the command dirty.
    void setAddress(int address);
    // The answer comes from the camera this command is addressed to.
    bool matchesAddress(const visca::Reply &reply) const;
    // Back to Idle with no send time; socket and dirty stay.
    void reset();
    // Sent -> CancelRequested, Executing -> Cancelling.
    void requestCancel();
    // Marks the packet for sending as it stands (a resend).
    void markDirty() { m_dirty = true; }
    // Drops the request the packet holds: it is not sent.
    void clearDirty() { m_dirty = false; }

    // True when the command waits too long for an answer: for its
    // acknowledge (Sent, CancelRequested) acknowledgeTimeout ms after the
    // send, for its completion or its cancel (Executing, Cancelling) `timeout`
    // ms after the acknowledge. Logs a warning.
    bool isExpired();
    // The same test without the log line.
    bool hasExpired() const;
    // Milliseconds left of the current wait; 0 when past it or not waiting.
    quint32 remainingWait() const;
    // Sent or Executing.
    bool isWaiting() const;

    QString typeName() const;
    QString toString() const;

public slots:
    virtual bool send(PTZCameraConnection *connection);
    virtual bool handleReply(const visca::Reply &reply);

signals:
    void completed(visca::Command *cmd);

protected:
    Command(const char *bytes, int length, LogCategory category, bool longRunning = false,
            int timeout = 300);

    // Setters: a byte written on every call, or only when it changes.
    void writeByte(int index, quint8 value);
    void writeByteIfChanged(int index, quint8 value);
    // A target truncated toward zero, low 16 bits as four nibbles at `index`.
    void writeTarget(int index, double value);
    quint8 byteAt(int index) const { return static_cast<quint8>(m_packet.at(index)); }

    const QLoggingCategory &category() const { return m_category(); }
    // A byte that is not a request (address, cancel socket): dirty stays.
    void setByte(int index, quint8 value) { m_packet[index] = static_cast<char>(value); }
    void setStatus(CommandStatus status) { m_status = status; }
    bool m_longRunning;

private:
    QByteArray m_packet;
    LogCategory m_category;
    int m_timeout;
    quint32 m_sentTime = 0;
    quint32 m_acknowledgedTime = 0;
    CommandStatus m_status = CommandStatus::Idle;
    quint8 m_socket = 0;
    bool m_dirty = false;
};

} // namespace visca
