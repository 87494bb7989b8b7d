/*
 * Re-arms a short single-shot timer until the tick count itself shows the time-out has passed, so
 * a wake-up alone never decides expiry.
 */
#include "connection/tickcounttimer.h"

#include "common/tickcount.h"

#include <algorithm>

TickCountTimer::TickCountTimer(QObject *parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.callOnTimeout([this] { check(); });
}

void TickCountTimer::start(quint32 startTick, quint32 timeoutMs)
{
    since = startTick;
    timeout = timeoutMs;
    schedule();
}

void TickCountTimer::stop()
{
    timer.stop();
}

void TickCountTimer::schedule()
{
    const quint32 elapsed = ticksSince(since);
    // One millisecond past the time-out is the first tick that counts as late.
    const quint32 remaining = elapsed > timeout ? 0 : timeout - elapsed + 1;
    // With a time-out of 250 ms and punctual wake-ups, the steps are 100, 100 and 51 ms.
    timer.start(int(std::min<quint32>(remaining, maxStep)));
}

void TickCountTimer::check()
{
    if (ticksSince(since) > timeout)
        emit expired();
    else
        schedule();
}
