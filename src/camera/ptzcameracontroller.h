#pragma once

#include "connection/ptzcameraconnection.h"

#include <QObject>
#include <QPointer>

class PTZCamera;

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
// The base makes the controller the packet sink of the transport it holds
// (packetReceived(), below) and lets go of it with the transport; a protocol
// reads its packets there and does not connect packetRead().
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
class PTZCameraController : public QObject, protected PTZCameraConnection::PacketSink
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
    ~PTZCameraController() override;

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

    // The camera forwarded an absolute target of pan and tilt, of zoom, or
    // of both (a preset recall).
    void noteTargetRequested(bool panTilt = true, bool zoom = true);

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
    // Step 1 of the setConnection() contract, shared by every controller.
    void disconnectFromConnection();

    // A well-formed answer of the camera arrived.
    void cameraAnswered();
    // A command failed or was given up; reaches the camera's lastError.
    void reportError(const QString &message);
    // For protocols whose cameras never answer.
    void setAnswersExpected(bool expected);

    // Hooks; the defaults do nothing.
    // A packet from the transport in use.
    void packetReceived(const QByteArray &) override {}
    // Writes something harmless that the camera answers, unless something
    // that it will answer is on its way already.
    virtual void askWhenIdle() {}
    virtual bool longMoveUnderWay() const { return false; }
    // Writes a stop now. True when the stop still has to be sent or answered
    // and the controller must be kept for it (see isBusy()).
    virtual bool writeLastStop() { return false; }
    // When no last stop is owed: sends what was asked for and not sent yet
    // (a stop asked for just before a target that this protocol does not
    // send). True when the controller must be kept for it (see isBusy()).
    virtual bool finishPending() { return false; }

    PTZCamera *const camera;
    // Weak: the camera owns the transport and may replace it at any time.
    QPointer<PTZCameraConnection> connection;

private:
    friend class IdleCheckTicker; // runs onIdleCheck() every IdleCheckMs

    // The transport in use delivers its packets here: as its sink, or through
    // packetRead() while another controller (one finishing its last stop on
    // the same transport) is the sink.
    void takePackets();
    void releasePackets();
    void onVelocityChanged();
    void onIdleCheck();
    void refreshOnline();
    void refreshMoving();
    bool velocityRequested() const;
    // A non-zero velocity asked for makes a stop of its axes owed.
    void noteVelocities();

    quint32 lastAnswer = 0;
    quint32 lastAsk = 0;
    bool answersExpected = true;
    bool answeredOnce = false;
    bool online = false;
    bool onlineRefreshQueued = false;
    bool movingRefreshQueued = false;
    bool moving = false;
    // A non-zero velocity of these axes was asked for and no newer target of
    // the same axes replaced it: a target of zoom does not end a pan drive.
    bool panTiltStopOwed = false;
    bool zoomStopOwed = false;
    bool retired = false;
};
