/*
 * Connects links to a protocol handler and sends its answers back through the fault injector.
 * Bytes received go to handleBytes() unless the camera is offline; the protocol passes framed
 * requests to hear() and its replies to answer(). Each reply then leaves through deliver(), at
 * once or after the planned delay.
 */
#include "simfrontend.h"

#include "simcamera.h"

#include <QTimer>

#include <cstdio>

namespace {
constexpr int KeptRequests = 256;
}

SimFrontEnd::SimFrontEnd(SimCamera *camera, QObject *parent) : QObject(parent), m_camera(camera) {}

void SimFrontEnd::addLink(SimLink *link)
{
    connect(link, &SimLink::received, this, [this, link](const QByteArray &bytes, const SimPeer &from) {
        if (m_faults.plan().offline)
            return;
        handleBytes(bytes, link, from);
    });
}

void SimFrontEnd::setOffline(bool offline)
{
    if (m_faults.plan().offline == offline)
        return;
    // The flag changes before the hooks run, so cameBack() can already send.
    m_faults.plan().offline = offline;
    if (offline)
        resetState();
    else
        cameBack();
}

bool SimFrontEnd::hear(const QByteArray &packet)
{
    if (!m_faults.hearRequest()) {
        trace("dropped", packet);
        return false;
    }
    // The oldest request makes room, so the list stays at 256 entries.
    if (m_requests.size() >= KeptRequests)
        m_requests.removeFirst();
    m_requests.append(packet);
    trace("<-", packet);
    emit requestHeard(packet);
    return true;
}

void SimFrontEnd::answer(SimLink *link, const SimPeer &to, const QByteArray &bytes)
{
    QByteArray out = bytes;
    int copies = 1;
    // The fate is drawn once, when the answer is made; a delay does not postpone the draw, and
    // both copies of a duplicate carry the same bytes.
    switch (m_faults.fateOfAnswer()) {
    case SimFaultInjector::Fate::Drop:
        trace("lost", bytes);
        return;
    case SimFaultInjector::Fate::Garbage:
        out = m_faults.garbage();
        break;
    case SimFaultInjector::Fate::Duplicate:
        copies = 2;
        break;
    case SimFaultInjector::Fate::Deliver:
        break;
    }
    // The link may be destroyed before a delayed answer is due; the guarded pointer is then null
    // and deliver() drops the answer.
    const QPointer<SimLink> guarded(link);
    for (int i = 0; i < copies; ++i) {
        const int delay = m_faults.plan().delayMs;
        if (delay > 0)
            QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, guarded, to, out] { deliver(guarded, to, out); });
        else
            deliver(guarded, to, out);
    }
}

void SimFrontEnd::emitUnsolicited(SimLink *link, const SimPeer &to, const QByteArray &bytes)
{
    if (m_faults.plan().offline || !link)
        return;
    link->send(bytes, to);
}

void SimFrontEnd::deliver(QPointer<SimLink> link, const SimPeer &to, const QByteArray &bytes)
{
    // An answer delayed past a switch-off never leaves.
    if (!link || m_faults.plan().offline)
        return;
    trace("->", bytes);
    link->send(bytes, to);
    emit answerSent(bytes);
}

void SimFrontEnd::trace(const char *direction, const QByteArray &bytes) const
{
    if (m_traceName.isEmpty())
        return;
    std::printf("%s %s %s\n", qPrintable(m_traceName), direction, printable(bytes).constData());
    std::fflush(stdout);
}
