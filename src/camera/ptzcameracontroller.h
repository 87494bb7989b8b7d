#pragma once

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
class PTZCameraController : public QObject
{
    Q_OBJECT

public:
    explicit PTZCameraController(PTZCamera *camera);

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

    PTZCamera *const camera;
    // Weak: the camera owns the transport and may replace it at any time.
    QPointer<PTZCameraConnection> connection;
};
