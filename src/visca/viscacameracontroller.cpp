#include "visca/viscacameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"

using visca::CommandStatus;
using visca::ReplyType;

namespace {

// The camera model whose tally level 1 is lamp value 06.
constexpr int matchedVendor = 1;
constexpr int matchedModel = 0x0513;

const ViscaFamilyController::Protocol viscaProtocol{"VISCA", visca::decodeReply, lcPtzVisca};

} // namespace

ViscaCameraController::ViscaCameraController(PTZCamera *camera)
    : ViscaFamilyController(camera, viscaProtocol,
                            {ptVelocity, ptPosition, zoomVelocity, zoomPosition, preset, autoFocus,
                             cancel})
{
    connect(camera, &PTZCamera::tallyLevelChanged, this,
            &ViscaCameraController::onTallyLevelChanged);
    connect(&versionQuery, &visca::QueryCamVersion::ready, this,
            &ViscaCameraController::onCamVersion);
    connect(&ptPositionQuery, &visca::QueryPTPosition::ready, this,
            &ViscaCameraController::reportPanTilt);
    connect(&zoomPositionQuery, &visca::QueryZoomPosition::ready, this,
            &ViscaCameraController::reportZoom);

    sendList.append(&tally);
    sendList.append(&tallyLevel);
    addAddressed(&tally);
    addAddressed(&tallyLevel);
    // Inquiries go to the same camera as the commands.
    for (visca::Command *query : {static_cast<visca::Command *>(&ptPositionQuery),
                                  static_cast<visca::Command *>(&zoomPositionQuery),
                                  static_cast<visca::Command *>(&tallyQuery),
                                  static_cast<visca::Command *>(&tallyLevelQuery),
                                  static_cast<visca::Command *>(&versionQuery)})
        addAddressed(query);

    pollTimer.setInterval(pollInterval);
    pollTimer.callOnTimeout([this] { onPollTick(); });
    pollHoldTimer.setSingleShot(true);
    pollHoldTimer.callOnTimeout([this] {
        pollHeld = false;
        updateCameraControls();
    });

    onCameraIDChanged(camera->getCameraID());
}

ViscaCameraController::~ViscaCameraController()
{
    clearQueuedCommands();
    // The last packet of the controller switches the tally lamp off, written
    // now: no later pass of the event loop reaches this controller.
    writeTally(0);
    updateCameraControls();
    sockets = {};
}

void ViscaCameraController::onTallyLevelChanged(int level)
{
    writeTally(level);
    cancelLongCommands();
    scheduleSend();
}

void ViscaCameraController::onCamVersion(int venderID, int modelID, int, int)
{
    if (venderID == matchedVendor && modelID == matchedModel)
        modelMatched = true;
    // The answer to the transport's greeting comes with the connect: the tally
    // follows the model, but a move asked for meanwhile goes on.
    writeTally(camera->getTallyLevel());
    scheduleSend();
}

void ViscaCameraController::onConnected()
{
    panTiltRefused = false;
    zoomRefused = false;
    // The polls of a connect go at once.
    pollHeld = false;
    pollHoldTimer.stop();
    // Switched off on every connect; sent after the motion commands, by priority.
    writeTally(0);
    ViscaFamilyController::onConnected();
    // Behind the commands of the connect, which go first anyway.
    requestPositionPoll();
    updateCameraControls();
}

void ViscaCameraController::writeTally(int level)
{
    tally.setTally(level != 0);
    tallyLevel.setTallyLevel(level, modelMatched);
}

void ViscaCameraController::takeUnsolicitedData(const visca::Reply &reply)
{
    // Only a version answer is told by its length alone; a position answer
    // nobody waits for (a late one, or the probe's) is still a position.
    switch (reply.data().size()) {
    case 7:
        versionQuery.parse(reply.data());
        break;
    case 8:
        ptPositionQuery.parse(reply.data());
        break;
    case 4:
        zoomPositionQuery.parse(reply.data());
        break;
    default:
        break;
    }
}

