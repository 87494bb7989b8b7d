#include "common/sharedtimer.h"

#include "common/tickcount.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <QEvent>
#include <QSocketNotifier>

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 NsPerMs = 1000000;
constexpr qint64 Never = std::numeric_limits<qint64>::max();

qint64 steadyNs()
{
#ifdef Q_OS_LINUX
    // The clock a timerfd is armed on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

// What wakes one level of a queue: armed for a time on the queue's clock,
// it calls back from the event loop once that time has come.
class Waker
{
public:
    virtual ~Waker() = default;
    // `now` is the queue's clock as the caller read it.
    virtual void arm(qint64 due, qint64 now) = 0;
    virtual void disarm() = 0;

    // The time it is armed for, Never when idle: a deadline later than this
    // needs no new arming.
    qint64 armedNs = Never;
};

// A Qt timer of type Qt::PreciseTimer. Every start of a Qt timer allocates
// its entry in the thread's timer list, so this serves where no timerfd is
// to be had, and where an event dispatcher of a test harness runs Qt's
// timers on its own clock.
class QtTimerWaker final : public Waker
{
public:
    explicit QtTimerWaker(std::function<void()> wake)
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, std::move(wake));
    }

    void arm(qint64 due, qint64 now) override
    {
        // Rounded up: a precise Qt timer fires no earlier than asked.
        const qint64 waitMs = due <= now ? 0 : (due - now + NsPerMs - 1) / NsPerMs;
        const int wait = int(qMin<qint64>(waitMs, std::numeric_limits<int>::max()));
        armedNs = now + qint64(wait) * NsPerMs;
        timer.start(wait);
    }

    void disarm() override
    {
        armedNs = Never;
        timer.stop();
    }

private:
    QTimer timer;
};

#ifdef Q_OS_LINUX
// A timerfd watched by a socket notifier that stays enabled: arming is one
// timerfd_settime() for an absolute time on CLOCK_MONOTONIC, with no
// allocation, and the kernel never wakes it early.
class TimerFdWaker final : public Waker
{
public:
    // Null when the kernel gives no timerfd.
    static std::unique_ptr<Waker> make(std::function<void()> wake)
    {
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return std::unique_ptr<Waker>(new TimerFdWaker(fd, std::move(wake)));
    }

    ~TimerFdWaker() override
    {
        notifier.reset();
        ::close(fd);
    }

    void arm(qint64 due, qint64) override
    {
        // A time already past wakes at once; zero would disarm.
        const qint64 at = qMax<qint64>(due, 1);
        itimerspec value{};
        value.it_value.tv_sec = time_t(at / 1000000000);
        value.it_value.tv_nsec = long(at % 1000000000);
        if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &value, nullptr) == 0)
            armedNs = due;
    }

    void disarm() override
    {
        armedNs = Never;
        const itimerspec zero{};
        timerfd_settime(fd, 0, &zero, nullptr);
    }

private:
    class Notifier final : public QSocketNotifier
    {
    public:
        Notifier(int fd, std::function<void()> wake)
            : QSocketNotifier(fd, QSocketNotifier::Read), wake(std::move(wake))
        {
        }

    protected:
        bool event(QEvent *event) override
        {
            if (event->type() != QEvent::SockAct)
                return QSocketNotifier::event(event);
            // Reading the count of expirations makes the descriptor quiet
            // again; none to read means it was re-armed since it expired.
            quint64 expirations = 0;
            if (::read(int(socket()), &expirations, sizeof expirations) == qint64(sizeof expirations))
                wake();
            return true;
        }

    private:
        const std::function<void()> wake;
    };

    TimerFdWaker(int fd, std::function<void()> wake)
        : fd(fd), notifier(std::make_unique<Notifier>(fd, std::move(wake)))
    {
    }

    const int fd;
    std::unique_ptr<Notifier> notifier;
};
#endif

} // namespace

// The heap of one thread's active timers, and the wakers that wake it.
//
// A waker is disarmed while its round fires (and Qt does not fire a timer
// again while its own handler runs), so a callback that runs a nested event
// loop (a handler of a camera's signal that opens a modal dialog) would hold
// back every other SharedTimer of the thread. Each
// level of firing therefore has a waker of its own, armed only when the
// event loop waits while callbacks of the level below are running: the
// callbacks of a round that start timers cost no arming of their own.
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

    // The queue's clock in nanoseconds: the steady clock, or the tick count
    // under SharedTimerForTesting.
    qint64 now()
    {
        if (!onTickCount)
            return steadyNs();
        // Followed across the counter's wrap, and back when a harness sets
        // it back (to the same start for each run, say): taken modulo 2^32,
        // a step back would be a step of 49 days forward, and a few thousand
        // runs would overflow the clock.
        const quint32 tick = tickCount();
        tickNs += qint64(qint32(tick - lastTick)) * NsPerMs;
        lastTick = tick;
        return tickNs;
    }

    void followTickCount(bool follow)
    {
        // The wakers of the other kind go; the clock starts where it is.
        for (auto &waker : wakers)
            waker->disarm();
        wakers.clear();
        onTickCount = follow;
        lastTick = tickCount();
        tickNs = 0;
    }

    bool isIdle() const { return heap.empty() && firing == 0; }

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

    std::unique_ptr<Waker> makeWaker()
    {
        auto wake = [this] { fire(); };
#ifdef Q_OS_LINUX
        // A harness that runs Qt's timers on the tick count fires Qt timers only.
        if (!onTickCount) {
            if (std::unique_ptr<Waker> waker = TimerFdWaker::make(wake))
                return waker;
        }
#endif
        return std::make_unique<QtTimerWaker>(wake);
    }

    void arm(int atLevel, qint64 due)
    {
        while (int(wakers.size()) <= atLevel)
            wakers.push_back(makeWaker());
        wakers[size_t(atLevel)]->arm(due, now());
    }

    void disarm(int atLevel)
    {
        if (atLevel < int(wakers.size()))
            wakers[size_t(atLevel)]->disarm();
    }

    void fire()
    {
        const qint64 now = this->now();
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
    bool onTickCount = false;
    quint32 lastTick = 0;
    qint64 tickNs = 0;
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
    target.schedule(this, target.now() + qint64(intervalMs) * NsPerMs);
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

namespace SharedTimerForTesting {
bool followTickCount(bool follow)
{
    SharedTimerQueue &queue = SharedTimerQueue::current();
    if (!queue.isIdle())
        return false;
    queue.followTickCount(follow);
    return true;
}
} // namespace SharedTimerForTesting
