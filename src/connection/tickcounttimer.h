#pragma once

#include "common/sharedtimer.h"

#include <QObject>

// A one-shot deadline measured on the millisecond tick count (common/tickcount.h).
//
// expired() is emitted once, when the tick count has moved more than the
// time-out past the start (exactly the time-out is not yet expired), with the
// difference taken modulo 2^32 so that the counter's wrap is harmless. The tick
// count is the clock of record, the one that command objects compare their send
// times against, so the timer only wakes up to read it: it looks again in steps
// of at most `maxStep` ms instead of trusting one long timer, and so follows the
// tick count wherever it goes, the test seam included. The steps are
// SharedTimers: precise (a coarse timer fires early), and a start per
// request costs no allocation.
class TickCountTimer : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxStep = 100;

    explicit TickCountTimer(QObject *parent = nullptr);

    // Starts or restarts the deadline: expired() once the tick count is more
    // than `timeoutMs` past `since`.
    void start(quint32 since, quint32 timeoutMs);
    void stop();
    bool isActive() const { return timer.isActive(); }

signals:
    void expired();

private:
    void schedule();
    void check();

    SharedTimer timer;
    quint32 since = 0;
    quint32 timeout = 0;
};
