/*
 * Sends random and VISCA-like items over the camera's link at a chosen average rate. setRate()
 * restarts the clock and the count of due items together; each tick compares the two, draws the
 * missing items with nextItem() and sends them to the current target. All random choices come from
 * one seeded generator, so the order of the draws determines the items.
 */
#include "simflood.h"

#include <QTimer>

namespace {
constexpr int TickMs = 5;
constexpr int MaxUdpPayload = 65507;
constexpr int MaxChunk = 256;
} // namespace

SimFlood::SimFlood(SimLink *link, quint32 seed, QObject *parent)
    : QObject(parent), m_link(link), m_random(seed), m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(TickMs);
    connect(m_timer, &QTimer::timeout, this, &SimFlood::onTick);
    // The flood answers whoever talks to the camera, as its real answers do.
    if (link && !link->isStream()) {
        connect(link, &SimLink::received, this, [this](const QByteArray &, const SimPeer &from) {
            if (!from.address.isNull())
                m_target = from;
        });
    }
}

SimFlood::~SimFlood() = default;

void SimFlood::setRate(int perSecond)
{
    m_rate = qMax(0, perSecond);
    // Has to be reset together with the clock, because onTick() measures what is due from the
    // clock's start.
    m_due = 0;
    if (m_rate == 0) {
        m_timer->stop();
        return;
    }
    m_clock.start();
    m_timer->start();
}

void SimFlood::onTick()
{
    if (!m_link)
        return;
    // Counting from the start keeps fractions: at 50 per second a 5 ms tick owes 0.25, rounded
    // down to 0, and the first item falls due at 20 ms.
    const qint64 owed = m_clock.elapsed() * m_rate / 1000 - m_due;
    // After a stall, at most a tenth of a second's worth at once.
    const qint64 now = qMin<qint64>(owed, qMax(1, m_rate / 10));
    // At 1000 per second a stall of 2 s owes 2000 items: 100 are sent now, yet all 2000 are
    // booked.
    m_due += owed; // what was not sent after a stall is forgiven
    for (qint64 i = 0; i < now; ++i) {
        bool isLookalike = false;
        const QByteArray item = nextItem(&isLookalike);
        if (!m_link->send(item, m_target)) {
            // A refused item is not retried; it already counts as due.
            ++m_counters.refused;
            continue;
        }
        ++m_counters.sent;
        m_counters.bytes += item.size();
        if (isLookalike)
            ++m_counters.lookalikes;
        if (item.isEmpty())
            ++m_counters.empty;
    }
}

QByteArray SimFlood::randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Whole 32-bit words are filled in one call and the rest byte by byte: a size of 10 takes two
    // words and two single bytes.
    const int words = size / 4;
    if (words > 0)
        m_random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), qsizetype(words));
    for (int i = words * 4; i < size; ++i)
        bytes[i] = char(m_random.bounded(256u));
    return bytes;
}

QByteArray SimFlood::lookalike(bool header)
{
    // A camera's answer: acknowledge, completion, error, or an inquiry's
    // answer with a few data nibbles.
    const int address = m_random.bounded(8) == 0 ? int(m_random.bounded(2u, 8u)) : 1;
    // Behind a header any socket will do, since the sequence number marks the answer as foreign; a
    // plain one needs a socket from 3 to 15.
    const int socket = header ? int(m_random.bounded(16u)) : int(m_random.bounded(3u, 16u));
    QByteArray payload;
    // Address 1 gives 0x90, address 7 gives 0xF0.
    payload.append(char(0x80 | (address << 4)));
    switch (m_random.bounded(4)) {
    case 0:
        payload.append(char(0x40 | socket));
        break;
    case 1:
        payload.append(char(0x50 | socket));
        break;
    case 2:
        payload.append(char(0x60 | socket));
        payload.append(char(m_random.bounded(1u, 0x42u)));
        break;
    default:
        payload.append(char(0x50 | socket));
        for (int i = int(m_random.bounded(1u, 13u)); i > 0; --i)
            payload.append(char(m_random.bounded(16u)));
        break;
    }
    payload.append(char(0xFF));
    if (!header)
        return payload;
    // VISCA-over-IP reply header: type 0111, length, a sequence number that
    // names no message the controller sent.
    QByteArray datagram;
    datagram.append(char(0x01)).append(char(0x11));
    // The payload has at most 15 bytes (address, type, 12 nibbles, terminator), so the high length
    // byte is zero.
    datagram.append(char(0)).append(char(payload.size()));
    const quint32 sequence = m_random.generate() | 0x80000000u;
    for (int shift = 24; shift >= 0; shift -= 8)
        datagram.append(char(sequence >> shift));
    return datagram + payload;
}

QByteArray SimFlood::nextItem(bool *isLookalike)
{
    if (isLookalike)
        *isLookalike = false;
    // One draw sets the shares: on a stream 20% look-alikes, the rest random; otherwise 10% empty,
    // 30% look-alikes, 40% short and 20% long.
    const int pick = int(m_random.bounded(100u));
    if (m_link && m_link->isStream()) {
        if (pick < 20) {
            if (isLookalike)
                *isLookalike = true;
            return lookalike(false);
        }
        return randomBytes(int(m_random.bounded(1u, quint32(MaxChunk + 1))));
    }
    if (pick < 10)
        return QByteArray();
    if (pick < 40) {
        if (isLookalike)
            *isLookalike = true;
        return lookalike(m_random.bounded(2) == 0);
    }
    if (pick < 80)
        return randomBytes(int(m_random.bounded(1u, 65u)));
    return randomBytes(int(m_random.bounded(65u, quint32(MaxUdpPayload + 1))));
}
