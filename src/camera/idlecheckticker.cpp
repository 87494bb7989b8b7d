#include "camera/idlecheckticker.h"

#include "camera/ptzcameracontroller.h"
#include "connection/ptzcameraconnection.h"

#include <QTimerEvent>

namespace {

thread_local IdleCheckTicker *threadTicker = nullptr;

} // namespace

IdleCheckTicker::IdleCheckTicker(QObject *parent)
    : QObject(parent)
{
}

IdleCheckTicker::~IdleCheckTicker()
{
    if (threadTicker == this)
        threadTicker = nullptr;
}

void IdleCheckTicker::join(PTZCameraController *controller)
{
    if (!threadTicker)
        threadTicker = new IdleCheckTicker;
    IdleCheckTicker *ticker = threadTicker;
    if (ticker->controllers.contains(controller))
        return;
    ticker->controllers.append(controller);
    if (!ticker->timer.isActive())
        ticker->timer.start(PTZCameraController::IdleCheckMs, ticker);
}

void IdleCheckTicker::leave(PTZCameraController *controller)
{
    IdleCheckTicker *ticker = threadTicker;
    if (!ticker)
        return;
    const int index = int(ticker->controllers.indexOf(controller));
    if (index < 0)
        return;
    ticker->controllers.remove(index);
    if (ticker->inPass && index <= ticker->checking)
        --ticker->checking;
    // The last one gone: no timer, no ticker, until a controller joins again.
    // Inside a pass the pass itself lets it go.
    if (ticker->controllers.isEmpty() && !ticker->inPass)
        delete ticker;
}

void IdleCheckTicker::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    inPass = true;
    for (checking = 0; checking < controllers.size(); ++checking)
        controllers.at(checking)->onIdleCheck();
    inPass = false;
    if (controllers.isEmpty()) {
        // Not deleted inside its own event: a controller made from here on
        // gets a new ticker.
        timer.stop();
        if (threadTicker == this)
            threadTicker = nullptr;
        deleteLater();
    }
}
