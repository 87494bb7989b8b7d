#include "camera/ptzcameracontroller.h"

#include "camera/idlecheckticker.h"
#include "camera/ptzcamera.h"
#include "common/logging.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

PTZCameraController::PTZCameraController(PTZCamera *camera)
    : QObject(camera)
    , camera(camera)
{
    connect(camera, &PTZCamera::panVelocityChanged, this, &PTZCameraController::onVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this, &PTZCameraController::onVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this, &PTZCameraController::onVelocityChanged);
    IdleCheckTicker::join(this);
    // The velocities a camera was created with count as requests too.
    noteVelocities();
}

PTZCameraController::~PTZCameraController()
{
    IdleCheckTicker::leave(this);
    releasePackets();
}

void PTZCameraController::setConnection(PTZCameraConnection *newConnection)
{
    if (newConnection != connection)
        answeredOnce = false;
    releasePackets();
    connection = newConnection;
    takePackets();
    refreshOnline();
}

void PTZCameraController::takePackets()
{
    if (!connection)
        return;
    PTZCameraConnection::PacketSink *const holder = connection->packetSink();
    if (!holder || holder == this) {
        connection->setPacketSink(this);
        return;
    }
    connect(connection.data(), &PTZCameraConnection::packetRead, this,
            [this](const QByteArray &packet) { packetReceived(packet); });
}

void PTZCameraController::releasePackets()
{
    if (!connection)
        return;
    if (connection->packetSink() == this)
        connection->setPacketSink(nullptr);
    else
        QObject::disconnect(connection.data(), &PTZCameraConnection::packetRead, this, nullptr);
}

void PTZCameraController::disconnectFromConnection()
{
    if (connection)
        QObject::disconnect(connection.data(), nullptr, this, nullptr);
}

void PTZCameraController::cameraAnswered()
{
    if (retired)
        return;
    lastAnswer = tickCount();
    answeredOnce = true;
    // Announced from the event loop: a handler of onlineChanged() may replace
    // this controller or its transport, which must not happen in the middle
    // of the answer being dispatched.
    if (!online && !onlineRefreshQueued) {
        onlineRefreshQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            onlineRefreshQueued = false;
            refreshOnline();
        }, Qt::QueuedConnection);
    }
}

void PTZCameraController::reportError(const QString &message)
{
    // From the event loop, for the same reason as online.
    if (!retired) {
        PTZCamera *target = camera;
        QMetaObject::invokeMethod(target, [target, message] { target->reportError(message); },
                                  Qt::QueuedConnection);
    }
}

void PTZCameraController::setAnswersExpected(bool expected)
{
    answersExpected = expected;
    refreshOnline();
}

void PTZCameraController::noteTargetRequested(bool panTilt, bool zoom)
{
    // A move to a target or a preset recall supersedes a stop of its axes
    // still owed: stopping them on the way out would abort it.
    if (panTilt && camera->getPanVelocity() == 0 && camera->getTiltVelocity() == 0)
        panTiltStopOwed = false;
    if (zoom && camera->getZoomVelocity() == 0)
        zoomStopOwed = false;
    refreshMoving();
}

void PTZCameraController::noteVelocities()
{
    // NaN counts as a request for motion: no one can tell it is a stop.
    if (!(camera->getPanVelocity() == 0) || !(camera->getTiltVelocity() == 0))
        panTiltStopOwed = true;
    if (!(camera->getZoomVelocity() == 0))
        zoomStopOwed = true;
}

bool PTZCameraController::velocityRequested() const
{
    // NaN counts as a request for motion: no one can tell it is a stop.
    return !(camera->getPanVelocity() == 0) || !(camera->getTiltVelocity() == 0)
        || !(camera->getZoomVelocity() == 0);
}

void PTZCameraController::onVelocityChanged()
{
    noteVelocities();
    // Announced from the event loop: this runs inside the camera's velocity
    // signal, which the protocol's own handler has not seen yet; a handler of
    // movingChanged() that replaced this controller would lose the request.
    // A camera that moves and is asked to move on (a joystick's stream of
    // velocities) stays moving whatever the protocol does with the request:
    // nothing to announce, and no event to post. A later request that stops
    // it posts its own.
    if (moving && velocityRequested())
        return;
    if (!movingRefreshQueued) {
        movingRefreshQueued = true;
        PostedCall::post(this, [](QObject *self) {
            auto *controller = static_cast<PTZCameraController *>(self);
            controller->movingRefreshQueued = false;
            controller->refreshMoving();
        });
    }
}

void PTZCameraController::onIdleCheck()
{
    if (retired)
        return;
    if (answersExpected && connection && connection->isOpen() && ticksSince(lastAnswer) >= quint32(AskAfterMs)
        && ticksSince(lastAsk) >= quint32(AskAfterMs)) {
        lastAsk = tickCount();
        askWhenIdle();
    }
    refreshOnline();
    refreshMoving();
}

void PTZCameraController::refreshOnline()
{
    if (retired)
        return;
    bool now = connection && connection->isOpen();
    if (answersExpected)
        now = now && answeredOnce && ticksSince(lastAnswer) < quint32(OfflineAfterMs);
    if (now == online)
        return;
    online = now;
    camera->reportOnline(online);
}

void PTZCameraController::refreshMoving()
{
    if (retired)
        return;
    const bool now = velocityRequested() || longMoveUnderWay();
    if (now == moving)
        return;
    moving = now;
    camera->reportMoving(moving);
}

bool PTZCameraController::retire()
{
    if (retired)
        return false;
    // Neither the camera's requests nor its successor's transport reach it
    // from here on; this controller only finishes what it owes the camera.
    QObject::disconnect(camera, nullptr, this, nullptr);
    IdleCheckTicker::leave(this);
    retired = true;
    bool finishing = false;
    if (connection && connection->isOpen()) {
        if (panTiltStopOwed || zoomStopOwed || velocityRequested()) {
            qCDebug(lcPtz) << "Last stop for a camera that was asked to move";
            finishing = writeLastStop();
        } else {
            finishing = finishPending();
        }
    }
    if (!finishing) {
        disconnectFromConnection();
        releasePackets();
        connection = nullptr;
    } else if (connection) {
        // Finishing a stop adopts nothing new: a transport that opens again or
        // changes its address belongs to the successor.
        QObject::disconnect(connection.data(), &PTZCameraConnection::connected, this, nullptr);
        QObject::disconnect(connection.data(), &PTZCameraConnection::changeAddress, this, nullptr);
    }
    return finishing;
}

void PTZCameraController::finishAndDelete(PTZCameraController *retiree, PTZCameraConnection *transport)
{
    retiree->setParent(nullptr);
    if (transport)
        transport->setParent(retiree);
    QElapsedTimer elapsed;
    elapsed.start();
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
        delete retiree; // nothing can run the transport any more
        return;
    }
    if (QThread::currentThread()->loopLevel() == 0) {
        // No event loop would run the transport after this (the application
        // is quitting): wait here, within the bound.
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!retiree->isBusy() || elapsed.elapsed() >= FinishBoundMs)
                loop.quit();
        });
        poll.start();
        if (retiree->isBusy())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        delete retiree;
        return;
    }
    auto *poll = new QTimer(retiree);
    poll->setInterval(20);
    connect(poll, &QTimer::timeout, retiree, [retiree, poll, elapsed] {
        if (retiree->isBusy() && elapsed.elapsed() < FinishBoundMs)
            return;
        poll->stop();
        retiree->deleteLater();
    });
    poll->start();
}
