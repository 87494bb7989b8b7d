#include "visca/viscafamilycontroller.h"

#include "camera/ptzcamera.h"
#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "connection/ptzudpconnection.h"
#include "connection/viscapacketshape.h"
#include "visca/viscaframing.h"

#include <QHash>

#include <algorithm>
#include <cmath>

using visca::Command;
using visca::CommandStatus;
using visca::ReplyType;

namespace {

// Counts the controller's own work on the stack while it runs.
struct WorkUnderWay
{
    explicit WorkUnderWay(int &depth) : depth(depth) { ++depth; }
    ~WorkUnderWay() { --depth; }
    WorkUnderWay(const WorkUnderWay &) = delete;
    WorkUnderWay &operator=(const WorkUnderWay &) = delete;
    int &depth;
};

quint8 panDirection(double v) { return v > 0 ? 0x02 : v < 0 ? 0x01 : 0x03; }
// VISCA tilts up with 0x01: a positive velocity.
quint8 tiltDirection(double v) { return v > 0 ? 0x01 : v < 0 ? 0x02 : 0x03; }
int zoomDirection(double v) { return v > 0 ? 2 : v < 0 ? 3 : 0; }

bool awaitsAcknowledge(const Command *cmd)
{
    return cmd->status() == CommandStatus::Sent || cmd->status() == CommandStatus::CancelRequested;
}

// |velocity| scaled to `top`, at least 1 when the axis moves.
quint8 speedByte(double velocity, int top)
{
    if (std::isnan(velocity) || velocity == 0)
        return 0;
    const double scaled = std::fabs(velocity) * top;
    const int speed = scaled >= top ? top : int(scaled);
    return quint8(qMax(1, speed));
}

int topSpeed(int limit, int top) { return qBound(1, limit, top); }

bool isSocketNumbered(const visca::Reply &reply)
{
    return reply.socket != 0
        && (reply.type == ReplyType::Completion || reply.type == ReplyType::Error);
}

// A VISCA camera has two command sockets: an acknowledge names socket 1 or 2.
// One naming another (a stray datagram, line noise) would give a command a
// socket that no completion ever names.
bool isCameraAcknowledge(const visca::Reply &reply)
{
    return reply.type == ReplyType::Ack && (reply.socket == 1 || reply.socket == 2);
}

} // namespace

ViscaFamilyController::ViscaFamilyController(PTZCamera *camera, const Protocol &protocol,
                                             const MotionCommands &commands)
    : PTZCameraController(camera)
    , protocol(protocol)
    , motion(commands)
    , probe(protocol.category)
{
    connect(camera, &PTZCamera::cameraIDChanged, this, &ViscaFamilyController::onCameraIDChanged);
    connect(camera, &PTZCamera::panVelocityChanged, this,
            &ViscaFamilyController::onPanVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this,
            &ViscaFamilyController::onTiltVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this,
            &ViscaFamilyController::onZoomVelocityChanged);
    connect(camera, &PTZCamera::autoFocusChanged, this, &ViscaFamilyController::onAutoFocusChanged);

    connect(&motion.ptPosition, &Command::completed, camera, &PTZCamera::requestedPositionReached);
    connect(&motion.zoomPosition, &Command::completed, camera, &PTZCamera::requestedZoomReached);
    connect(
        &motion.preset, &Command::completed, &motion.preset,
        [camera](Command *cmd) {
            const auto *preset = qobject_cast<visca::CommandPreset *>(cmd);
            if (preset && preset->action() == 2)
                emit camera->requestedPositionReached();
        },
        Qt::DirectConnection);

    // In MotionSlot order.
    sendList = {&motion.ptVelocity, &motion.ptPosition, &motion.zoomVelocity,
                &motion.zoomPosition, &motion.preset, &motion.autoFocus};
    sendStates.resize(MotionSlotCount);
    addressed = sendList;
    addressed.append(&probe);

    for (int place = 0; place < 2; ++place) {
        placeTimers[place].setSingleShot(true);
        placeTimers[place].callOnTimeout([this, place] { onPlaceTimeout(place); });
    }
    probeTimer.setSingleShot(true);
    probeTimer.callOnTimeout([this] { probeCamera(); });
    outstandingTimer.setSingleShot(true);
    outstandingTimer.callOnTimeout([this] { onOutstandingTimeout(); });
    refreshTimer.setSingleShot(true);
    refreshTimer.callOnTimeout([this] { scheduleSend(); });
}

ViscaFamilyController::~ViscaFamilyController()
{
    sockets = {};
}

void ViscaFamilyController::setConnection(PTZCameraConnection *newConnection)
{
    // Leaving a link is losing it: what was written there may have reached
    // the camera or not, and a motion command still the newest of its axes
    // goes again on the next one.
    // A link left with nothing in flight lost nothing, though: every packet
    // written there was answered (the element replaces its first connection
    // before that one wrote anything, and a thousand cameras refreshed their
    // velocities five seconds after the start for nothing).
    if (connection && connection != newConnection) {
        if (somethingInFlight())
            noteDisturbance();
        giveUpWhatWasInFlight();
    }
    disconnectFromConnection();
    if (newConnection != connection) {
        connectStepRan = false;
        linkUsed = false;
    }
    PTZCameraController::setConnection(newConnection);
    udp = nullptr;
    clearOutstanding();
    if (!newConnection)
        return;
    udp = qobject_cast<PTZUdpConnection *>(newConnection);
    newConnection->setPackerParser(visca::parsePacket);
    connect(newConnection, &PTZCameraConnection::connected, this, [this] { onConnected(); });
    connect(newConnection, &PTZCameraConnection::disconnected, this,
            &ViscaFamilyController::onLinkLost);
    connect(newConnection, &PTZCameraConnection::readyToWrite, this,
            &ViscaFamilyController::updateCameraControls);
    connect(newConnection, &PTZCameraConnection::error, this,
            &ViscaFamilyController::onConnectionError);
    // A line already open (the protocol changed on it, or its settings
    // opened it before this controller had it) announced itself to the
    // controller before: the connect step runs now.
    if (newConnection->isConnected())
        onConnected();
}

void ViscaFamilyController::setPanPosition(double value)
{
    // Both speeds always: the packet carries both axes, and 00 is no speed.
    motion.ptPosition.setPanSpeed(absolutePanSpeed());
    motion.ptPosition.setTiltSpeed(absoluteTiltSpeed());
    motion.ptPosition.setPanPosition(value);
    stampRequest(&motion.ptPosition);
    requestChanged();
}

void ViscaFamilyController::setTiltPosition(double value)
{
    motion.ptPosition.setPanSpeed(absolutePanSpeed());
    motion.ptPosition.setTiltSpeed(absoluteTiltSpeed());
    motion.ptPosition.setTiltPosition(value);
    stampRequest(&motion.ptPosition);
    requestChanged();
}

quint8 ViscaFamilyController::panSpeedFor(double velocity) const
{
    return speedByte(velocity, topSpeed(camera->limitsRef().maxPanSpeed, topPanSpeed));
}

quint8 ViscaFamilyController::tiltSpeedFor(double velocity) const
{
    return speedByte(velocity, topSpeed(camera->limitsRef().maxTiltSpeed, topTiltSpeed));
}

// Absolute moves run at half the top speed.
quint8 ViscaFamilyController::absolutePanSpeed() const
{
    return quint8(qMax(1, topSpeed(camera->limitsRef().maxPanSpeed, topPanSpeed) / 2));
}

quint8 ViscaFamilyController::absoluteTiltSpeed() const
{
    return quint8(qMax(1, topSpeed(camera->limitsRef().maxTiltSpeed, topTiltSpeed) / 2));
}

void ViscaFamilyController::setZoomPosition(double value)
{
    motion.zoomPosition.setZoomPosition(value);
    stampRequest(&motion.zoomPosition);
    requestChanged();
}

void ViscaFamilyController::savePreset(int slot)
{
    if (slot < 0 || slot > maxPreset) {
        qCWarning(lcPtz, "%s preset %d is outside 0-%d, not sent", protocol.name, slot, maxPreset);
        return;
    }
    endRecallOverwritten();
    motion.preset.setAction(1);
    motion.preset.setPresetNumber(slot);
    stampRequest(&motion.preset);
    requestChanged();
}

void ViscaFamilyController::loadPreset(int slot)
{
    if (slot < 0 || slot > maxPreset) {
        qCWarning(lcPtz, "%s preset %d is outside 0-%d, not sent", protocol.name, slot, maxPreset);
        return;
    }
    motion.preset.setAction(2);
    motion.preset.setPresetNumber(slot);
    stampRequest(&motion.preset);
    noteTargetRequested();
    requestChanged();
}

void ViscaFamilyController::clearPreset(int slot)
{
    if (slot < 0 || slot > maxPreset) {
        qCWarning(lcPtz, "%s preset %d is outside 0-%d, not sent", protocol.name, slot, maxPreset);
        return;
    }
    endRecallOverwritten();
    motion.preset.setAction(0);
    motion.preset.setPresetNumber(slot);
    stampRequest(&motion.preset);
    requestChanged();
}

