/*
 * Turns a simulated camera's pose into 29-byte D1 messages and sends one to every known target on
 * each timer tick. start() runs the timer, whose ticks take the camera's current state, pack it
 * and send it over the source link. Targets come from addTarget() or are learnt from incoming
 * datagrams. Nothing is sent until setSourceLink() has been called.
 */
#include "freedsim.h"

#include "simcamera.h"

#include <cmath>

namespace {

// A 24-bit field, big-endian: angles are signed, zoom and focus unsigned
// encoder values (0 to 16777215).
void put24(QByteArray &message, int at, qint64 value, bool isSigned)
{
    // Out-of-range values are clamped, not wrapped: an unsigned 20000000 becomes 16777215.
    const qint64 min = isSigned ? -(1 << 23) : 0, max = isSigned ? (1 << 23) - 1 : (1 << 24) - 1;
    const quint32 v = quint32(qBound(min, value, max)) & 0xFFFFFF;
    message[at] = char(v >> 16);
    message[at + 1] = char((v >> 8) & 0xFF);
    message[at + 2] = char(v & 0xFF);
}

// Maps any angle into the half-open range above -180 up to 180: 190 gives -170, and -180 gives
// 180.
double wrapDegrees(double degrees)
{
    double d = std::fmod(degrees, 360.0);
    if (d > 180)
        d -= 360;
    else if (d <= -180)
        d += 360;
    return d;
}

} // namespace

QByteArray freedSimD1(int cameraId, double panDegrees, double tiltDegrees, int zoom, int focus)
{
    QByteArray message(29, '\0');
    message[0] = char(0xD1);
    message[1] = char(cameraId & 0xFF);
    put24(message, 2, std::llround(wrapDegrees(panDegrees) * 32768), true);
    put24(message, 5, std::llround(wrapDegrees(tiltDegrees) * 32768), true);
    // roll, X, Y and height stay 0: a pan-tilt head does not travel
    put24(message, 20, zoom, false);
    put24(message, 23, focus, false);
    int sum = 0;
    for (int i = 0; i < 28; ++i)
        sum += quint8(message[i]);
    message[28] = char((0x40 - sum) & 0xFF);
    return message;
}

FreeDSim::FreeDSim(SimCamera *camera, QObject *parent) : SimFrontEnd(camera, parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    setRate(50);
    connect(&m_timer, &QTimer::timeout, this, &FreeDSim::sendPosition);
}

void FreeDSim::setSourceLink(SimLink *link)
{
    m_link = link;
    addLink(link);
}

void FreeDSim::addTarget(const SimPeer &target)
{
    if (!target.address.isNull() && !m_targets.contains(target))
        m_targets.append(target);
}

void FreeDSim::setRate(int hz)
{
    // Whole milliseconds only, so 60 Hz becomes a 16 ms interval.
    m_timer.setInterval(1000 / qBound(1, hz, 1000));
}

void FreeDSim::start()
{
    m_timer.start();
}

void FreeDSim::stop()
{
    m_timer.stop();
}

QByteArray FreeDSim::currentMessage() const
{
    const SimCamera &cam = *camera();
    return freedSimD1(m_cameraId, cam.panDegrees(), cam.tiltDegrees(),
                      int(std::lround(cam.position(SimCamera::Zoom))), int(std::lround(cam.focus)));
}

void FreeDSim::handleBytes(const QByteArray &, SimLink *, const SimPeer &from)
{
    // Whoever talks to the camera's port wants its positions.
    if (m_targets.size() < 16)
        addTarget(from);
}

void FreeDSim::sendPosition()
{
    if (!m_link || isOffline())
        return;
    QByteArray message = currentMessage();
    // m_sent counts rounds, not datagrams, so every target gets the same corrupted message.
    if (m_corruptEvery > 0 && (m_sent + 1) % m_corruptEvery == 0)
        message[2] = char(quint8(message[2]) ^ 0x10); // 32 degrees off
    for (const SimPeer &target : qAsConst(m_targets))
        emitUnsolicited(m_link, target, message);
    ++m_sent;
}
