#pragma once

#include <QEvent>

#include <cstddef>

class QObject;

// A call that runs from the event loop of the thread that posted it, in the
// order posted, and is dropped with its receiver.
//
// QMetaObject::invokeMethod(..., Qt::QueuedConnection) allocates a call object
// and an event every time, and every posted event wakes the event loop with a
// system call of its own; a thousand controllers deferring their send step for
// every request of a joystick would pay all three per request. The calls of a
// thread wait in one queue instead, which runs at the start of the event
// loop's next pass: Qt's dispatchers announce every pass (awake(), or
// aboutToBlock() when it may wait), so no event and no wake-up are needed.
// Until a pass has been seen to run them, one posted event drains the queue
// as well (a burst of calls costs one event and one wake-up, and the event
// comes from a small pool that the events Qt deletes go back to), so that a
// dispatcher that announces nothing still runs them. Posting costs no heap
// allocation in steady state.
//
// Work that holds the event loop for long (a read of hundreds of datagrams)
// runs the calls that are due in between (runPending()), so that a send step
// deferred before it does not wait for all of it.
class PostedCall final : public QEvent
{
public:
    using Function = void (*)(QObject *receiver);

    // Queues `function(receiver)`; `receiver` lives in the calling thread.
    static void post(QObject *receiver, Function function);
    // Runs, now, the calls this thread posted so far, unless they are being
    // run already further up the stack; calls they post wait for the event
    // loop (or the next runPending()). Only for a caller that runs straight
    // from the event loop, with no caller of its own inside a receiver.
    static void runPending();
    // What a pass of the event loop delivers, without its timers and
    // sockets: the posted events, and then the calls waiting. For harnesses
    // that drive the loop by hand (QCoreApplication::sendPostedEvents() alone
    // runs no call once the passes run them).
    static void sendPostedEventsAndCalls();

    static void *operator new(std::size_t size);
    static void operator delete(void *block) noexcept;

private:
    PostedCall();
    static QEvent::Type callType();
    friend class PostedCallQueue;
};