void ViscaFamilyController::endRecallOverwritten()
{
    // One command carries recalls, saves and clears. A save or a clear
    // written over a recall still to go out (or owed) ends that recall
    // without its completion; forgotten, its axes would keep the drive it
    // had replaced, and a drive asked for again with the same bytes would
    // not go out.
    if (motion.preset.action() != 2 || isInPlace(&motion.preset))
        return;
    const SendState *state = sendStateOf(&motion.preset);
    if (motion.preset.dirty() || (state && state->delivery != Delivery::Normal))
        stopAxesLeftBy(&motion.preset);
}

void ViscaFamilyController::onCameraIDChanged(int)
{
    const int before = cameraAddress;
    if (!applyCameraID())
        return;
    if (cameraAddress != before)
        meetNewAddress(before);
    markResendCommands();
    scheduleSend();
}

void ViscaFamilyController::meetNewAddress(int previousAddress)
{
    noteAnswersOwedBy(previousAddress);
    // The camera at the new address (the same one renumbered, or another on
    // the chain) heard nothing of what went to the old one, and answers from
    // there no longer match: what holds a place is let go, and goes again if
    // it is still the newest request of its axes; a move being cancelled is
    // settled. So does a drive the old address took.
    for (int place = 0; place < 2; ++place) {
        Command *cmd = sockets[place];
        if (!cmd)
            continue;
        const bool cancelled = cmd->status() == CommandStatus::Cancelling
                            || cmd->status() == CommandStatus::CancelRequested;
        release(cmd);
        if (cancelled)
            settleCancelledMove(cmd);
        else if (!isMotionCommand(cmd) || isNewestOfItsAxes(cmd))
            cmd->markDirty();
        else
            stopAxesLeftBy(cmd);
    }
    clearOutstanding();
    cancelWanted = 0;
    expectAnswersOwedBy(cameraAddress);
    if (!connectStepRan) {
        resendCurrentDrives(); // the connect step gives the camera the rest
        return;
    }
    // Met by a connect step, the camera there may be the one just driven,
    // renumbered: the newest velocity request of each axis group goes, a
    // stop too.
    resendNewestVelocities();
}

void ViscaFamilyController::noteAnswersOwedBy(int address)
{
    if (repliesNameMessages())
        return;
    quint8 executing = completionOwed;
    bool firstAnswersOwed = ghostCount > 0 || ghostForgotten || outstanding.kind != Pending::None;
    for (const Command *cmd : sockets) {
        if (!cmd)
            continue;
        firstAnswersOwed |= ::awaitsAcknowledge(cmd);
        const bool running = cmd->status() == CommandStatus::Executing || cmd->status() == CommandStatus::Cancelling;
        if (running && cmd->socket() >= 1 && cmd->socket() <= 2)
            executing |= quint8(1 << cmd->socket());
    }
    if (!firstAnswersOwed && !executing)
        return;
    LeftAddress &left = leftAddresses[address];
    left.since = tickCount();
    left.firstAnswersOwed = firstAnswersOwed;
    left.completionsOwed = executing;
}

void ViscaFamilyController::expectAnswersOwedBy(int address)
{
    const LeftAddress owed = std::exchange(leftAddresses[address], LeftAddress());
    if (repliesNameMessages() || (!owed.firstAnswersOwed && !owed.completionsOwed)
        || ticksSince(owed.since) > quint32(lateDeliveryWindowMs))
        return;
    noteDisturbance();
    // Which late answer belongs to which packet is not known any more: no
    // first answer is harmless while they may come, nor a completion of a
    // socket that ran a command there.
    if (owed.firstAnswersOwed) {
        addGhost(0, false); // bytes no packet has
        if (!ghostForgotten || ticksSince(ghostForgottenAt) > ticksSince(owed.since)) {
            ghostForgotten = true;
            ghostForgottenAt = owed.since;
        }
    }
    for (int socket = 1; socket <= 2; ++socket) {
        if (!(owed.completionsOwed & (1 << socket)))
            continue;
        completionOwed |= quint8(1 << socket);
        completionOwedAt[socket] = owed.since;
        completionOwedBytes[socket] = 0;
    }
}

bool ViscaFamilyController::isRefreshable(const Command *velocity) const
{
    return !velocity->dirty() && !isOlderThanAMoveOfItsAxes(velocity) && !isSuperseded(velocity);
}

bool ViscaFamilyController::resendNewestVelocities()
{
    bool marked = false;
    for (Command *velocity : {static_cast<Command *>(&motion.ptVelocity),
                              static_cast<Command *>(&motion.zoomVelocity)}) {
        if (!isRefreshable(velocity))
            continue;
        velocity->markDirty();
        marked = true;
    }
    return marked;
}

void ViscaFamilyController::resendCurrentDrives()
{
    const auto resendDrive = [this](Command *velocity, bool moving) {
        if (moving && isCurrentVelocityRequest(velocity) && !isSuperseded(velocity))
            velocity->markDirty();
    };
    resendDrive(&motion.ptVelocity, motion.ptVelocity.isMoving());
    resendDrive(&motion.zoomVelocity, motion.zoomVelocity.isMoving());
}

bool ViscaFamilyController::applyCameraID()
{
    const int id = camera->getCameraID();
    // A VISCA address is 1-7: 0 is the controller, 8 the broadcast.
    if (id < 1 || id > 7) {
        qCWarning(lcPtz, "%s camera ID %d is outside 1-7, ignored; commands go to camera %d",
                  protocol.name, id, cameraAddress);
        return false;
    }
    // The packets given up and the completions owed stay counted until they
    // expire: the ID may change back before that, and their late answers
    // then name the camera's address again.
    cameraAddress = id;
    for (Command *cmd : qAsConst(addressed))
        cmd->setAddress(id);
    return true;
}

void ViscaFamilyController::onPanVelocityChanged(double v)
{
    // Both axes from the element: a move that did not complete may have
    // left a stop in the other one (stopAxesLeftBy).
    writePanVelocity(v);
    writeTiltVelocity(camera->getTiltVelocity());
    stampVelocityRequest(&motion.ptVelocity);
    const bool atOnce = !tiltChanged || drivesAtOnce(tiltChangedAt);
    panChanged = true;
    panChangedAt = tickCount();
    requestChanged(atOnce);
}

void ViscaFamilyController::onTiltVelocityChanged(double v)
{
    writePanVelocity(camera->getPanVelocity());
    writeTiltVelocity(v);
    stampVelocityRequest(&motion.ptVelocity);
    const bool atOnce = !panChanged || drivesAtOnce(panChangedAt);
    tiltChanged = true;
    tiltChangedAt = tickCount();
    requestChanged(atOnce);
}

void ViscaFamilyController::onZoomVelocityChanged(double v)
{
    writeZoomVelocity(v);
    stampVelocityRequest(&motion.zoomVelocity);
    requestChanged(true);
}

void ViscaFamilyController::onAutoFocusChanged(bool on)
{
    motion.autoFocus.setAutoFocus(on);
    cancelLongCommands();
    scheduleSend();
}

void ViscaFamilyController::stampVelocityRequest(Command *velocity)
{
    // Bytes the same as before (NaN, then 0) after a newer move of its axes:
    // the camera may hold that move, and the velocity goes out all the same.
    if (isOlderThanAMoveOfItsAxes(velocity))
        velocity->markDirty();
    stampRequest(velocity);
}

void ViscaFamilyController::stampRequest(const Command *cmd)
{
    if (SendState *state = sendStateOf(cmd)) {
        state->requestedAt = ++requestCount;
        state->confirmations = 0;
        state->restsEndedMove = false;
    }
}

quint64 ViscaFamilyController::requestedAt(const Command *cmd) const
{
    const SendState *state = sendStateOf(cmd);
    return state ? state->requestedAt : 0;
}

bool ViscaFamilyController::isCurrentVelocityRequest(const Command *velocity) const
{
    const SendState *state = sendStateOf(velocity);
    if (state && state->restsEndedMove)
        return false;
    return !isOlderThanAMoveOfItsAxes(velocity);
}

bool ViscaFamilyController::isOlderThanAMoveOfItsAxes(const Command *velocity) const
{
    const quint64 recall = motion.preset.action() == 2 ? requestedAt(&motion.preset) : 0;
    const Command *position = velocity == &motion.ptVelocity ? static_cast<const Command *>(&motion.ptPosition)
                                                            : &motion.zoomPosition;
    return qMax(requestedAt(position), recall) > requestedAt(velocity);
}

ViscaFamilyController::RequestStamps ViscaFamilyController::requestStamps() const
{
    RequestStamps stamps;
    stamps.panTiltVelocity = sendStates[PTVelocitySlot].requestedAt;
    stamps.panTiltPosition = sendStates[PTPositionSlot].requestedAt;
    stamps.zoomVelocity = sendStates[ZoomVelocitySlot].requestedAt;
    stamps.zoomPosition = sendStates[ZoomPositionSlot].requestedAt;
    // A preset recall moves pan, tilt and zoom; a save or a clear moves nothing.
    stamps.recall = motion.preset.action() == 2 ? sendStates[PresetSlot].requestedAt : 0;
    return stamps;
}

bool ViscaFamilyController::isSuperseded(const Command *cmd) const
{
    // Only the motion commands supersede each other.
    if (cmd != &motion.ptPosition && cmd != &motion.zoomPosition && cmd != &motion.preset
        && cmd != &motion.ptVelocity && cmd != &motion.zoomVelocity)
        return false;
    return isSuperseded(cmd, requestStamps());
}

