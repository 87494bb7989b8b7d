/*
 * Feeds D1 packets to the position query, whose ready() signal leads to the camera's reports, and
 * declines every other packet.
 */
#include "freed/freedcameracontroller.h"

#include "camera/ptzcamera.h"

namespace {
const ViscaFamilyController::Protocol freedProtocol{"FREED", freed::decodeReply, lcPtzFreed};
} // namespace

FreeDCameraController::FreeDCameraController(PTZCamera *camera)
    : ViscaFamilyController(camera, freedProtocol,
                            {ptVelocity, ptPosition, zoomVelocity, zoomPosition, preset, autoFocus,
                             cancel})
{
    connect(&positionQuery, &freed::QueryPTZPosition::ready, this,
            &FreeDCameraController::onPositionReady);
    onCameraIDChanged(camera->getCameraID());
}

FreeDCameraController::~FreeDCameraController()
{
    // The command objects still exist here: FreeDCommandSet is the first base, so it is destroyed
    // last.
    clearQueuedCommands();
}

bool FreeDCameraController::takeOwnPacket(const QByteArray &packet)
{
    // A D1 message reports positions and runs no send step.
    if (!freed::isD1Message(packet))
        return false;
    positionQuery.parse(packet);
    // The packet counts as taken even when parse() drops it for a wrong checksum; no report
    // follows then.
    return true;
}

void FreeDCameraController::markResendCommands()
{
    for (freed::Command *cmd : qAsConst(resendList))
        cmd->markDirty();
}

void FreeDCameraController::onPositionReady(double pan, double tilt, double zoom, double focus)
{
    camera->reportPanPosition(pan);
    camera->reportTiltPosition(tilt);
    camera->reportZoomRatio(zoom);
    camera->reportFocus(focus);
    // Comes last, so that a listener finds all four values of one message reported.
    emit camera->ptzUpdated();
}
