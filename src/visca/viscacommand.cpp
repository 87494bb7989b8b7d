/*
 * Follows one command packet from its setters to the camera's last answer. Setters rewrite bytes
 * in place and mark the packet dirty; send() writes it, clears the mark and starts the wait for an
 * acknowledge. handleReply() then moves the status on, keeping the socket from the acknowledge to
 * tell this command's later answers from others'. The expiry tests only compare stored ticks and
 * change no state, so a caller that finds a command expired has to release it, for instance with
 * reset().
 */
#include "visca/viscacommand.h"

#include "camera/ptzcameralimits.h"
#include "common/hexstring.h"
#include "common/loglimit.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"

#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace visca {

namespace {

// Truncated toward zero, low 16 bits in two's complement; NaN and infinities
// give 0 instead of the undefined float-to-int conversion.
quint16 targetValue(double value)
{
    if (!std::isfinite(value))
        return 0;
    // The remainder keeps the value within qint32, where the conversion is defined: 70000.9
    // becomes 4464, and -1.5 becomes -1, which is 0xFFFF as 16 bits.
    const double wrapped = std::fmod(std::trunc(value), 65536.0); // -65535 .. 65535
    return static_cast<quint16>(static_cast<qint32>(wrapped));
}

} // namespace

Command::Command(const char *bytes, int length, LogCategory category, bool longRunning,
                 int timeout)
    : m_longRunning(longRunning)
    , m_packet(bytes, length)
    , m_category(category)
    , m_timeout(timeout)
{
}

void Command::setAddress(int address)
{
    setByte(0, static_cast<quint8>(0x80 | (address & 0x0F)));
}

bool Command::matchesAddress(const Reply &reply) const
{
    // Answers carry addresses -8..7: a command for camera 8..15 matches none.
    return reply.address == (byteAt(0) & 0x0F);
}

void Command::reset()
{
    m_status = CommandStatus::Idle;
    m_sentTime = 0;
    m_acknowledgedTime = 0;
}

void Command::requestCancel()
{
    // A cancel names a socket, which only the acknowledge brings, so a command still Sent waits in
    // CancelRequested. Any other status is left alone, and a second call changes nothing.
    if (m_status == CommandStatus::Sent)
        m_status = CommandStatus::CancelRequested;
    else if (m_status == CommandStatus::Executing)
        m_status = CommandStatus::Cancelling;
}

namespace {

// The start and length of what a command in `status` waits for.
struct Wait
{
    bool waiting;
    quint32 since;
    quint32 limit;
};

Wait currentWait(CommandStatus status, quint32 sent, quint32 acknowledged, int timeout)
{
    // The wait restarts at the acknowledge: a command with a 10000 ms timeout sent at tick 1000
    // expires at 1300 if unacknowledged, but at 11040 if acknowledged at 1040.
    switch (status) {
    case CommandStatus::Sent:
    case CommandStatus::CancelRequested:
        return {true, sent, quint32(Command::acknowledgeTimeout)};
    case CommandStatus::Executing:
    case CommandStatus::Cancelling: // includes a cancel the camera never answered
        return {true, acknowledged, quint32(timeout)};
    default:
        return {false, 0, 0};
    }
}

} // namespace

bool Command::hasExpired() const
{
    const Wait wait = currentWait(m_status, m_sentTime, m_acknowledgedTime, m_timeout);
    return wait.waiting && ticksSince(wait.since) >= wait.limit;
}

quint32 Command::remainingWait() const
{
    const Wait wait = currentWait(m_status, m_sentTime, m_acknowledgedTime, m_timeout);
    const quint32 elapsed = ticksSince(wait.since);
    // Compared before subtracting, because the values are unsigned: 300 - 350 would wrap to a huge
    // wait. The result reaches 0 at the tick where hasExpired() turns true.
    return wait.waiting && elapsed < wait.limit ? wait.limit - elapsed : 0;
}