bool ViscaFamilyController::isSuperseded(const Command *cmd, const RequestStamps &stamps) const
{
    if (cmd == &motion.ptPosition)
        return stamps.panTiltVelocity > stamps.panTiltPosition;
    if (cmd == &motion.zoomPosition)
        return stamps.zoomVelocity > stamps.zoomPosition;
    if (cmd == &motion.preset)
        return stamps.recall != 0 && qMax(stamps.panTiltVelocity, stamps.zoomVelocity) > stamps.recall;
    if (cmd == &motion.ptVelocity)
        return motion.ptVelocity.isMoving()
            && qMax(stamps.panTiltPosition, stamps.recall) > stamps.panTiltVelocity;
    if (cmd == &motion.zoomVelocity)
        return motion.zoomVelocity.isMoving()
            && qMax(stamps.zoomPosition, stamps.recall) > stamps.zoomVelocity;
    return false;
}

void ViscaFamilyController::dropSuperseded()
{
    // Dropping changes no request's place in the order: one look-up serves
    // the whole pass. Only the motion commands up to the preset supersede
    // each other, and they lead sendList.
    const RequestStamps stamps = requestStamps();
    for (int slot = 0; slot <= PresetSlot; ++slot) {
        Command *cmd = sendList.at(slot);
        SendState *state = &sendStates[slot];
        // A drive not yet written still goes, before the move of its axes
        // (sendList order): should the move be lost, the camera must not be
        // left with an older motion than the operator's last one.
        const bool keep = slot == PTVelocitySlot || slot == ZoomVelocitySlot;
        // Nothing to drop, superseded or not (a move never asked for is
        // superseded by every drive): the usual case of every request.
        if ((keep || !cmd->dirty()) && state->delivery == Delivery::Normal && state->resends == 0)
            continue;
        if (!isSuperseded(cmd, stamps))
            continue;
        const bool pending = (cmd->dirty() && !keep) || state->delivery != Delivery::Normal;
        // Not yet written, or owed, it would undo the newer request once sent.
        if (!keep)
            cmd->clearDirty();
        state->delivery = Delivery::Normal;
        state->resends = 0;
        if (pending)
            qCInfo(lcPtz) << "Dropped, asked for before a newer request of the same axes:"
                          << cmd->toString();
        if (pending)
            stopAxesLeftBy(cmd);
    }
}

void ViscaFamilyController::dropDrivesOvertakenBy(const Command *move)
{
    // An older drive still waiting to be written (its previous packet was in
    // flight) goes before the newer move of its axes or not at all: written
    // after the move, it would end it.
    for (Command *velocity : {static_cast<Command *>(&motion.ptVelocity),
                              static_cast<Command *>(&motion.zoomVelocity)}) {
        if (!velocity->dirty() || !isSuperseded(velocity))
            continue;
        const bool sameAxes = move == &motion.preset
                           || (velocity == &motion.ptVelocity ? move == &motion.ptPosition
                                                              : move == &motion.zoomPosition);
        if (!sameAxes)
            continue;
        velocity->clearDirty();
        if (SendState *state = sendStateOf(velocity)) {
            state->delivery = Delivery::Normal;
            state->resends = 0;
        }
        qCInfo(lcPtz) << "Dropped, asked for before a newer request of the same axes:"
                      << velocity->toString();
    }
}

bool ViscaFamilyController::stopAxesLeftBy(const Command *move)
{
    // Cancelled, dropped or given up, a move would have left its axes at
    // rest, and the camera may still hold what was asked for before it (VISCA
    // has no recall of some axes only, and a move that never ran ends no
    // drive). Each axis group the move was the newest request of gets a
    // stop; a group never asked to move before it has nothing to stop.
    if (!move->longRunning() || !isMotionCommand(move))
        return false;
    const quint64 at = requestedAt(move);
    if (at == 0)
        return false;
    const RequestStamps stamps = requestStamps();
    const auto stopGroup = [&](Command *velocity, const Command *position, quint64 drive, quint64 target) {
        if (move != &motion.preset && move != position)
            return false; // not one of its axes
        const quint64 others = qMax(qMax(drive, move == position ? 0 : target),
                                    move == &motion.preset ? 0 : stamps.recall);
        if (others == 0 || others > at)
            return false; // never asked to move, or covered by a newer request
        if (velocity == &motion.ptVelocity) {
            writePanVelocity(0);
            writeTiltVelocity(0);
        } else {
            writeZoomVelocity(0);
        }
        velocity->markDirty();
        // The stop is now the newest request of its axes, and goes again
        // like one if it is lost; but it is not the operator's velocity,
        // which the next connect must not bring back (restsEndedMove).
        stampRequest(velocity);
        if (SendState *state = sendStateOf(velocity)) {
            state->delivery = Delivery::Normal;
            state->resends = 0;
            state->restsEndedMove = true;
        }
        return true;
    };
    const bool panTilt = stopGroup(&motion.ptVelocity, &motion.ptPosition, stamps.panTiltVelocity,
                                   stamps.panTiltPosition);
    const bool zoom = stopGroup(&motion.zoomVelocity, &motion.zoomPosition, stamps.zoomVelocity,
                                stamps.zoomPosition);
    if (!panTilt && !zoom)
        return false;
    qCInfoLimited(lcPtz, "Stopping what a move that did not complete would have ended: %s",
                  qPrintable(move->toString()));
    scheduleSend();
    return true;
}

void ViscaFamilyController::writePanVelocity(double v)
{
    const quint8 direction = std::isnan(v) ? 0x03 : panDirection(v);
    motion.ptVelocity.setPanSpeed(direction == 0x03 ? 0 : panSpeedFor(v));
    motion.ptVelocity.setPanDirection(direction);
}

void ViscaFamilyController::writeTiltVelocity(double v)
{
    const quint8 direction = std::isnan(v) ? 0x03 : tiltDirection(v);
    motion.ptVelocity.setTiltSpeed(direction == 0x03 ? 0 : tiltSpeedFor(v));
    motion.ptVelocity.setTiltDirection(direction);
}

void ViscaFamilyController::writeZoomVelocity(double v)
{
    motion.zoomVelocity.setZoom(zoomDirection(v), v);
}

void ViscaFamilyController::onConnected()
{
    markResendCommands();
    cancelRefused = false;
    connectStepRan = true;
    linkUsed = false;
    clearOutstanding();
    cancelSocket(1);
    cancelSocket(2);
    deliverOwedCommands();
    // The camera's current requests go again, but unlike new requests they
    // supersede a move or a recall only when they drive: one asked for before
    // the camera first answered must still happen. A velocity a newer move or
    // recall of its axes replaced is no current request: its command keeps
    // what it holds (the old drive, or the stop a move that did not complete left).
    if (isCurrentVelocityRequest(&motion.ptVelocity)) {
        writePanVelocity(camera->getPanVelocity());
        writeTiltVelocity(camera->getTiltVelocity());
    }
    if (isCurrentVelocityRequest(&motion.zoomVelocity))
        writeZoomVelocity(camera->getZoomVelocity());
    motion.autoFocus.setAutoFocus(camera->getAutoFocus());
    // A drive a newer move superseded stays off the wire, and the move goes on.
    dropSuperseded();
    // A drive the camera took on the link before may not have survived it
    // (a camera switched off and on, a line re-plugged), however sure its
    // answers were: the element still asks for it.
    resendCurrentDrives();
    const bool driving = (motion.ptVelocity.isMoving() && !isSuperseded(&motion.ptVelocity))
                      || (motion.zoomVelocity.isMoving() && !isSuperseded(&motion.zoomVelocity));
    if (driving)
        cancelLongCommands();
    else
        resendLongCommandsInPlace();
    updateCameraControls();
}

void ViscaFamilyController::resendLongCommandsInPlace()
{
    // Written before the connect, it may have been in the camera's sockets
    // that the two cancels just cleared: it goes again after them.
    for (Command *cmd : sockets) {
        if (cmd && cmd->longRunning() && cmd->isWaiting() && !isSuperseded(cmd))
            cmd->markDirty();
    }
}

void ViscaFamilyController::onConnectionError(const QString &msg)
{
    qCWarningLimited(lcPtz) << "PTZ connection error:" << msg;
    onLinkLost();
}

void ViscaFamilyController::requestChanged(bool atOnce)
{
    dropSuperseded();
    cancelLongCommands();
    markResendCommands();
    // A joystick's stream of drives goes out as it comes, not after every
    // other camera's request of the pass. Inside the controller's own work
    // (a handler of a signal it emits while it takes an answer) the books
    // are not settled: the send step follows the work.
    if (atOnce && workDepth == 0)
        updateCameraControls();
    else
        scheduleSend();
}

bool ViscaFamilyController::drivesAtOnce(quint32 otherAxisChangedAt) const
{
    // Longer than a stick's update interval (10 to 60 a second).
    constexpr quint32 BothAxesWindowMs = 250;
    return ticksSince(otherAxisChangedAt) >= BothAxesWindowMs;
}

