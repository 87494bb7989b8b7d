#pragma once

#include <QEvent>

#include <cstddef>

class QObject;

// A call that runs from the event loop of its receiver's thread, in the order
// of posted events, and is dropped with the receiver.
//
// QMetaObject::invokeMethod(..., Qt::QueuedConnection) allocates a call object
// and an event every time; a controller that defers its send step for every
// request of a joystick would pay both per request. The event carrying a
// PostedCall comes from a small pool instead (the events Qt deletes once
// delivered go back to it), so posting costs no heap allocation in steady
// state.
//
// The receiver runs it from its event() override: PostedCall::deliver().
class PostedCall final : public QEvent
{
public:
    using Function = void (*)(QObject *receiver);

    static void post(QObject *receiver, Function function);
    // Runs the call when `event` is one; true when it was.
    static bool deliver(QObject *receiver, QEvent *event);

    static void *operator new(std::size_t size);
    static void operator delete(void *block) noexcept;

private:
    explicit PostedCall(Function function);
    static QEvent::Type callType();

    const Function function;
};
