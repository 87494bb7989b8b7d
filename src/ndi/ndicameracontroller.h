#pragma once

#include "camera/ptzcameracontroller.h"
#include "ndi/ndiruntime.h"

// Drives a camera published as an NDI source through the PTZ functions of the
// NDI runtime. The camera's transport only carries the source name: each
// changeAddress(name) tears the receiver down, searches the sources on the
// network for that exact name and connects a receiver to it. Velocities, zoom
// targets, presets and auto focus then become PTZ calls on the receiver; no
// packets are written and no positions are reported.
//
// The search blocks the calling thread for up to about ten seconds (ten waits
// of up to 1 s for the source list). Without the runtime library, or without a
// receiver, every request is ignored.
class NDICameraController : public PTZCameraController
{
    Q_OBJECT

public:
    explicit NDICameraController(PTZCamera *camera);
    ~NDICameraController() override;

public slots:
    void setConnection(PTZCameraConnection *connection) override;
    void setPanPosition(double value) override;
    void setTiltPosition(double value) override;
    // `value` is the raw 16-bit target; the source takes 0.0 (wide) to 1.0 (tele).
    void setZoomPosition(double value) override;
    // Presets 0 to 99; others are refused with a warning.
    void savePreset(int slot) override;
    void loadPreset(int slot) override;
    void clearPreset(int slot) override;

protected:
    bool writeLastStop() override;

private:
    bool isPTZSupported();
    void connectToSource(const QString &name);
    void disconnectReceiver();
    bool isPresetInRange(int slot) const;

    void onPanVelocityChanged();
    void onTiltVelocityChanged();
    void onZoomVelocityChanged(double zoomVelocity);
    void onAutoFocusChanged();
    void sendPanTiltSpeed();

    // Set together with `receiver`: the runtime that created it.
    const ndi::Runtime *sdk = nullptr;
    ndi::Receiver receiver = nullptr;
};