void ViscaFamilyController::scheduleSend()
{
    sendScheduled = true;
    // At most one event in the queue per controller, whatever ran meanwhile.
    if (sendPosted)
        return;
    sendPosted = true;
    PostedCall::post(this, [](QObject *self) { static_cast<ViscaFamilyController *>(self)->deferredSend(); });
}

void ViscaFamilyController::deferredSend()
{
    sendPosted = false;
    if (sendScheduled)
        updateCameraControls();
}

bool ViscaFamilyController::updateCameraControls()
{
    const WorkUnderWay work(workDepth);
    sendScheduled = false;
    if (!connection || !connection->isReadyToWrite())
        return false;
    expireCommands();
    if (awaitsFirstAnswer()) {
        qCDebug(lcPtz) << "updateCameraControls, return false: haven't ACK";
        return false;
    }
    if (sendPendingCancel() || sendBarrierOrConfirm())
        return true;
    for (Command *cmd : qAsConst(sendList)) {
        if (!cmd->dirty())
            continue;
        if (cmd->longRunning() && isSuperseded(cmd)) {
            cmd->clearDirty();
            if (stopAxesLeftBy(cmd))
                return updateCameraControls();
            continue;
        }
        switch (cmd->status()) {
        case CommandStatus::Sent:
        case CommandStatus::Executing:
            // A rewritten long command is cancelled in the camera and sent
            // again once released; a short one just follows after its release.
            if (cmd->longRunning() && cmd->status() == CommandStatus::Executing) {
                cmd->requestCancel();
                cancelSocket(cmd->socket());
                qCDebug(lcPtz) << "updateCameraControls, cancel" << cmd->toString();
                if (sendPendingCancel())
                    return true;
            }
            continue;
        case CommandStatus::Idle:
        case CommandStatus::Completed:
        case CommandStatus::Failed:
            // Still in its place while its own answer is being dispatched.
            if (isInPlace(cmd))
                continue;
            for (int place = 0; place < 2; ++place) {
                if (sockets[place])
                    continue;
                cmd->reset();
                if (!cmd->send(connection))
                    continue;
                linkUsed = true;
                sockets[place] = cmd;
                placeMessage[place] = writtenMessage();
                placeBytes[place] = qHash(cmd->packet());
                if (SendState *state = sendStateOf(cmd))
                    state->unsure = false;
                armPlaceTimer(place, Command::acknowledgeTimeout);
                if (cmd->longRunning())
                    dropDrivesOvertakenBy(cmd);
                commandWritten(cmd);
                return true;
            }
            continue;
        default:
            continue;
        }
    }
    if (refreshVelocitiesIfSettled())
        return updateCameraControls();
    return sendWhenIdle();
}

void ViscaFamilyController::noteDisturbance(Disturbance kind)
{
    refreshGroups = 0b11;
    if (kind == Disturbance::Seen)
        disturbanceSeen = true;
    awaitSettledLink();
}

void ViscaFamilyController::awaitSettledLink()
{
    refreshOwed = true;
    answeredSinceDisturbance = false;
    disturbedAt = tickCount();
    refreshTimer.start(lateDeliveryWindowMs + 50);
}

bool ViscaFamilyController::refreshVelocitiesIfSettled()
{
    if (!refreshOwed || !answeredSinceDisturbance
        || ticksSince(disturbedAt) <= quint32(lateDeliveryWindowMs) || sockets[0] || sockets[1]
        || hasOwedCommand())
        return false;
    refreshOwed = false;
    // Where answers may be copies, the axis groups go one at a time, each
    // alone in its window: the second packet's answer could be a copy of the
    // first's, and the doubt would come back after every refresh.
    const bool oneAtATime = answersMayBeCopies();
    bool marked = false;
    Command *const groups[] = {&motion.ptVelocity, &motion.zoomVelocity};
    for (int group = 0; group < 2; ++group) {
        const quint8 bit = quint8(1 << group);
        Command *velocity = groups[group];
        if (!(refreshGroups & bit))
            continue;
        if (!isRefreshable(velocity)) {
            refreshGroups &= quint8(~bit);
            continue;
        }
        if (marked && oneAtATime) {
            awaitSettledLink();
            break;
        }
        refreshGroups &= quint8(~bit);
        velocity->markDirty();
        marked = true;
    }
    // On a plain datagram link nearly every burst of commands has answers
    // that may be copies: that refresh is routine, not news for the log.
    if (marked && disturbanceSeen)
        qCInfoLimited(lcPtz, "%s velocities sent once more: the link was disturbed", protocol.name);
    else if (marked)
        qCDebugLimited(lcPtz, "%s velocities sent once more: answers may have been copies", protocol.name);
    if (refreshGroups == 0)
        disturbanceSeen = false;
    return marked;
}

void ViscaFamilyController::handleCameraResponse(const QByteArray &packet)
{
    const WorkUnderWay work(workDepth);
    if (takeOwnPacket(packet)) {
        cameraAnswered();
        return;
    }
    // A datagram is handed over whole: one without the terminator, or with
    // a second start byte inside, is noise that only reads like an answer.
    if (!isViscaPacketShape(packet)) {
        qCDebugLimited(lcPtz) << "Camera answer ignored, not a VISCA packet:" << toHexDump(packet);
        updateCameraControls();
        return;
    }
    const visca::Reply reply = protocol.decodeReply(packet);
    if (reply.type != ReplyType::Unknown) {
        cameraAnswered();
        answeredSinceDisturbance = true;
    }
    const bool owed = hasOwedCommand();
    bool sendStep = dispatchReply(reply, packet);
    // Any answer of the camera's (the probe's among them) says it is back.
    if (owed && reply.type != ReplyType::Unknown && motion.ptVelocity.matchesAddress(reply)
        && deliverOwedCommands())
        sendStep = true;
    if (sendStep)
        updateCameraControls();
}

bool ViscaFamilyController::dispatchReply(const visca::Reply &reply, const QByteArray &packet)
{
    const bool named = repliesNameMessages();
    const quint32 answered = named ? udp->answeredMessageId() : 0;

    int place = -1;
    bool toOutstanding = false;
    if (named) {
        // The sequence number names the message: 0 is the transport's greeting.
        if (answered != 0 && outstanding.kind != Pending::None && outstanding.message == answered)
            toOutstanding = true;
        for (int p = 0; p < 2 && answered != 0 && !toOutstanding; ++p) {
            if (sockets[p] && placeMessage[p] == answered)
                place = p;
        }
        // "Cancelled" or "no socket" for socket y answers a cancel, or the
        // command that held the socket: never a packet still awaiting its
        // acknowledge. Named so, it is the answer to an older message of the
        // same number (a camera that missed the RESET of a new link answers
        // a repeated number again), and the packet awaits its own.
        if (place >= 0 && ::awaitsAcknowledge(sockets[place]) && reply.type == ReplyType::Error
            && reply.socket != 0 && (reply.error == 4 || reply.error == 5))
            place = -1;
        if (answered == 0) {
            // The greeting's inquiry, or its interface clear passed back.
            if (reply.type == ReplyType::CompletionWithData)
                takeUnsolicitedData(reply);
            return false;
        }
    } else if (isSocketNumbered(reply)) {
        if (outstanding.kind == Pending::Cancel && outstanding.socket == reply.socket
            && reply.type == ReplyType::Error && (reply.error == 4 || reply.error == 5)) {
            toOutstanding = true;
        }
        for (int p = 0; p < 2 && !toOutstanding; ++p) {
            const Command *cmd = sockets[p];
            if (cmd && cmd->socket() == reply.socket
                && (cmd->status() == CommandStatus::Executing
                    || cmd->status() == CommandStatus::Cancelling))
                place = p;
        }
    } else if (isCameraAcknowledge(reply) || reply.type == ReplyType::Error
               || reply.type == ReplyType::CompletionWithData) {
        // A first answer: it belongs to the one packet that awaits it,
        // unless that one went in the header form (a camera answers in the
        // form it was sent; the link turned plain since on an answer to an
        // older plain packet). It awaits its own until its time-out.
        if (reply.type != ReplyType::CompletionWithData && fromCamera(reply))
            firstAnswerMayBeACopy();
        for (int p = 0; p < 2; ++p) {
            if (sockets[p] && ::awaitsAcknowledge(sockets[p]) && placeMessage[p] == 0)
                place = p;
        }
        if (place < 0 && outstanding.kind != Pending::None && outstanding.message == 0)
            toOutstanding = true;
        if (reply.type == ReplyType::CompletionWithData
            && (place >= 0 || !toOutstanding || outstanding.kind != Pending::Inquiry)) {
            takeUnsolicitedData(reply);
            return false;
        }
    }

    if (toOutstanding && fromCamera(reply)) {
        outstandingReply(reply);
        return true;
    }
    if (place >= 0 && sockets[place]->matchesAddress(reply)) {
        placeReply(place, reply, packet);
        return true;
    }
    if (reply.type == ReplyType::CompletionWithData) {
        takeUnsolicitedData(reply);
        return false;
    }
    // A first answer while no packet awaits one answers a ghost.
    if (!named && place < 0 && !toOutstanding && fromCamera(reply)
        && (isCameraAcknowledge(reply) || (reply.type == ReplyType::Error && reply.socket == 0)))
        firstAnswerTaken(-1);
    const Command *lastOffered = sockets[1] ? sockets[1] : sockets[0];
    reportIgnoredReply(reply, packet, lastOffered);
    return true;
}

