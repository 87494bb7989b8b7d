#pragma once

#include <QtGlobal>

// Milliseconds from a monotonic clock as an unsigned 32-bit count. It wraps
// after 2^32 ms (about 49.7 days), so intervals are always computed by
// unsigned subtraction, never by comparing two readings directly.
quint32 tickCount();

// Milliseconds since `since`, correct across the counter's wrap.
inline quint32 ticksSince(quint32 since) { return tickCount() - since; }

// Test seam: while a manual value is set, tickCount() returns it instead of
// reading the clock, so that second-long time-outs are tested without waiting.
namespace TickCountForTesting {
void set(quint32 value);
void advance(quint32 milliseconds);
void release();
} // namespace TickCountForTesting
