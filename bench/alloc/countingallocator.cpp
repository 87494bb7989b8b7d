/*
 * Replaces the process's C allocation functions with ones that note the request and pass it on to
 * glibc. note() stores a backtrace, but only for the thread that called open() and only until
 * close(). The window's state is shared and has no lock, so windows must not overlap, and the
 * records have to be read before the next open() resets the count.
 */
#include "countingallocator.h"

#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace counting {
namespace {

constexpr std::size_t MaxRecords = 1 << 16;
Allocation records[MaxRecords];
std::size_t made = 0;
bool windowOpen = false;
pthread_t owner;
thread_local bool inside = false;

void note()
{
    // The inside flag stops the recursion should backtrace() allocate: that request comes back
    // here through malloc() and returns at once.
    if (!windowOpen || inside || !pthread_equal(pthread_self(), owner))
        return;
    inside = true;
    if (made < MaxRecords) {
        Allocation &record = records[made];
        record.depth = backtrace(record.frames, MaxFrames);
    }
    // Counted even when the table is full: after 70000 allocations close() returns 70000, while
    // recorded() offers the first 65536.
    ++made;
    inside = false;
}

// backtrace() loads the unwinder on its first call, which allocates.
struct Primer
{
    Primer()
    {
        void *frames[4];
        backtrace(frames, 4);
    }
} primer;

} // namespace

void open()
{
    made = 0;
    owner = pthread_self();
    windowOpen = true;
}

std::size_t close()
{
    windowOpen = false;
    return made;
}

const Allocation *recorded(std::size_t *count)
{
    *count = made < MaxRecords ? made : MaxRecords;
    return records;
}

} // namespace counting

extern "C" {

void *malloc(size_t size)
{
    counting::note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    counting::note();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    // A realloc that may move counts as an allocation.
    if (size)
        counting::note();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    counting::note();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counting::note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, size_t alignment, size_t size)
{
    counting::note();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12; // ENOMEM
}

void free(void *pointer)
{
    __libc_free(pointer);
}

} // extern "C"