void ViscaFamilyController::placeReply(int place, const visca::Reply &reply,
                                      const QByteArray &packet)
{
    Command *cmd = sockets[place];
    qCDebug(lcPtz) << "handleCameraResponse (" << cmd->typeName() << "):" << toHexString(packet);
    completionArrives(place, reply);
    if (cmd->status() == CommandStatus::Cancelling && reply.type == ReplyType::Completion) {
        // Its cancel was lost or came too late: the camera is done with it.
        qCDebug(lcPtz) << "Completed before its cancel:" << cmd->toString();
        commandAnswered(cmd);
        release(cmd);
        settleCancelledMove(cmd);
        return;
    }
    const bool firstAnswer = ::awaitsAcknowledge(cmd);
    const bool wasExecuting = cmd->status() == CommandStatus::Executing;
    const bool wasCancelled = cmd->status() == CommandStatus::Cancelling;
    if (!cmd->handleReply(reply)) {
        reportIgnoredReply(reply, packet, cmd);
        return;
    }
    if (firstAnswer)
        firstAnswerTaken(place);
    commandAnswered(cmd);
    switch (cmd->status()) {
    case CommandStatus::Completed:
        release(cmd);
        confirmIfUnsure(cmd);
        break;
    case CommandStatus::Failed:
        qCWarningLimited(lcPtz, "%s command failed: %s (socket %d)", protocol.name,
                  visca::errorName(reply.error), int(reply.socket));
        // Cancelled (4) and no socket (5) answer our own cancels.
        if (reply.error != 4 && reply.error != 5)
            reportError(QStringLiteral("%1 command failed: %2")
                            .arg(QLatin1String(protocol.name), QLatin1String(visca::errorName(reply.error))));
        release(cmd);
        // Both sockets busy (3): the motion asked for goes again, a few
        // times, then once a second while owed.
        // Cancelled or no socket (4, 5) without a cancel of ours: what the
        // camera ended in that socket was another packet, and this motion
        // goes again.
        if (isMotionCommand(cmd)
            && ((reply.error == 3 && reply.socket == 0)
                || (wasExecuting && (reply.error == 4 || reply.error == 5)))) {
            // The error may be a late one, and the command's own
            // completion still on its way.
            if (wasExecuting)
                completionMayStillCome(reply.socket, place);
            if (SendState *state = sendStateOf(cmd))
                state->unsure = false;
            resendIfUnanswered(cmd);
            scheduleSend();
            break;
        }
        if (wasCancelled)
            settleCancelledMove(cmd);
        else
            confirmIfUnsure(cmd);
        break;
    case CommandStatus::Cancelling:
        // The acknowledge of a command whose cancel was wanted before it came.
        cancelSocket(cmd->socket());
        qCDebug(lcPtz) << "handleCameraResponse, cancel (" << cmd->typeName() << ")";
        break;
    default:
        armPlaceTimer(place, cmd->remainingWait());
        break;
    }
    if (reply.type == ReplyType::Ack)
        socketReused(place);
}

void ViscaFamilyController::addGhost(size_t bytes, bool inquiry, bool stray)
{
    noteDisturbance();
    // Replies that name their message are never taken for another's.
    if (repliesNameMessages())
        return;
    expireGhosts();
    // One stray ghost keeps the doubt; a flood of copies renews it.
    if (stray && ghostCount > 0 && ghosts[ghostCount - 1].stray) {
        ghosts[ghostCount - 1].givenUpAt = tickCount();
        return;
    }
    if (ghostCount == int(ghosts.size())) {
        // Bounded: the oldest command ghost is the likeliest answered or
        // lost. Its bytes are no longer known, so no answer is harmless while
        // it may come. The inquiry ghosts stay: forgotten, a given-up
        // inquiry's late data would be taken for the barrier's own, and the
        // ghosts written before the barrier counted as resolved while their
        // answers are still to come (a move's resend went out at once, took
        // a late acknowledge for its own, and the drive before it went on).
        // Only a list of inquiry ghosts alone drops its oldest inquiry.
        int oldest = 0;
        while (oldest < ghostCount && ghosts[oldest].inquiry)
            ++oldest;
        removeGhosts(oldest < ghostCount ? oldest : 0, 1);
        ghostForgottenAt = tickCount();
        ghostForgotten = true;
    }
    ghosts[ghostCount++] = Ghost{bytes, inquiry, stray, tickCount()};
}

void ViscaFamilyController::expireGhosts()
{
    int expired = 0;
    while (expired < ghostCount && ticksSince(ghosts[expired].givenUpAt) > quint32(lateDeliveryWindowMs))
        ++expired;
    if (expired > 0)
        removeGhosts(0, expired);
}

void ViscaFamilyController::removeGhosts(int first, int count)
{
    std::move(ghosts.begin() + first + count, ghosts.begin() + ghostCount, ghosts.begin() + first);
    ghostCount -= count;
}

void ViscaFamilyController::packetFateUnknown(int place)
{
    addGhost(placeBytes[place], false);
}

void ViscaFamilyController::completionMayStillCome(int socket, int place)
{
    if (repliesNameMessages() || socket < 1 || socket > 2)
        return;
    completionOwed |= quint8(1 << socket);
    completionOwedAt[socket] = tickCount();
    completionOwedBytes[socket] = placeBytes[place];
}

void ViscaFamilyController::completionArrives(int place, const visca::Reply &reply)
{
    const quint8 bit = quint8(1 << reply.socket);
    if (reply.type != ReplyType::Completion || !(completionOwed & bit))
        return;
    completionOwed &= quint8(~bit);
    // Taken for a command with the very bytes, it changes nothing either way.
    if (ticksSince(completionOwedAt[reply.socket]) > quint32(lateDeliveryWindowMs)
        || completionOwedBytes[reply.socket] == placeBytes[place])
        return;
    // Its own or the one owed: a motion command goes once more after it.
    // If it was the one owed, this command's own answers are still to come,
    // and counted as a ghost's they are not taken for the next packet's.
    if (SendState *state = sendStateOf(sockets[place]))
        state->unsure = true;
    addGhost(placeBytes[place], false);
}

void ViscaFamilyController::firstAnswerTaken(int place)
{
    expireGhosts();
    // Packets travel in order: an acknowledge or an error is the oldest
    // command ghost's, if any. Taken by no packet, it answers no stray.
    int oldest = 0;
    while (oldest < ghostCount && (ghosts[oldest].inquiry || (place < 0 && ghosts[oldest].stray)))
        ++oldest;
    if (oldest == ghostCount) {
        // Nobody's answer: until a barrier or the late-delivery window
        // passes, an answer a packet takes may be another's.
        if (place < 0)
            addGhost(0, false, true);
        return;
    }
    // Taken for a packet that the late ones repeat byte for byte, it changes
    // nothing in the camera either way.
    if (ghostForgotten && ticksSince(ghostForgottenAt) > quint32(lateDeliveryWindowMs))
        ghostForgotten = false;
    bool harmless = place >= 0 && !ghostForgotten;
    for (int i = 0; i < ghostCount && harmless; ++i)
        harmless = ghosts[i].inquiry || (!ghosts[i].stray && ghosts[i].bytes == placeBytes[place]);
    removeGhosts(oldest, 1);
    if (place < 0)
        return;
    // Taken for the packet in the place, the answer is one packet's either
    // way: if it was the ghost's, the packet's own answer is still to come,
    // the newest of those the camera owes. Counted as a ghost in its stead,
    // that answer is not taken later for yet another packet's.
    addGhost(placeBytes[place], false);
    if (harmless)
        return;
    if (SendState *state = sendStateOf(sockets[place]))
        state->unsure = true;
}

bool ViscaFamilyController::answersMayBeCopies() const
{
    return !repliesNameMessages() && connection && connection->mayDeliverCopies();
}

void ViscaFamilyController::firstAnswerMayBeACopy()
{
    // Over a network a datagram may arrive twice, the copy after later ones,
    // and a copy of an earlier packet's acknowledge reads just like the one
    // a command awaits. A pan drive lost on the way counted as delivered: a
    // copy stood in for the answers of the zoom stop before it, and the
    // stop's own were taken for the drive's. The answers balance, so no rule
    // here sees it, and the camera never drove. A first answer that follows
    // another within the late-delivery window (no copy comes later) may be a
    // copy: the velocities go once more when the link settles. One alone in
    // its window is its packet's own.
    if (!answersMayBeCopies())
        return;
    if (firstAnswerSeen && ticksSince(firstAnswerAt) <= quint32(lateDeliveryWindowMs))
        noteDisturbance(Disturbance::MaybeCopies);
    firstAnswerAt = tickCount();
    firstAnswerSeen = true;
}

void ViscaFamilyController::confirmIfUnsure(Command *cmd)
{
    SendState *state = sendStateOf(cmd);
    if (!state || !state->unsure)
        return;
    state->unsure = false;
    // A bounded number of times per request (maxConfirmations).
    if (state->confirmations >= maxConfirmations || cmd->dirty() || !isMotionCommand(cmd))
        return;
    if (!isNewestOfItsAxes(cmd)) {
        // Sent again it would undo a newer request; the axes still its own
        // get what it would have left them.
        stopAxesLeftBy(cmd);
        return;
    }
    state->confirm = true;
    confirmWanted = true;
    scheduleSend();
}

