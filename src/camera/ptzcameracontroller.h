#pragma once

#include "common/sharedtimer.h"

#include <QObject>
#include <QPointer>

class PTZCamera;
class PTZCameraConnection;

// Abstract protocol controller. The camera owns it (QObject parent) and talks
// to it through the virtual operations below; velocities, the camera ID, auto
// focus and tally reach it through the camera's change signals, which each
// controller connects in its constructor.
//
// Contract for every setConnection() override:
//  1. if the previous connection is alive, disconnect all of its signals from
//     this controller;
//  2. call the base to store the new pointer;
//  3. if it is not null, install the protocol's parser and connect the signals.
//
// What every protocol shares lives here, written once:
//  - Whether the camera is online. A protocol whose cameras answer calls
//    cameraAnswered() for every well-formed answer; while nothing has come for
//    a while the base asks for something harmless (askWhenIdle(), about once a
//    second), and after OfflineAfterMs without an answer the camera is
//    offline. For a protocol whose cameras never answer (setAnswersExpected
//    false) the camera is online while the transport is open.
//  - Whether the camera is moving: a velocity is non-zero, or a long command
//    is under way (longMoveUnderWay()).
//  - The last stop. A camera that was asked to move gets a stop when its
//    controller goes away (retire()): writeLastStop() writes it at once, into
//    the transport this controller was using, before that transport closes.
//    A protocol that sends one request at a time may need its stop to finish:
//    it says so, and the camera keeps this controller (and the transport, if
//    that goes too) alive until isBusy() is false or the bound has passed.
class PTZCameraController : public QObject
{
    Q_OBJECT

public:
    static constexpr int IdleCheckMs = 250;
    static constexpr int AskAfterMs = 750;
    static constexpr int OfflineAfterMs = 1500;
    // A retired controller that still finishes its last stop is deleted after
    // this at the latest (beyond the HTTP transport's own time-out).
    static constexpr int FinishBoundMs = 3000;

    explicit PTZCameraController(PTZCamera *camera);

    bool isOnline() const { return online; }
    bool isMoving() const { return moving; }
    // Something written or waiting to be written is not answered or expired yet.
    virtual bool isBusy() const { return false; }

    // Called by the camera when this controller goes away: the camera's signals
    // no longer reach it, a camera that was asked to move is stopped, and the
    // controller lets go of its transport. True when it still finishes sending
    // its stop and must be kept (see finishAndDelete()).
    bool retire();
    bool isRetired() const { return retired; }
    PTZCameraConnection *connectionInUse() const { return connection.data(); }
    // Deletes a retired controller once it is no longer busy, bounded by
    // FinishBoundMs; `transport`, when given, goes with it. Without a running
    // event loop (the application is quitting) it waits here, within the bound.
    static void finishAndDelete(PTZCameraController *retiree, PTZCameraConnection *transport);

    // The camera forwarded an absolute target or a preset request.
    void noteTargetRequested();

public slots:
    virtual void setConnection(PTZCameraConnection *connection);
    // Raw 16-bit targets from the camera's limits, passed as doubles (0..65535).
    virtual void setPanPosition(double value) = 0;
    virtual void setTiltPosition(double value) = 0;
    virtual void setZoomPosition(double value) = 0;
    virtual void savePreset(int slot) = 0;
    virtual void loadPreset(int slot) = 0;
    virtual void clearPreset(int slot) = 0;

protected:
    // Runs the calls posted with PostedCall::post(this, ...).
    bool event(QEvent *event) override;

    // Step 1 of the setConnection() contract, shared by every controller.
    void disconnectFromConnection();

    // A well-formed answer of the camera arrived.
    void cameraAnswered();
    // A command failed or was given up; reaches the camera's lastError.
    void reportError(const QString &message);
    // For protocols whose cameras never answer.
    void setAnswersExpected(bool expected);

    // Hooks; the defaults do nothing.
    // Writes something harmless that the camera answers, unless something
    // that it will answer is on its way already.
    virtual void askWhenIdle() {}
    virtual bool longMoveUnderWay() const { return false; }
    // Writes a stop now. True when the stop still has to be sent or answered
    // and the controller must be kept for it (see isBusy()).
    virtual bool writeLastStop() { return false; }

    PTZCamera *const camera;
    // Weak: the camera owns the transport and may replace it at any time.
    QPointer<PTZCameraConnection> connection;

private:
    void onVelocityChanged();
    void onIdleCheck();
    void refreshOnline();
    void refreshMoving();
    bool velocityRequested() const;

    SharedTimer idleCheck;
    quint32 lastAnswer = 0;
    quint32 lastAsk = 0;
    bool answersExpected = true;
    bool answeredOnce = false;
    bool online = false;
    bool onlineRefreshQueued = false;
    bool movingRefreshQueued = false;
    bool moving = false;
    // A non-zero velocity was asked for and no newer target replaced it.
    bool stopOwed = false;
    bool retired = false;
};
