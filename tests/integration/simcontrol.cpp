/*
 * Runs one simulated camera head and puts protocol front ends in front of it for the chosen
 * protocol, over HTTP, UDP and, in some cases, a pseudo-terminal. The front ends share the one
 * head, so a command heard on one link shows in the state read through another. The constructor
 * decides which front ends exist; frontEnds() gathers them, and the fault knobs, request counters,
 * trace and reset() work through that list. Links, front ends and flood senders are created with
 * this object as parent, while the head is held by a scoped pointer, which makes the order of
 * destruction matter.
 */
#include "simcontrol.h"

#include "freedsim.h"
#include "panasonicsim.h"
#include "pelcosim.h"
#include "simcamera.h"
#include "simflood.h"
#include "simlink.h"
#include "viscasim.h"

namespace {
SimCameraConfig fastHead()
{
    SimCameraConfig config;
    config.maxDegreesPerSecond = 400;
    config.zoomFullRangeSeconds = 1;
    return config;
}
} // namespace

SimControl::SimControl(Protocol protocol, const QString &host, quint16 port, QObject *parent)
    : QObject(parent), m_camera(new SimCamera(fastHead())), m_host(host)
{
    const QHostAddress address(host);
    if (protocol == Protocol::Panasonic) {
        m_panasonic = new PanasonicSim(m_camera.data(), this);
        m_listening = m_panasonic->listen(address, port);
        m_port = m_panasonic->port();
        traceIfAsked();
        return;
    }
    m_udp = new SimUdpLink(this);
    m_listening = m_udp->bind(address, port);
    m_port = m_udp->port();
    // FreeD gets a VISCA front end too: positions go out through FreeDSim and commands come in as
    // VISCA, both on this one socket.
    if (protocol == Protocol::Visca || protocol == Protocol::FreeD) {
        m_visca = new ViscaSim(m_camera.data(), this);
        m_visca->addLink(m_udp);
    }
    if (protocol == Protocol::FreeD) {
        m_freed = new FreeDSim(m_camera.data(), this);
        m_freed->setSourceLink(m_udp);
        m_freed->start();
        traceIfAsked();
        return;
    }
    m_pty = new SimPtyLink(this);
    // open() stands first so that the terminal is opened even when the UDP bind failed.
    // isListening() is true only if both worked.
    m_listening = m_pty->open() && m_listening;
    if (protocol == Protocol::Visca) {
        m_viscaSerial = new ViscaSim(m_camera.data(), this);
        m_viscaSerial->addLink(m_pty);
    } else {
        // One front end per link, each with its own fault plan and request list, both steering the
        // same head.
        m_pelco = new PelcoSim(m_camera.data(), this);
        m_pelco->addLink(m_udp);
        m_pelcoSerial = new PelcoSim(m_camera.data(), this);
        m_pelcoSerial->addLink(m_pty);
    }
    traceIfAsked();
}

// Has to run after the front ends are made, since frontEnds() skips the missing ones; hence the
// call at each exit of the constructor. Any non-empty value switches the trace on, even 0.
void SimControl::traceIfAsked()
{
    // PTZ_SIM_TRACE=1 prints the virtual camera's traffic, for a failing test.
    if (qEnvironmentVariableIsEmpty("PTZ_SIM_TRACE"))
        return;
    for (SimFrontEnd *f : frontEnds())
        f->setTrace(QStringLiteral("sim"));
}

// Left to the QObject parent, the front ends would die only after m_camera, a member, is gone.
// Deleting them here also takes them off the child list, so they are not deleted twice.
SimControl::~SimControl()
{
    // front ends first: they listen to the head
    qDeleteAll(frontEnds());
}

QString SimControl::ptyPath() const
{
    return m_pty ? m_pty->slavePath() : QString();
}

// The order counts: lastRequest() lets a later entry win over an earlier one. The casts give the
// braced list a single element type.
QList<SimFrontEnd *> SimControl::frontEnds() const
{
    QList<SimFrontEnd *> list;
    for (SimFrontEnd *f : {static_cast<SimFrontEnd *>(m_visca), static_cast<SimFrontEnd *>(m_viscaSerial),
                           static_cast<SimFrontEnd *>(m_pelco), static_cast<SimFrontEnd *>(m_pelcoSerial),
                           static_cast<SimFrontEnd *>(m_panasonic), static_cast<SimFrontEnd *>(m_freed)}) {
        if (f)
            list.append(f);
    }
    return list;
}