void ViscaFamilyController::settleCancelledMove(Command *cmd)
{
    // Cancelled for a newer request, a move leaves its axes at rest, and
    // those the newer request does not take get a stop that says so: the
    // move may never have run, when its acknowledge or its cancel's answer
    // was a late one or a stray, and what ran before it would go on.
    if (SendState *state = sendStateOf(cmd))
        state->unsure = false;
    stopAxesLeftBy(cmd);
}

bool ViscaFamilyController::sendBarrierOrConfirm()
{
    if (!confirmWanted)
        return false;
    // An inquiry first: once its data answer is in, every ghost has been
    // answered or lost, and the one resend of each command cannot have its
    // answer taken by them.
    expireGhosts();
    if (ghostCount > 0 && !barrierSent && sendInquiry(&probe)) {
        barrierSent = true;
        return true;
    }
    // The inquiry answered, refused or lost.
    confirmWanted = false;
    barrierSent = false;
    for (int i = 0; i < sendStates.size(); ++i) {
        Command *cmd = sendList[i];
        if (!sendStates[i].confirm)
            continue;
        sendStates[i].confirm = false;
        if (cmd->dirty() || !isMotionCommand(cmd))
            continue;
        if (!isNewestOfItsAxes(cmd)) {
            stopAxesLeftBy(cmd); // a newer request took some of its axes meanwhile
            continue;
        }
        ++sendStates[i].confirmations;
        qCInfoLimited(lcPtz, "Sent again, its answer may have been a late one of a packet given up: %s",
                      qPrintable(cmd->toString()));
        cmd->markDirty();
    }
    return false;
}

bool ViscaFamilyController::isNewestOfItsAxes(const Command *cmd) const
{
    return isVelocityCommand(cmd) ? !isOlderThanAMoveOfItsAxes(cmd) : !isOwedSuperseded(cmd);
}

void ViscaFamilyController::socketReused(int place)
{
    // The camera acknowledged into a socket that the command in the other
    // place was thought to hold: that one is done there (its completion was
    // lost), or its own acknowledge was not its own and it never ran.
    Command *cmd = sockets[place];
    Command *other = sockets[1 - place];
    if (!cmd || !other || other->socket() != cmd->socket()
        || (other->status() != CommandStatus::Executing && other->status() != CommandStatus::Cancelling))
        return;
    const bool fateUnknown = other->status() == CommandStatus::Executing && isMotionCommand(other);
    qCDebug(lcPtz) << "Socket taken again, released:" << other->toString();
    const bool cancelled = other->status() == CommandStatus::Cancelling;
    if (fateUnknown)
        packetFateUnknown(1 - place);
    release(other);
    if (cancelled)
        settleCancelledMove(other);
    if (fateUnknown)
        resendIfUnanswered(other);
    // Either way this acknowledge may be a late one or a copy, and the
    // packet it was taken for lost: that one goes once more when done. (A
    // copy of the acknowledge of a focus command still running in socket 1,
    // taken for a move's, and then the focus command's completion, ended a
    // move that never reached the camera, and the drive before it went on.)
    if (!cancelled) {
        if (SendState *state = sendStateOf(cmd))
            state->unsure = true;
    }
}

void ViscaFamilyController::outstandingReply(const visca::Reply &reply)
{
    expireGhosts();
    // Neither an inquiry nor a cancel is acknowledged or takes a socket: a
    // late answer of a command's, and the packet still awaits its own. A
    // cancel takes no error for socket 0 either while a command given up
    // before it may still be answered: packets travel in order, and the
    // given-up one's answer comes first. Taken for the cancel's, a drive's
    // late syntax error switched cancels off until the next connect; if it
    // was the cancel's, the cancel's time-out gives it up, and a cancel once
    // the late answers are over learns the refusal.
    if (reply.type == ReplyType::Ack || (reply.type == ReplyType::Error && reply.error == 3)
        || (outstanding.kind == Pending::Cancel && reply.type == ReplyType::Error && reply.socket == 0
            && commandGhostWaits())) {
        firstAnswerTaken(-1);
        return;
    }
    // "Cancelled" or "no socket" for the other socket answers an older
    // message of the same number (a camera that missed the RESET of a new
    // link answers a repeated number again): the cancel went unexecuted, and
    // its time-out gives it up.
    if (outstanding.kind == Pending::Cancel && isSocketNumbered(reply) && reply.socket != outstanding.socket) {
        qCDebugLimited(lcPtz) << "Answer for socket" << int(reply.socket) << "ignored: the cancel of socket"
                              << outstanding.socket << "awaits its own";
        return;
    }
    const Outstanding answeredPacket = outstanding;
    if (answeredPacket.kind == Pending::Inquiry && reply.type == ReplyType::CompletionWithData) {
        // Packets travel in order: every ghost written before the inquiry
        // that answered has been answered or lost by now.
        int answered = 0;
        while (answered < ghostCount && !ghosts[answered].inquiry)
            ++answered;
        const bool mayBeGivenUpInquirys = answered < ghostCount;
        removeGhosts(0, qMin(ghostCount, answered + 1));
        ghostForgotten = false; // it was written before the barrier too
        // The data may be the answer of an inquiry given up before the
        // barrier: its own is then still to come, and taken for the resend
        // it stands guard for, it would shift every later answer by one.
        // It waits for its own until its time-out.
        if (mayBeGivenUpInquirys && barrierSent && answeredPacket.query == &probe)
            return;
    } else if (!isSocketNumbered(reply)) {
        // An error for socket 0 may be a given-up command's first answer;
        // "cancelled" or "no socket" for a socket never is.
        firstAnswerTaken(-1);
    }
    outstanding = Outstanding();
    outstandingTimer.stop();
    if (answeredPacket.kind == Pending::Cancel) {
        if (reply.type == ReplyType::Error && reply.socket == answeredPacket.socket
            && (reply.error == 4 || reply.error == 5)) {
            // The socket is empty now, whatever the cancel was written for
            // (the connect's cancels find the commands written before it).
            for (Command *cmd : sockets) {
                if (cmd && cmd->socket() == reply.socket
                    && (cmd->status() == CommandStatus::Cancelling
                        || cmd->status() == CommandStatus::Executing)) {
                    const bool cancelled = cmd->status() == CommandStatus::Cancelling;
                    cmd->handleReply(reply);
                    qCWarningLimited(lcPtz, "%s command failed: %s (socket %d)", protocol.name,
                              visca::errorName(reply.error), int(reply.socket));
                    commandAnswered(cmd);
                    release(cmd);
                    if (cancelled) {
                        settleCancelledMove(cmd);
                    } else if (isVelocityCommand(cmd)) {
                        // A drive or a stop completes at once: no cancel was
                        // meant for it, and the answer may be another
                        // command's in that socket. It goes again.
                        resendIfUnanswered(cmd);
                    }
                }
            }
            return;
        }
        if (reply.type == ReplyType::Error && reply.socket == 0 && reply.error == 2) {
            // A model without cancel: what runs ends with its completion.
            cancelRefused = true;
            cancelWanted = 0;
            qCInfo(lcPtz, "Cancel refused by the camera (%s), not sent again until the next "
                          "connect", visca::errorName(reply.error));
        } else if (reply.type == ReplyType::Error) {
            // Not carried out this time (a camera busy with something it
            // cannot break off): the move ends with its completion, and the
            // next superseded one is cancelled again.
            qCInfoLimited(lcPtz, "Cancel of socket %d not carried out by the camera (%s)",
                          answeredPacket.socket, visca::errorName(reply.error));
        }
        return;
    }
    visca::Query *query = answeredPacket.query;
    if (reply.type == ReplyType::CompletionWithData) {
        if (query == &probe)
            takeUnsolicitedData(reply);
        else if (query->handleReply(reply))
            inquiryAnswered(query);
        query->reset();
        return;
    }
    query->reset();
    if (reply.type != ReplyType::Error)
        return;
    if (query == &probe)
        qCDebug(lcPtz) << "Probe refused by the camera:" << probe.toString();
    else
        inquiryRefused(query);
}

bool ViscaFamilyController::sendPendingCancel()
{
    for (int socket = 1; socket <= 2; ++socket) {
        const quint8 bit = quint8(1 << socket);
        if (!(cancelWanted & bit))
            continue;
        cancelWanted &= quint8(~bit);
        if (cancelRefused || !connection)
            continue;
        motion.cancel.setAddress(cameraAddress);
        motion.cancel.setSocket(socket);
        if (!motion.cancel.send(connection))
            continue;
        linkUsed = true;
        outstanding.kind = Pending::Cancel;
        outstanding.socket = socket;
        outstanding.query = nullptr;
        outstanding.message = writtenMessage();
        outstanding.sentAt = tickCount();
        outstandingTimer.start(Command::acknowledgeTimeout);
        qCDebug(lcPtz, "Cancelling command in socket %d...", socket);
        return true;
    }
    return false;
}

