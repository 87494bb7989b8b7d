#include "common/postedcall.h"

#include <QCoreApplication>
#include <QMutex>

#include <new>

namespace {

// More posted calls than this waiting at once (a thousand cameras post one
// each) are rare: their blocks go back to the heap instead of the pool.
constexpr int MaxKeptBlocks = 4096;

struct FreeBlock
{
    FreeBlock *next;
};

// One pool for every thread: an event is made in the posting thread and
// deleted in the receiver's.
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

PostedCall::PostedCall(Function function)
    : QEvent(callType())
    , function(function)
{
}

QEvent::Type PostedCall::callType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void PostedCall::post(QObject *receiver, Function function)
{
    QCoreApplication::postEvent(receiver, new PostedCall(function));
}

bool PostedCall::deliver(QObject *receiver, QEvent *event)
{
    if (event->type() != callType())
        return false;
    static_cast<PostedCall *>(event)->function(receiver);
    return true;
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