double SimControl::pan() const { return m_camera->position(SimCamera::Pan); }
double SimControl::tilt() const { return m_camera->position(SimCamera::Tilt); }
double SimControl::zoom() const { return m_camera->position(SimCamera::Zoom); }
double SimControl::panVelocity() const { return m_camera->velocity(SimCamera::Pan); }
double SimControl::tiltVelocity() const { return m_camera->velocity(SimCamera::Tilt); }
double SimControl::zoomVelocity() const { return m_camera->velocity(SimCamera::Zoom); }
bool SimControl::moving() const { return m_camera->isMoving(); }

void SimControl::place(double pan, double tilt, double zoom)
{
    m_camera->setPosition(SimCamera::Pan, pan);
    m_camera->setPosition(SimCamera::Tilt, tilt);
    m_camera->setPosition(SimCamera::Zoom, zoom);
}

// Each front end gets the full count, not a share: on a VISCA camera, dropRequests(1) can lose one
// request on UDP and another on the serial line. A new call replaces what is left of the old
// count.
void SimControl::dropRequests(int count) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().dropRequests = count; }
void SimControl::dropAnswers(int count) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().dropAnswers = count; }
void SimControl::duplicateAnswers(int count) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().duplicateAnswers = count; }
void SimControl::garbageAnswers(int count) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().garbageAnswers = count; }
void SimControl::refuseAsBusy(int count) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().busyRequests = count; }
void SimControl::setDelay(int ms) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().delayMs = ms; }
void SimControl::setSilent(bool silent) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().silent = silent; }
void SimControl::setOffline(bool offline) { for (SimFrontEnd *f : frontEnds()) f->setOffline(offline); }
void SimControl::setAnswerDropRate(double rate) { for (SimFrontEnd *f : frontEnds()) f->faultPlan().answerDropRate = rate; }

// Does nothing for Panasonic, which has no UDP link. The sender is made on first use, even for
// rate 0, and kept for later rates.
void SimControl::floodUdp(int perSecond)
{
    if (!m_udp)
        return;
    if (!m_udpFlood)
        m_udpFlood = new SimFlood(m_udp, 7, this);
    m_udpFlood->setRate(perSecond);
}

void SimControl::floodSerial(int perSecond)
{
    if (!m_pty)
        return;
    if (!m_serialFlood)
        m_serialFlood = new SimFlood(m_pty, 11, this);
    m_serialFlood->setRate(perSecond);
}

int SimControl::heard() const
{
    int n = 0;
    for (SimFrontEnd *f : frontEnds())
        n += f->requests().size();
    return n;
}

// Compares only the end of each request, so the same hex fits a command with or without a header
// before it. Spaces between the hex pairs are skipped by fromHex().
bool SimControl::heardRequest(const QString &hex) const
{
    const QByteArray wanted = QByteArray::fromHex(hex.toLatin1());
    // Behind the VISCA-over-IP header, a request is heard with its header.
    for (SimFrontEnd *f : frontEnds()) {
        for (const QByteArray &request : f->requests()) {
            if (request.endsWith(wanted))
                return true;
        }
    }
    return false;
}

// Reaches the network front end only; the serial one keeps its features. "a,,b" gives two entries,
// and an empty string clears the list.
void SimControl::setViscaLacks(const QString &features)
{
    if (m_visca)
        m_visca->setLacks(features.split(QLatin1Char(','), Qt::SkipEmptyParts));
}

// Lower-case hex without separators, empty if nothing was heard. With requests on both links it is
// the serial one's last, whichever came later in time.
QString SimControl::lastRequest() const
{
    QByteArray last;
    for (SimFrontEnd *f : frontEnds()) {
        if (!f->requests().isEmpty())
            last = f->requests().last();
    }
    return QString::fromLatin1(last.toHex());
}

int SimControl::busySockets() const
{
    return (m_visca ? m_visca->busySockets() : 0) + (m_viscaSerial ? m_viscaSerial->busySockets() : 0);
}

void SimControl::reset()
{
    floodUdp(0);
    floodSerial(0);
    for (SimFrontEnd *f : frontEnds()) {
        f->setOffline(false);
        // A default plan clears counts, delay, silence and drop rate in one go. Offline is set on
        // the front end itself, so it needs its own call above.
        f->faults().setPlan(SimFaults());
        f->clearRequests();
    }
    if (m_visca)
        m_visca->setLacks({});
    // Stopped before it is placed at 0, so that no earlier move is still under way.
    m_camera->stopAll();
    for (int slot = 0; slot < 256; ++slot)
        m_camera->clearPreset(slot);
    place(0, 0, 0);
}