void ViscaCameraController::inquiryAnswered(visca::Query *)
{
    scheduleSend();
}

void ViscaCameraController::inquiryRefused(visca::Query *query)
{
    qCInfo(lcPtz) << "Inquiry refused by the camera, not asked again:" << query->toString();
    if (query == &ptPositionQuery)
        panTiltRefused = true;
    else if (query == &zoomPositionQuery)
        zoomRefused = true;
}

void ViscaCameraController::inquiryUnanswered(visca::Query *query)
{
    // Cameras that do not answer inquiries are common; that is not a fault.
    qCDebug(lcPtz) << "Inquiry not answered:" << query->toString();
}

void ViscaCameraController::reportIgnoredReply(const visca::Reply &reply, const QByteArray &packet,
                                               const visca::Command *lastOffered)
{
    qCWarningLimited(lcPtz) << "Packet ignored!";
    if (reply.type == ReplyType::Error && reply.socket == 0)
        qCWarningLimited(lcPtz) << "Unexpected and unhandled camera error:" << visca::errorName(reply.error)
                                << (lastOffered ? lastOffered->typeName() : QString())
                                << toHexDump(packet);
}

bool ViscaCameraController::sendWhenIdle()
{
    if (hasDirtyCommand() || pollHeld)
        return false;
    visca::Query *query = panTiltPollWanted ? static_cast<visca::Query *>(&ptPositionQuery)
                        : zoomPollWanted    ? static_cast<visca::Query *>(&zoomPositionQuery)
                                            : nullptr;
    if (!query || !sendInquiry(query))
        return false;
    (query == &ptPositionQuery ? panTiltPollWanted : zoomPollWanted) = false;
    return true;
}

void ViscaCameraController::commandWritten(visca::Command *)
{
    lastCommandWrite = tickCount();
    commandWrittenOnce = true;
    // A held poll goes once this command is acknowledged.
    if (pollHeld) {
        pollHeld = false;
        pollHoldTimer.stop();
    }
    if (!pollTimer.isActive() && isMoving())
        pollTimer.start();
}

void ViscaCameraController::askWhenIdle()
{
    if (panTiltRefused && zoomRefused) {
        ViscaFamilyController::askWhenIdle();
        return;
    }
    requestPositionPoll();
    updateCameraControls();
}

void ViscaCameraController::requestPositionPoll()
{
    panTiltPollWanted = !panTiltRefused;
    zoomPollWanted = !zoomRefused;
}

void ViscaCameraController::onPollTick()
{
    requestPositionPoll();
    // The tick after the motion ended is the last one.
    if (!isMoving())
        pollTimer.stop();
    if (commandWrittenOnce && ticksSince(lastCommandWrite) < quint32(PollHoldMs)) {
        pollHeld = true;
        pollHoldTimer.start(PollHoldMs);
        // A command asked for already goes now, and the poll behind it.
        if (hasDirtyCommand())
            updateCameraControls();
        return;
    }
    updateCameraControls();
}

bool ViscaCameraController::isMoving() const
{
    return ptVelocity.isMoving() || zoomVelocity.isMoving() || hasLongCommandUnderWay();
}

namespace {
// Answers carry 16 bits; an axis whose raw range reaches below zero reads them
// in two's complement.
double signedIfNegativeRange(double raw, int rawMinimum)
{
    return rawMinimum < 0 && raw > 32767 ? raw - 65536 : raw;
}
} // namespace

void ViscaCameraController::reportPanTilt(double pan, double tilt)
{
    const PTZCameraLimits &limits = camera->limitsRef();
    camera->reportPanPosition(signedIfNegativeRange(pan, limits.minPanValue));
    camera->reportTiltPosition(signedIfNegativeRange(tilt, limits.minTiltValue));
}

void ViscaCameraController::reportZoom(double zoom)
{
    camera->reportZoomRatio(zoom);
}