bool ViscaFamilyController::sendInquiry(visca::Query *query)
{
    if (!connection || awaitsFirstAnswer())
        return false;
    query->reset();
    if (!query->send(connection))
        return false;
    linkUsed = true;
    outstanding.kind = Pending::Inquiry;
    outstanding.socket = 0;
    outstanding.query = query;
    outstanding.message = writtenMessage();
    outstanding.sentAt = tickCount();
    outstandingTimer.start(Command::acknowledgeTimeout);
    return true;
}

void ViscaFamilyController::clearOutstanding()
{
    if (outstanding.query)
        outstanding.query->reset();
    outstanding = Outstanding();
    outstandingTimer.stop();
}

void ViscaFamilyController::expireOutstanding()
{
    if (outstanding.kind == Pending::None
        || ticksSince(outstanding.sentAt) < quint32(Command::acknowledgeTimeout))
        return;
    const Outstanding lost = outstanding;
    clearOutstanding();
    if (lost.kind == Pending::Inquiry)
        addGhost(0, true);
    if (lost.kind == Pending::Cancel) {
        // Not sent again: what follows must not wait for it, and the command
        // it was for ends with its completion or its time-out.
        qCDebug(lcPtz, "Cancel of socket %d not answered", lost.socket);
        return;
    }
    if (lost.query == &probe)
        return;
    inquiryUnanswered(lost.query);
}

void ViscaFamilyController::onOutstandingTimeout()
{
    const WorkUnderWay work(workDepth);
    if (outstanding.kind == Pending::None)
        return;
    const quint32 elapsed = ticksSince(outstanding.sentAt);
    if (elapsed < quint32(Command::acknowledgeTimeout)) {
        outstandingTimer.start(int(quint32(Command::acknowledgeTimeout) - elapsed));
        return;
    }
    expireOutstanding();
    updateCameraControls();
}

quint32 ViscaFamilyController::writtenMessage() const
{
    return repliesNameMessages() ? udp->lastMessageId() : 0;
}

bool ViscaFamilyController::repliesNameMessages() const
{
    return udp && udp == connection.data() && udp->answersNameTheirMessage();
}

bool ViscaFamilyController::awaitsFirstAnswer() const
{
    return awaitsAcknowledge() || outstanding.kind != Pending::None;
}

void ViscaFamilyController::cancelSocket(int socket)
{
    // Written by the send step as soon as nothing awaits its first answer.
    if (!connection || socket < 1 || socket > 2 || cancelRefused)
        return;
    cancelWanted |= quint8(1 << socket);
}

void ViscaFamilyController::cancelLongCommands()
{
    for (Command *cmd : sockets) {
        if (cmd && cmd->longRunning() && cmd->isWaiting()) {
            cmd->requestCancel();
            cancelSocket(cmd->socket());
            qCDebug(lcPtz) << "cancelLongCommands()";
        }
    }
}

void ViscaFamilyController::clearQueuedCommands()
{
    qCDebug(lcPtz) << "clearQueuedCommands()";
    for (Command *cmd : sockets) {
        if (cmd)
            release(cmd);
    }
    clearOutstanding();
    cancelWanted = 0;
}

void ViscaFamilyController::onLinkLost()
{
    // A link that ends before anything went on it lost nothing: a UDP
    // transport closes and opens again when the element gives it the
    // camera's address, after it held back the packets of the connect step
    // (a thousand cameras refreshed their velocities five seconds after the
    // start for nothing). A camera that had packets on the link may have
    // been switched off or re-plugged, whatever their answers said.
    if (linkUsed || somethingInFlight())
        noteDisturbance();
    giveUpWhatWasInFlight();
}

bool ViscaFamilyController::commandGhostWaits() const
{
    for (int i = 0; i < ghostCount; ++i) {
        if (!ghosts[i].inquiry && !ghosts[i].stray)
            return true;
    }
    return false;
}

bool ViscaFamilyController::somethingInFlight() const
{
    return sockets[0] || sockets[1] || outstanding.kind != Pending::None || ghostCount > 0 || completionOwed;
}

void ViscaFamilyController::giveUpWhatWasInFlight()
{
    // Written on the link that went, a command may still reach the camera,
    // or not: a motion command still the newest of its axes goes again.
    for (int place = 0; place < 2; ++place) {
        Command *cmd = sockets[place];
        if (cmd && cmd->status() == CommandStatus::Cancelling) {
            // Its cancel went with the link: the camera may have ended the
            // move, or never run it.
            release(cmd);
            settleCancelledMove(cmd);
            continue;
        }
        if (!cmd)
            continue;
        // A move the camera took runs on, or ended with the link (a camera
        // switched off), and the connect step's cancels end it in any case:
        // still the newest request of its axes, it goes again after them.
        const bool running = cmd->status() == CommandStatus::Executing && cmd->longRunning();
        const bool fateUnknown = isFateUnknown(cmd);
        if (!fateUnknown && !running)
            continue;
        if (cmd->status() == CommandStatus::Executing)
            completionMayStillCome(cmd->socket(), place);
        if (fateUnknown)
            packetFateUnknown(place);
        release(cmd);
        if (cmd->dirty() || !isMotionCommand(cmd))
            continue;
        if (isNewestOfItsAxes(cmd))
            cmd->markDirty();
        else
            stopAxesLeftBy(cmd); // a recall some of whose axes a newer request took

    }
    if (outstanding.kind == Pending::Inquiry)
        addGhost(0, true);
    clearQueuedCommands();
    scheduleSend();
}

bool ViscaFamilyController::isFateUnknown(const Command *cmd) const
{
    // A drive or a stop completes at once: acknowledged without its
    // completion, it may have taken another packet's acknowledge. A move
    // whose acknowledge may have been a late one of a packet given up may
    // never have run either.
    if (::awaitsAcknowledge(cmd))
        return true;
    if (cmd->status() != CommandStatus::Executing)
        return false;
    if (isVelocityCommand(cmd))
        return true;
    const SendState *state = sendStateOf(cmd);
    return state && state->unsure;
}

void ViscaFamilyController::expireCommands()
{
    expireOutstanding();
    for (Command *cmd : sockets) {
        if (!cmd || !cmd->isExpired())
            continue;
        const bool fateUnknown = isFateUnknown(cmd);
        const bool cancelled = cmd->status() == CommandStatus::Cancelling;
        if (cmd->status() == CommandStatus::Executing)
            completionMayStillCome(cmd->socket(), cmd == sockets[0] ? 0 : 1);
        if (fateUnknown)
            packetFateUnknown(cmd == sockets[0] ? 0 : 1);
        if (cmd->socket() != 0)
            cancelSocket(cmd->socket());
        release(cmd);
        if (fateUnknown)
            resendIfUnanswered(cmd);
        else if (cancelled)
            settleCancelledMove(cmd);
    }
}

void ViscaFamilyController::resendIfUnanswered(Command *cmd)
{
    SendState *state = sendStateOf(cmd);
    if (!state)
        return;
    if (isSuperseded(cmd) || (isMotionCommand(cmd) && isOwedSuperseded(cmd))) {
        // Sent again, it would undo the newer request of the same axes.
        state->resends = 0;
        state->delivery = Delivery::Normal;
        stopAxesLeftBy(cmd);
        return;
    }
    if (cmd->dirty()) {
        state->resends = 0; // rewritten meanwhile: the newer request goes out anyway
        return;
    }
    if (state->resends < maxResends) {
        ++state->resends;
        cmd->markDirty();
        qCInfoLimited(lcPtz, "Resending unacknowledged command (%d of %d): %s", int(state->resends),
               maxResends, qPrintable(cmd->toString()));
        return;
    }
    state->resends = 0;
    noteDisturbance();
    // Said once, not again each time an owed command is tried while the
    // camera stays away.
    if (state->delivery == Delivery::Normal)
        qCWarningLimited(lcPtz, "Command given up, no acknowledge after %d resends: %s", maxResends,
                  qPrintable(cmd->toString()));
    if (!isMotionCommand(cmd))
        return;
    // A drive or a stop that never arrived leaves the camera moving, and a
    // move or a recall that never arrived leaves it with the motion before
    // it: it is owed until the camera answers again.
    state->delivery = Delivery::Owed;
    if (!probeTimer.isActive()) {
        lastProbeTime = tickCount();
        probeTimer.start(probeInterval);
    }
}

bool ViscaFamilyController::deliverOwedCommands()
{
    bool delivered = false;
    for (int i = 0; i < sendStates.size(); ++i) {
        if (sendStates[i].delivery != Delivery::Owed)
            continue;
        if (isOwedSuperseded(sendList[i])) {
            sendStates[i].delivery = Delivery::Normal;
            // Dropped for a newer request of some of its axes, a recall
            // leaves the others as it would have: at rest.
            if (stopAxesLeftBy(sendList[i]))
                delivered = true;
            continue;
        }
        sendStates[i].delivery = Delivery::Redelivering;
        sendList[i]->markDirty();
        delivered = true;
    }
    if (delivered)
        probeTimer.stop();
    return delivered;
}

