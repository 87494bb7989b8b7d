#pragma once

#include "simlink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>

class QTimer;

// A hostile sprayer on the camera's own link, between the camera's real
// answers: on a UDP link, datagrams from the camera's own address and port to
// whoever last sent the camera something; on a serial line, random bytes.
//
// Datagrams, drawn at random: empty ones; random bytes, short (1 to 64) or
// long (up to the largest UDP payload, 65507 bytes); and VISCA look-alikes,
// answers a controller must not take as its own: behind the VISCA-over-IP
// header with a random sequence number (any socket), or plain with a socket
// the camera does not have (3 to 15), now and then for another camera address.
// On a line: chunks of 1 to 256 random bytes with plain look-alikes among them.
//
// The rate is items (datagrams or chunks) per second, kept on average by a
// 5 ms timer that sends what is due; a stalled event loop is not paid back
// in a burst of more than a tenth of a second.
class SimFlood : public QObject
{
    Q_OBJECT

public:
    explicit SimFlood(SimLink *link, quint32 seed = 1, QObject *parent = nullptr);
    ~SimFlood() override;

    // 0 stops. Until a datagram has come in, a UDP flood has no one to send to
    // (setTarget names one).
    void setRate(int perSecond);
    int rate() const { return m_rate; }
    void setTarget(const SimPeer &peer) { m_target = peer; }

    struct Counters
    {
        qint64 sent = 0;       // items the link took
        qint64 bytes = 0;
        qint64 lookalikes = 0; // of those, VISCA look-alikes
        qint64 empty = 0;      // of those, empty datagrams
        qint64 refused = 0;    // items the link could not send (no target, line full)
    };
    const Counters &counters() const { return m_counters; }
    void resetCounters() { m_counters = Counters(); }

    // The next item, as the flood would send it (tests, corpora).
    QByteArray nextItem(bool *lookalike = nullptr);

private:
    void onTick();
    QByteArray randomBytes(int size);
    QByteArray lookalike(bool header);

    QPointer<SimLink> m_link;
    QRandomGenerator m_random;
    QTimer *m_timer;
    QElapsedTimer m_clock;
    SimPeer m_target;
    Counters m_counters;
    int m_rate = 0;
    qint64 m_due = 0; // items due since the rate was set
};
