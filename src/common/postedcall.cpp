#include "common/postedcall.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <memory>
#include <new>
#include <vector>

namespace {

// More drain events alive at once than this are rare (one per thread, and one
// more while Qt has not yet deleted the one it delivers): their blocks go back
// to the heap instead of the pool.
constexpr int MaxKeptBlocks = 64;

struct FreeBlock
{
    FreeBlock *next;
};

// One pool for every thread: the pool is shared, so that a block freed in one
// thread serves a post in another.
struct Pool
{
    QMutex mutex;
    FreeBlock *head = nullptr;
    int kept = 0;
};

Pool &pool()
{
    // Never destroyed: events may still be deleted while the process exits.
    static Pool *const instance = new Pool;
    return *instance;
}

} // namespace

// The calls one thread posted, oldest first, and the object that receives the
// event draining them.
class PostedCallQueue final : public QObject
{
public:
    static PostedCallQueue &ofThisThread()
    {
        // Deleted when its thread ends.
        thread_local std::unique_ptr<PostedCallQueue> queue(new PostedCallQueue);
        return *queue;
    }

    void post(QObject *receiver, PostedCall::Function function)
    {
        entries.push_back(Entry{QPointer<QObject>(receiver), function});
        if (!passWatched)
            watchLoopPasses();
        postEvent();
    }

    void runPending()
    {
        if (depth == 0)
            run();
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != PostedCall::callType())
            return QObject::event(event);
        eventPosted = false;
        run();
        return true;
    }

private:
    // Every pass of Qt's event dispatchers starts with awake() or, when it may
    // wait for events, aboutToBlock(): the calls run there, before the loop
    // polls, as they would from the drain event of the pass, but without it.
    // A posted event costs a wake-up of the loop (a write and a read of its
    // event descriptor, and a poll that cannot wait): about as much again as
    // the datagram that a deferred send step writes. Until a pass has run
    // calls that way, the drain event is posted as well, so that a dispatcher
    // that announces no passes still runs them.
    void watchLoopPasses()
    {
        QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher)
            return;
        passWatched = true;
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &PostedCallQueue::loopPassStarts);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &PostedCallQueue::loopPassStarts);
        // A thread may get a new dispatcher (an application made again).
        connect(dispatcher, &QObject::destroyed, this, [this] {
            passWatched = false;
            passesRunCalls = false;
        });
    }

    void loopPassStarts()
    {
        if (next >= entries.size())
            return;
        passesRunCalls = true;
        run();
        // Calls posted by these would wait for whatever wakes the loop next:
        // the pass polls after this.
        if (next < entries.size())
            postDrainEvent();
    }

    void postEvent()
    {
        if (!passesRunCalls)
            postDrainEvent();
    }

    void postDrainEvent()
    {
        if (eventPosted)
            return;
        eventPosted = true;
        QCoreApplication::postEvent(this, new PostedCall);
    }

    struct Entry
    {
        QPointer<QObject> receiver; // null once it is deleted: the call is dropped
        PostedCall::Function function;
    };

    // The calls queued when it starts. A call may post calls (they wait for
    // the next run) and may run a nested event loop (a modal dialog in a
    // handler, a controller that finishes its last stop while the application
    // quits), which runs the queue on from where this run is, as it would
    // deliver posted events: an event is pending whenever calls wait behind
    // the one running. Every run takes the oldest call first.
    void run()
    {
        const std::size_t end = entries.size();
        ++depth;
        while (next < end) {
            Entry &entry = entries[next++];
            QObject *const receiver = entry.receiver.data();
            const PostedCall::Function function = entry.function;
            entry.receiver.clear();
            if (!receiver)
                continue;
            if (next < entries.size())
                postEvent();
            function(receiver);
        }
        if (--depth > 0)
            return;
        // Only calls posted meanwhile are left: they move to the front, so the
        // queue never grows beyond what waits at once.
        entries.erase(entries.begin(), entries.begin() + std::ptrdiff_t(next));
        next = 0;
    }

    std::vector<Entry> entries;
    std::size_t next = 0; // entries before it have run
    int depth = 0;        // runs under way in this thread
    bool eventPosted = false;
    bool passWatched = false;    // connected to the dispatcher's announcements
    bool passesRunCalls = false; // they did: no drain event is needed
};

PostedCall::PostedCall()
    : QEvent(callType())
{
}

QEvent::Type PostedCall::callType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void PostedCall::post(QObject *receiver, Function function)
{
    PostedCallQueue::ofThisThread().post(receiver, function);
}

void PostedCall::runPending()
{
    PostedCallQueue::ofThisThread().runPending();
}

void PostedCall::sendPostedEventsAndCalls()
{
    QCoreApplication::sendPostedEvents();
    runPending();
}

void *PostedCall::operator new(std::size_t size)
{
    Pool &p = pool();
    {
        QMutexLocker locker(&p.mutex);
        if (FreeBlock *block = p.head) {
            p.head = block->next;
            --p.kept;
            return block;
        }
    }
    return ::operator new(size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size);
}

void PostedCall::operator delete(void *block) noexcept
{
    if (!block)
        return;
    Pool &p = pool();
    {
        QMutexLocker locker(&p.mutex);
        if (p.kept < MaxKeptBlocks) {
            auto *free = static_cast<FreeBlock *>(block);
            free->next = p.head;
            p.head = free;
            ++p.kept;
            return;
        }
    }
    ::operator delete(block);
}
