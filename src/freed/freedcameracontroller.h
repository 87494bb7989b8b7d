#pragma once

#include "freed/freedcommands.h"
#include "visca/viscafamilycontroller.h"

// The command objects of a FreeD controller, a base of it so that they exist
// before the send discipline is built on them.
struct FreeDCommandSet
{
    freed::CommandPTVelocity ptVelocity;
    freed::CommandPTPosition ptPosition;
    freed::CommandZoomVelocity zoomVelocity;
    freed::CommandZoomPosition zoomPosition;
    freed::CommandPreset preset;
    freed::CommandAutoFocus autoFocus;
    freed::CommandCancelCommand cancel;
    freed::QueryPTZPosition positionQuery;
};

// A camera in FreeD mode: pan and tilt (degrees), zoom and focus (raw) come
// from the D1 messages that arrive on the connection and are reported with
// ptzUpdated() after each; velocity, absolute, preset and focus requests go
// out as VISCA commands with the VISCA controller's send discipline.
class FreeDCameraController : protected FreeDCommandSet, public ViscaFamilyController
{
public:
    explicit FreeDCameraController(PTZCamera *camera);
    ~FreeDCameraController() override;

protected:
    bool takeOwnPacket(const QByteArray &packet) override;
    void markResendCommands() override;

private:
    void onPositionReady(double pan, double tilt, double zoom, double focus);

    // Commands marked for sending again after every change request; none are.
    QVector<freed::Command *> resendList;
};
