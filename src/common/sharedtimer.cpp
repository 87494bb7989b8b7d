#include "common/sharedtimer.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

namespace {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr qint64 NsPerMs = 1000000;
constexpr qint64 Never = std::numeric_limits<qint64>::max();

} // namespace

// The heap of one thread's active timers, and the Qt timers that wake it.
//
// Qt does not fire a timer again while its own handler runs, so a callback
// that runs a nested event loop (a handler of a camera's signal that opens a
// modal dialog) would hold back every other SharedTimer of the thread. Each
// level of firing therefore has a Qt timer of its own, armed only when the
// event loop waits while callbacks of the level below are running: the
// callbacks of a round that start timers cost no Qt timer start of their own.
class SharedTimerQueue
{
public:
    static SharedTimerQueue &current()
    {
        thread_local SharedTimerQueue queue;
        return queue;
    }

    SharedTimerQueue()
    {
        // Emitted before the event loop of this thread waits for events,
        // which a nested loop (QEventLoop::exec, a modal dialog) does.
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
            loopWaits = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                         [this] { armNestedLevel(); });
    }

    ~SharedTimerQueue()
    {
        QObject::disconnect(loopWaits);
        for (SharedTimer *timer : heap) {
            timer->queue = nullptr;
            timer->heapIndex = -1;
        }
    }

    void schedule(SharedTimer *timer, qint64 due)
    {
        timer->dueNs = due;
        timer->order = nextOrder++;
        if (timer->heapIndex < 0) {
            timer->queue = this;
            timer->heapIndex = int(heap.size());
            heap.push_back(timer);
            siftUp(timer->heapIndex);
        } else {
            // A restart only moves the deadline later, or earlier.
            siftDown(timer->heapIndex);
            siftUp(timer->heapIndex);
        }
        // While a round fires, its end arms the wake-up for what is left.
        if (firing == 0 && heap.front() == timer && due < armed(0))
            arm(0, due);
    }

    void remove(SharedTimer *timer)
    {
        const int index = timer->heapIndex;
        timer->heapIndex = -1;
        timer->queue = nullptr;
        SharedTimer *const last = heap.back();
        heap.pop_back();
        if (last != timer) {
            heap[size_t(index)] = last;
            last->heapIndex = index;
            siftDown(index);
            siftUp(index);
        }
        // A deadline removed leaves the wake-up to find nothing due and
        // look again, unless nothing is left to wait for.
        if (heap.empty())
            disarm(level());
    }

private:
    struct Waker
    {
        QTimer timer;
        qint64 armedNs = Never;
    };

    static bool before(const SharedTimer *a, const SharedTimer *b)
    {
        return a->dueNs != b->dueNs ? a->dueNs < b->dueNs : a->order < b->order;
    }

    void siftUp(int index)
    {
        SharedTimer *const moving = heap[size_t(index)];
        while (index > 0) {
            const int parent = (index - 1) / 2;
            if (!before(moving, heap[size_t(parent)]))
                break;
            place(index, heap[size_t(parent)]);
            index = parent;
        }
        place(index, moving);
    }

    void siftDown(int index)
    {
        const int size = int(heap.size());
        SharedTimer *const moving = heap[size_t(index)];
        for (;;) {
            int child = 2 * index + 1;
            if (child >= size)
                break;
            if (child + 1 < size && before(heap[size_t(child + 1)], heap[size_t(child)]))
                ++child;
            if (!before(heap[size_t(child)], moving))
                break;
            place(index, heap[size_t(child)]);
            index = child;
        }
        place(index, moving);
    }

    void place(int index, SharedTimer *timer)
    {
        heap[size_t(index)] = timer;
        timer->heapIndex = index;
    }

    int level() const { return firing; }

    // The event loop waits inside a callback: a nested loop, which the Qt
    // timer of the round that is firing cannot wake.
    void armNestedLevel()
    {
        if (firing > 0 && !heap.empty() && heap.front()->dueNs < armed(firing))
            arm(firing, heap.front()->dueNs);
    }

    qint64 armed(int atLevel) const
    {
        return atLevel < int(wakers.size()) ? wakers[size_t(atLevel)]->armedNs : Never;
    }

    void arm(int atLevel, qint64 due)
    {
        while (int(wakers.size()) <= atLevel) {
            auto waker = std::make_unique<Waker>();
            waker->timer.setSingleShot(true);
            waker->timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&waker->timer, &QTimer::timeout, [this] { fire(); });
            wakers.push_back(std::move(waker));
        }
        Waker &waker = *wakers[size_t(atLevel)];
        const qint64 now = nowNs();
        // Rounded up: a precise Qt timer fires no earlier than asked.
        const qint64 waitMs = due <= now ? 0 : (due - now + NsPerMs - 1) / NsPerMs;
        const int wait = int(qMin<qint64>(waitMs, std::numeric_limits<int>::max()));
        waker.armedNs = now + qint64(wait) * NsPerMs;
        waker.timer.start(wait);
    }

    void disarm(int atLevel)
    {
        if (atLevel >= int(wakers.size()))
            return;
        Waker &waker = *wakers[size_t(atLevel)];
        waker.armedNs = Never;
        waker.timer.stop();
    }

    void fire()
    {
        const qint64 now = nowNs();
        // Timers started by the callbacks of this round wait for the next.
        const quint64 startedBefore = nextOrder;
        disarm(level());
        ++firing;
        while (!heap.empty()) {
            SharedTimer *const timer = heap.front();
            if (timer->dueNs > now || timer->order >= startedBefore)
                break;
            if (timer->singleShot) {
                remove(timer);
            } else {
                // Keeps its phase; one that fell behind starts again from now.
                const qint64 interval = qint64(timer->intervalMs) * NsPerMs;
                qint64 next = timer->dueNs + interval;
                if (next <= now)
                    next = now + interval;
                timer->dueNs = next;
                timer->order = nextOrder++;
                siftDown(0);
            }
            if (timer->callback)
                timer->callback(); // may delete the timer: not touched after this
        }
        --firing;
        // Wake-ups of the levels above served nested loops that are over.
        for (int above = level() + 1; above < int(wakers.size()); ++above)
            disarm(above);
        if (!heap.empty())
            arm(level(), heap.front()->dueNs);
        else
            disarm(level());
    }

    std::vector<SharedTimer *> heap;
    std::vector<std::unique_ptr<Waker>> wakers;
    QMetaObject::Connection loopWaits;
    quint64 nextOrder = 0;
    int firing = 0; // nesting depth of fire()
};

SharedTimer::~SharedTimer()
{
    stop();
}

void SharedTimer::setInterval(int milliseconds)
{
    intervalMs = qMax(0, milliseconds);
    if (isActive())
        start();
}

void SharedTimer::start()
{
    SharedTimerQueue &target = queue ? *queue : SharedTimerQueue::current();
    target.schedule(this, nowNs() + qint64(intervalMs) * NsPerMs);
}

void SharedTimer::start(int milliseconds)
{
    intervalMs = qMax(0, milliseconds);
    start();
}

void SharedTimer::stop()
{
    if (queue)
        queue->remove(this);
}
