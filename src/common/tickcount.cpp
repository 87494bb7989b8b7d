/*
 * Counts steady-clock milliseconds until a test freezes the count, which then moves only through
 * set() and advance().
 */
#include "common/tickcount.h"

#include <chrono>

namespace {
bool manual = false;
quint32 manualValue = 0;
} // namespace

quint32 tickCount()
{
    if (manual)
        return manualValue;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Keeps the low 32 bits: 4294967297 ms gives 1.
    return static_cast<quint32>(static_cast<quint64>(ms));
}

namespace TickCountForTesting {
void set(quint32 value)
{
    manual = true;
    manualValue = value;
}

void advance(quint32 milliseconds)
{
    // Starts from the real count, not from a manualValue left over after release().
    if (!manual)
        set(tickCount());
    manualValue += milliseconds;
}

void release() { manual = false; }
} // namespace TickCountForTesting