bool Command::isExpired()
{
    if (!hasExpired())
        return false;
    qCWarningLimited(category(), "Command expired! (%s, socket: %d %0.1f s)", qPrintable(typeName()),
              int(m_socket), ticksSince(m_sentTime) / 1000.0);
    return true;
}

bool Command::isWaiting() const
{
    return m_status == CommandStatus::Sent || m_status == CommandStatus::Executing;
}

QString Command::typeName() const
{
    const char *mangled = typeid(*this).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    return name;
}

QString Command::toString() const
{
    return typeName() + QLatin1String(": ") + toHexString(m_packet);
}

bool Command::send(PTZCameraConnection *connection)
{
    if (!connection || !connection->isOpen())
        return false;
    if (m_status != CommandStatus::Idle)
        qCWarningLimited(category(), "Strange status when sending command: %d", int(m_status));
    if (!connection->writePacket(m_packet))
        return false;
    // Cleared only after a successful write, so a failed one leaves the request pending; a setter
    // called while this send awaits its answer marks it dirty again.
    m_dirty = false;
    m_sentTime = tickCount();
    m_status = CommandStatus::Sent;
    return true;
}

bool Command::handleReply(const Reply &reply)
{
    if (!matchesAddress(reply))
        return false;
    const bool isAck = reply.type == ReplyType::Ack;
    const bool isError = reply.type == ReplyType::Error;
    switch (m_status) {
    case CommandStatus::Sent:
        if (isAck && reply.socket != 0) {
            m_status = CommandStatus::Executing;
            m_socket = reply.socket;
            m_acknowledgedTime = tickCount();
            return true;
        }
        // Any error before the acknowledge refuses the command (length,
        // syntax, buffer full, not executable).
        if (isError) {
            m_status = CommandStatus::Failed;
            m_socket = 0;
            return true;
        }
        return false;
    case CommandStatus::Executing:
        if (reply.type == ReplyType::Completion && reply.socket != 0 && reply.socket == m_socket) {
            m_status = CommandStatus::Completed;
            m_socket = 0;
            // Status and socket are settled first, because directly connected slots run inside the
            // emit and may already reuse this command.
            emit completed(this);
            return true;
        }
        if (isError && (reply.socket == 0 || reply.socket == m_socket)) {
            m_status = CommandStatus::Failed;
            m_socket = 0;
            return true;
        }
        return false;
    case CommandStatus::CancelRequested:
        if (isAck && reply.socket != 0) {
            m_status = CommandStatus::Cancelling;
            m_socket = reply.socket;
            m_acknowledgedTime = tickCount();
            return true;
        }
        if (isError) {
            m_status = CommandStatus::Failed;
            m_socket = 0;
            return true;
        }
        return false;
    case CommandStatus::Cancelling:
        // 4: cancelled; 5: the camera had completed it before the cancel came.
        if (isError && reply.socket != 0 && reply.socket == m_socket
            && (reply.error == 4 || reply.error == 5)) {
            m_status = CommandStatus::Failed;
            m_socket = 0;
            return true;
        }
        // A completion does not end a cancel: the status stays Cancelling until error 4 or 5
        // arrives for this socket or the caller acts on the timeout.
        return false;
    default:
        return false;
    }
}

void Command::writeByte(int index, quint8 value)
{
    // Writing detaches a shared QByteArray, so a copy of the packet held elsewhere keeps the old
    // bytes.
    m_packet[index] = static_cast<char>(value);
    m_dirty = true;
}

void Command::writeByteIfChanged(int index, quint8 value)
{
    if (byteAt(index) != value)
        writeByte(index, value);
}

void Command::writeTarget(int index, double value)
{
    // Fills four bytes from index on through a bare pointer, without a bounds check, so they must
    // lie inside the packet before its closing FF.
    writeNibbles(targetValue(value), m_packet.data() + index);
    m_dirty = true;
}

} // namespace visca
