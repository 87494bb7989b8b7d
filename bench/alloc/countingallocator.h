#pragma once

#include <cstddef>

// A counting allocator for the whole process: malloc, calloc, realloc and the
// aligned forms are replaced (operator new and Qt's containers end up here),
// and while a window is open every allocation of the main thread is counted
// with the return addresses of its callers, without allocating itself.
namespace counting {

constexpr int MaxFrames = 24;

struct Allocation
{
    void *frames[MaxFrames];
    int depth;
};

// Opens a window: allocations from now on are recorded (up to a fixed number).
void open();
// Closes it; returns the number of allocations made while it was open.
std::size_t close();
// The allocations recorded in the last window (valid until the next open()).
const Allocation *recorded(std::size_t *count);

} // namespace counting
