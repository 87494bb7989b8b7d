#pragma once

#include "common/tickcount.h"

// Holds the millisecond tick count still for the life of a test, starting at
// `start`; advance() moves it. A start near 2^32 tests the counter's wrap.
class ManualClock
{
public:
    explicit ManualClock(quint32 start = 1000) { TickCountForTesting::set(start); }
    ~ManualClock() { TickCountForTesting::release(); }
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    void advance(quint32 milliseconds) { TickCountForTesting::advance(milliseconds); }
    quint32 now() const { return tickCount(); }
};
