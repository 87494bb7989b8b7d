#pragma once

#include <QtGlobal>

#include <functional>

class SharedTimerQueue;

// A timer for objects that exist by the thousand: a studio runs one
// controller per camera, and each controller needs a few timers.
//
// Every Qt timer is an entry in its thread's timer list, and starting,
// stopping or firing one costs time in proportion to the number of timers in
// that list (a linear search on stop, an insertion into a sorted array on
// start). With a thousand cameras that was most of the work of the thread.
// The SharedTimers of a thread are kept in one heap instead, served by a
// single waker armed for the earliest deadline: starting, stopping and
// firing one costs O(log n) and no allocation. On Linux the waker is a
// timerfd watched by the event loop, re-armed by one system call; a Qt timer
// would allocate its entry in the timer list at every start, which a
// controller that starts timers for each request of a joystick would pay
// per request. Elsewhere it is a Qt timer of type Qt::PreciseTimer.
//
// Behaves like a QTimer of type Qt::PreciseTimer: never fires early, a single
// shot is inactive again when its callback runs, a periodic timer keeps its
// phase, start() restarts an active timer, and the callback runs from the
// event loop of the thread that started it. Timers due at the same time fire
// in the order they were started. Not for objects that change threads.
class SharedTimer
{
public:
    SharedTimer() = default;
    ~SharedTimer();
    SharedTimer(const SharedTimer &) = delete;
    SharedTimer &operator=(const SharedTimer &) = delete;

    // Runs on every time-out; may start, stop or delete any timer, this one included.
    void callOnTimeout(std::function<void()> function) { callback = std::move(function); }

    // Milliseconds; a change restarts an active timer, as QTimer does.
    void setInterval(int milliseconds);
    int interval() const { return intervalMs; }
    void setSingleShot(bool single) { singleShot = single; }
    bool isSingleShot() const { return singleShot; }

    void start();
    void start(int milliseconds);
    void stop();
    bool isActive() const { return queue != nullptr; }

private:
    friend class SharedTimerQueue;

    std::function<void()> callback;
    SharedTimerQueue *queue = nullptr; // while active
    qint64 dueNs = 0;
    quint64 order = 0; // start order: breaks ties between equal deadlines
    int intervalMs = 0;
    int heapIndex = -1;
    bool singleShot = false;
};

// Test seam for a harness whose event dispatcher runs Qt's timers on the
// tick count (common/tickcount.h) and moves TickCountForTesting itself:
// while set, the SharedTimers of the calling thread measure their intervals
// on tickCount() and wake through a Qt timer, which such a dispatcher fires.
// Switches only while none of the thread's timers is active (false if one is).
namespace SharedTimerForTesting {
bool followTickCount(bool follow);
} // namespace SharedTimerForTesting
