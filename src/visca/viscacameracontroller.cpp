#include "visca/viscacameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/hexstring.h"
#include "common/logging.h"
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
    pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&pollTimer, &QTimer::timeout, this, [this] { onPollTick(); });
    inquiryTimer.setSingleShot(true);
    inquiryTimer.setTimerType(Qt::PreciseTimer);
    connect(&inquiryTimer, &QTimer::timeout, this, [this] { onInquiryTimeout(); });

    onCameraIDChanged(camera->getCameraID());
}

ViscaCameraController::~ViscaCameraController()
{
    clearQueuedCommands();
    // The last packet of the controller switches the tally lamp off.
    onTallyLevelChanged(0);
    sockets = {};
}

void ViscaCameraController::onTallyLevelChanged(int level)
{
    tally.setTally(level != 0);
    cancelLongCommands();
    updateCameraControls();
    tallyLevel.setTallyLevel(level, modelMatched);
    cancelLongCommands();
    updateCameraControls();
}

void ViscaCameraController::onCamVersion(int venderID, int modelID, int, int)
{
    if (venderID == matchedVendor && modelID == matchedModel)
        modelMatched = true;
    // The answer to the transport's greeting comes with the connect: the tally
    // follows the model, but a move asked for meanwhile goes on.
    writeTally(camera->getTallyLevel());
    updateCameraControls();
}

void ViscaCameraController::onConnected()
{
    finishInquiry();
    panTiltRefused = false;
    zoomRefused = false;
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

bool ViscaCameraController::takeInquiryReply(const visca::Reply &reply)
{
    if (reply.type == ReplyType::Error && reply.socket == 0 && inquiryInFlight
        && (reply.error == 1 || reply.error == 2)) {
        qCInfo(lcPtz) << "Inquiry refused by the camera, not asked again:" << inquiryInFlight->toString();
        (inquiryInFlight == &ptPositionQuery ? panTiltRefused : zoomRefused) = true;
        finishInquiry();
        updateCameraControls();
        return true;
    }
    if (reply.type != ReplyType::CompletionWithData)
        return false;
    visca::Query *target = nullptr;
    switch (reply.data.size()) {
    case 8:
        target = &ptPositionQuery;
        break;
    case 4:
        target = &zoomPositionQuery;
        break;
    case 7:
        target = &versionQuery;
        break;
    case 1:
        if (inquiryInFlight == &tallyQuery || inquiryInFlight == &tallyLevelQuery)
            target = inquiryInFlight;
        break;
    default:
        break;
    }
    if (!target)
        return true;
    if (target == inquiryInFlight && target->handleReply(reply)) {
        finishInquiry();
        updateCameraControls();
    } else {
        // An answer nobody asked for now (the transport's greeting, a late one).
        target->parse(reply.data);
    }
    return true;
}

void ViscaCameraController::reportIgnoredReply(const visca::Reply &reply, const QByteArray &packet,
                                               const visca::Command *lastOffered)
{
    qCWarning(lcPtz) << "Packet ignored!";
    if (reply.type == ReplyType::Error && reply.socket == 0)
        qCWarning(lcPtz) << "Unexpected and unhandled camera error:" << visca::errorName(reply.error)
                         << (lastOffered ? lastOffered->typeName() : QString())
                         << toHexString(packet);
}

bool ViscaCameraController::sendWhenIdle()
{
    if (inquiryInFlight || hasDirtyCommand())
        return false;
    visca::Query *query = panTiltPollWanted ? static_cast<visca::Query *>(&ptPositionQuery)
                        : zoomPollWanted    ? static_cast<visca::Query *>(&zoomPositionQuery)
                                            : nullptr;
    if (!query)
        return false;
    query->reset();
    if (!query->send(connection))
        return false;
    (query == &ptPositionQuery ? panTiltPollWanted : zoomPollWanted) = false;
    inquiryInFlight = query;
    inquiryTimer.start(inquiryTimeout);
    return true;
}

void ViscaCameraController::commandWritten(visca::Command *)
{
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
    updateCameraControls();
}

void ViscaCameraController::onInquiryTimeout()
{
    if (!inquiryInFlight)
        return;
    // Cameras that do not answer inquiries are common; that is not a fault.
    qCDebug(lcPtz) << "Inquiry not answered:" << inquiryInFlight->toString();
    finishInquiry();
    updateCameraControls();
}

void ViscaCameraController::finishInquiry()
{
    if (inquiryInFlight)
        inquiryInFlight->reset();
    inquiryInFlight = nullptr;
    inquiryTimer.stop();
}

bool ViscaCameraController::isMoving() const
{
    return ptVelocity.isMoving() || zoomVelocity.isMoving() || hasLongCommandUnderWay();
}

void ViscaCameraController::reportPanTilt(double pan, double tilt)
{
    camera->reportPanPosition(pan);
    camera->reportTiltPosition(tilt);
}

void ViscaCameraController::reportZoom(double zoom)
{
    camera->reportZoomRatio(zoom);
}