void ViscaFamilyController::commandAnswered(const Command *cmd)
{
    // Executing after an answer: just acknowledged.
    if (cmd->longRunning() && cmd->status() == CommandStatus::Executing)
        dropOwedSupersededBy(cmd);
    SendState *state = sendStateOf(cmd);
    if (!state)
        return;
    // A drive or a stop counts as answered with its completion, which
    // follows its acknowledge at once: a camera that only acknowledges gets
    // it again a bounded number of times.
    if (!(isVelocityCommand(cmd) && cmd->status() == CommandStatus::Executing)
        && cmd->status() != CommandStatus::Failed)
        state->resends = 0;
    if (state->delivery == Delivery::Normal)
        return;
    qCInfo(lcPtz, "Command delivered after the camera came back: %s", qPrintable(cmd->toString()));
    state->delivery = Delivery::Normal;
}

void ViscaFamilyController::dropOwedSupersededBy(const Command *acknowledged)
{
    // A preset recall moves pan, tilt and zoom.
    const bool recall = acknowledged == &motion.preset;
    for (Command *velocity : {static_cast<Command *>(&motion.ptVelocity),
                              static_cast<Command *>(&motion.zoomVelocity)}) {
        const bool sameAxes = recall
                           || (velocity == &motion.ptVelocity ? acknowledged == &motion.ptPosition
                                                              : acknowledged == &motion.zoomPosition);
        SendState *state = sendStateOf(velocity);
        if (!sameAxes || !state || state->delivery != Delivery::Owed)
            continue;
        state->delivery = Delivery::Normal;
        qCInfo(lcPtz, "Owed command replaced by a newer move: %s", qPrintable(velocity->toString()));
    }
}

void ViscaFamilyController::probeCamera()
{
    if (!hasOwedCommand()) {
        probeTimer.stop();
        return;
    }
    expireOutstanding();
    const quint32 elapsed = ticksSince(lastProbeTime);
    if (elapsed < quint32(probeInterval)) {
        probeTimer.start(int(quint32(probeInterval) - elapsed));
        return;
    }
    probeTimer.start(probeInterval);
    // A packet awaiting its first answer tries the camera already.
    if (!connection || !connection->isReadyToWrite() || awaitsFirstAnswer())
        return;
    if (!sendInquiry(&probe))
        return;
    lastProbeTime = tickCount();
    qCDebug(lcPtz) << "Probing the camera:" << probe.toString();
}

void ViscaFamilyController::armPlaceTimer(int place, quint32 waitMs)
{
    // Commands follow each other every few tens of milliseconds: a timer
    // already due no later than this deadline is left to run, and when it
    // fires early it is armed again for what remains.
    const quint32 wait = qMax<quint32>(1, waitMs);
    const quint32 due = tickCount() + wait;
    if (placeTimers[place].isActive() && qint32(placeDue[place] - due) <= 0)
        return;
    placeDue[place] = due;
    placeTimers[place].start(int(wait));
}

void ViscaFamilyController::onPlaceTimeout(int place)
{
    const WorkUnderWay work(workDepth);
    Command *cmd = sockets[place];
    if (!cmd)
        return;
    if (!cmd->hasExpired()) {
        // The tick count has not reached the time-out yet (timer granularity),
        // or the command was acknowledged and now awaits its completion.
        armPlaceTimer(place, cmd->remainingWait());
        return;
    }
    onCommandReachedTimeout(cmd);
}

void ViscaFamilyController::onCommandReachedTimeout(Command *cmd)
{
    // Beyond waiting for an acknowledge, this also releases an acknowledged
    // command past its time-out without waiting for the next request.
    if (!cmd || !isInPlace(cmd) || !cmd->hasExpired())
        return;
    qCInfoLimited(lcPtz) << "onCommandReachedTimeout()" << cmd->toString();
    expireCommands();
    updateCameraControls();
}

void ViscaFamilyController::release(Command *cmd)
{
    cmd->reset();
    for (int place = 0; place < 2; ++place) {
        // The place timer runs on: a command placed soon after keeps it,
        // and a look at an empty place costs nothing.
        if (sockets[place] == cmd)
            sockets[place] = nullptr;
    }
}

bool ViscaFamilyController::isInPlace(const Command *cmd) const
{
    return sockets[0] == cmd || sockets[1] == cmd;
}

int ViscaFamilyController::sendIndexOf(const Command *cmd) const
{
    if (cmd == &motion.ptVelocity)
        return PTVelocitySlot;
    if (cmd == &motion.ptPosition)
        return PTPositionSlot;
    if (cmd == &motion.zoomVelocity)
        return ZoomVelocitySlot;
    if (cmd == &motion.zoomPosition)
        return ZoomPositionSlot;
    if (cmd == &motion.preset)
        return PresetSlot;
    if (cmd == &motion.autoFocus)
        return AutoFocusSlot;
    return sendList.indexOf(const_cast<Command *>(cmd), MotionSlotCount);
}

ViscaFamilyController::SendState *ViscaFamilyController::sendStateOf(const Command *cmd)
{
    const int index = sendIndexOf(cmd);
    if (index < 0)
        return nullptr;
    if (index >= sendStates.size())
        sendStates.resize(sendList.size()); // once: sendList is complete by now
    return &sendStates[index];
}

const ViscaFamilyController::SendState *ViscaFamilyController::sendStateOf(const Command *cmd) const
{
    const int index = sendIndexOf(cmd);
    return index >= 0 && index < sendStates.size() ? &sendStates[index] : nullptr;
}

bool ViscaFamilyController::isVelocityCommand(const Command *cmd) const
{
    return cmd == &motion.ptVelocity || cmd == &motion.zoomVelocity;
}

bool ViscaFamilyController::isMotionCommand(const Command *cmd) const
{
    return isVelocityCommand(cmd) || cmd == &motion.ptPosition || cmd == &motion.zoomPosition
        || (cmd == &motion.preset && motion.preset.action() == 2);
}

bool ViscaFamilyController::isOwedSuperseded(const Command *cmd) const
{
    if (isVelocityCommand(cmd))
        return isSuperseded(cmd);
    // A move goes again only while it is the newest request of its axes:
    // sent later, it would undo a newer move or recall too.
    const quint64 at = requestedAt(cmd);
    const RequestStamps stamps = requestStamps();
    const quint64 panTilt = qMax(stamps.panTiltVelocity, stamps.panTiltPosition);
    const quint64 zoom = qMax(stamps.zoomVelocity, stamps.zoomPosition);
    if (cmd == &motion.ptPosition)
        return qMax(panTilt, stamps.recall) > at;
    if (cmd == &motion.zoomPosition)
        return qMax(zoom, stamps.recall) > at;
    if (cmd == &motion.preset)
        return motion.preset.action() != 2 || qMax(panTilt, zoom) > at;
    return true;
}

bool ViscaFamilyController::hasOwedCommand() const
{
    for (const SendState &state : sendStates) {
        if (state.delivery == Delivery::Owed)
            return true;
    }
    return false;
}

bool ViscaFamilyController::awaitsAcknowledge() const
{
    for (const Command *cmd : sockets) {
        if (cmd && ::awaitsAcknowledge(cmd))
            return true;
    }
    return false;
}

bool ViscaFamilyController::hasDirtyCommand() const
{
    for (const Command *cmd : sendList) {
        if (cmd->dirty())
            return true;
    }
    return false;
}

bool ViscaFamilyController::hasLongCommandUnderWay() const
{
    for (const Command *cmd : sendList) {
        if (cmd->longRunning() && (cmd->dirty() || isInPlace(cmd)))
            return true;
    }
    return false;
}

void ViscaFamilyController::askWhenIdle()
{
    // Anything on its way asks the camera already.
    if (!connection || !connection->isReadyToWrite() || awaitsFirstAnswer() || hasDirtyCommand())
        return;
    expireOutstanding();
    if (awaitsFirstAnswer() || !sendInquiry(&probe))
        return;
    lastProbeTime = tickCount();
}

bool ViscaFamilyController::writeLastStop()
{
    // Straight onto the wire, past the places: nothing will wait for the answers.
    for (Command *cmd : {static_cast<Command *>(&motion.ptVelocity),
                         static_cast<Command *>(&motion.zoomVelocity)}) {
        if (isInPlace(cmd))
            release(cmd);
    }
    writePanVelocity(0);
    writeTiltVelocity(0);
    writeZoomVelocity(0);
    // Nothing answers a refusal after this: a camera that missed a message
    // must take these whatever their numbers would have been.
    if (repliesNameMessages())
        udp->restartSequence();
    motion.ptVelocity.reset();
    motion.ptVelocity.send(connection);
    motion.zoomVelocity.reset();
    motion.zoomVelocity.send(connection);
    return false;
}

bool ViscaFamilyController::isBusy() const
{
    return hasDirtyCommand() || sockets[0] || sockets[1];
}

bool ViscaFamilyController::takeOwnPacket(const QByteArray &)
{
    return false;
}

void ViscaFamilyController::takeUnsolicitedData(const visca::Reply &)
{
}

void ViscaFamilyController::inquiryAnswered(visca::Query *)
{
}

void ViscaFamilyController::inquiryRefused(visca::Query *)
{
}

void ViscaFamilyController::inquiryUnanswered(visca::Query *)
{
}

void ViscaFamilyController::reportIgnoredReply(const visca::Reply &, const QByteArray &,
                                               const Command *)
{
}

bool ViscaFamilyController::sendWhenIdle()
{
    return false;
}

void ViscaFamilyController::commandWritten(Command *)
{
}

void ViscaFamilyController::markResendCommands()
{
}
