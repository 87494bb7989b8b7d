#pragma once

#include "simfaults.h"
#include "simlink.h"

#include <QByteArrayList>
#include <QObject>
#include <QPointer>

class SimCamera;

// Base of the protocol front ends of the virtual camera: it listens on one or
// more links, hands what arrives to the protocol, and sends the protocol's
// answers back through the fault plan (drop, delay, duplicate, garbage).
class SimFrontEnd : public QObject
{
    Q_OBJECT

public:
    explicit SimFrontEnd(SimCamera *camera, QObject *parent = nullptr);

    SimCamera *camera() const { return m_camera; }
    void addLink(SimLink *link);

    SimFaultInjector &faults() { return m_faults; }
    SimFaults &faultPlan() { return m_faults.plan(); }

    // Switching off forgets half-read input and whatever was under way.
    void setOffline(bool offline);
    bool isOffline() const { return m_faults.plan().offline; }

    // Requests heard (after framing), most recent last; kept for tests and
    // the log, at most the last 256.
    const QByteArrayList &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

    // Logs every request and answer on stdout, prefixed with `name`.
    void setTrace(const QString &name) { m_traceName = name; }

signals:
    void requestHeard(const QByteArray &packet);
    void answerSent(const QByteArray &bytes);

protected:
    virtual void handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from) = 0;
    // Called when the camera is switched off (drop buffers and jobs) and
    // when it is switched on again.
    virtual void resetState() {}
    virtual void cameBack() {}

    // Records a framed request; false when the fault plan drops it.
    bool hear(const QByteArray &packet);
    // Sends an answer through the fault plan.
    void answer(SimLink *link, const SimPeer &to, const QByteArray &bytes);
    // Sends bytes that are not answers to a request (FreeD positions): only
    // offline stops them.
    void emitUnsolicited(SimLink *link, const SimPeer &to, const QByteArray &bytes);
    void trace(const char *direction, const QByteArray &bytes) const;
    // How the trace shows a packet: hex by default, text for text protocols.
    virtual QByteArray printable(const QByteArray &bytes) const { return bytes.toHex(' ').toUpper(); }

private:
    void deliver(QPointer<SimLink> link, const SimPeer &to, const QByteArray &bytes);

    SimCamera *m_camera;
    SimFaultInjector m_faults;
    QByteArrayList m_requests;
    QString m_traceName;
};
