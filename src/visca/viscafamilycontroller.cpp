#include "visca/viscafamilycontroller.h"

#include "camera/ptzcamera.h"
#include "common/hexstring.h"
#include "common/logging.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "visca/viscaframing.h"

using visca::Command;
using visca::CommandStatus;
using visca::ReplyType;

namespace {

quint8 panDirection(double v) { return v > 0 ? 0x02 : v < 0 ? 0x01 : 0x03; }
// VISCA tilts up with 0x01: a positive velocity.
quint8 tiltDirection(double v) { return v > 0 ? 0x01 : v < 0 ? 0x02 : 0x03; }
int zoomDirection(double v) { return v > 0 ? 2 : v < 0 ? 3 : 0; }

bool awaitsAcknowledge(const Command *cmd)
{
    return cmd->status() == CommandStatus::Sent || cmd->status() == CommandStatus::CancelRequested;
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

    sendList = {&motion.ptVelocity, &motion.ptPosition, &motion.zoomVelocity,
                &motion.zoomPosition, &motion.preset, &motion.autoFocus};
    addressed = sendList;
    addressed.append(&probe);

    for (int place = 0; place < 2; ++place) {
        placeTimers[place].setSingleShot(true);
        placeTimers[place].setTimerType(Qt::PreciseTimer);
        connect(&placeTimers[place], &QTimer::timeout, this, [this, place] { onPlaceTimeout(place); });
    }
    probeTimer.setSingleShot(true);
    probeTimer.setTimerType(Qt::PreciseTimer);
    connect(&probeTimer, &QTimer::timeout, this, &ViscaFamilyController::probeCamera);
}

ViscaFamilyController::~ViscaFamilyController()
{
    sockets = {};
}

void ViscaFamilyController::setConnection(PTZCameraConnection *newConnection)
{
    disconnectFromConnection();
    PTZCameraController::setConnection(newConnection);
    if (!newConnection)
        return;
    newConnection->setPackerParser(visca::parsePacket);
    connect(newConnection, &PTZCameraConnection::connected, this, [this] { onConnected(); });
    connect(newConnection, &PTZCameraConnection::disconnected, this,
            &ViscaFamilyController::clearQueuedCommands);
    connect(newConnection, &PTZCameraConnection::packetRead, this,
            &ViscaFamilyController::handleCameraResponse);
    connect(newConnection, &PTZCameraConnection::readyToWrite, this,
            &ViscaFamilyController::updateCameraControls);
    connect(newConnection, &PTZCameraConnection::error, this,
            &ViscaFamilyController::onConnectionError);
}

// Absolute moves run at half the maximum speed.
void ViscaFamilyController::setPanPosition(double value)
{
    motion.ptPosition.setPanSpeed(static_cast<quint8>(camera->limitsRef().maxPanSpeed / 2));
    motion.ptPosition.setPanPosition(value);
    requestChanged();
}

void ViscaFamilyController::setTiltPosition(double value)
{
    motion.ptPosition.setTiltSpeed(static_cast<quint8>(camera->limitsRef().maxTiltSpeed / 2));
    motion.ptPosition.setTiltPosition(value);
    requestChanged();
}

void ViscaFamilyController::setZoomPosition(double value)
{
    motion.zoomPosition.setZoomPosition(value);
    requestChanged();
}

void ViscaFamilyController::savePreset(int slot)
{
    motion.preset.setAction(1);
    motion.preset.setPresetNumber(slot);
    requestChanged();
}

void ViscaFamilyController::loadPreset(int slot)
{
    motion.preset.setAction(2);
    motion.preset.setPresetNumber(slot);
    requestChanged();
}

void ViscaFamilyController::clearPreset(int slot)
{
    motion.preset.setAction(0);
    motion.preset.setPresetNumber(slot);
    requestChanged();
}

void ViscaFamilyController::onCameraIDChanged(int)
{
    const int id = camera->getCameraID();
    for (Command *cmd : qAsConst(addressed))
        cmd->setAddress(id);
    markResendCommands();
    updateCameraControls();
}

void ViscaFamilyController::onPanVelocityChanged(double v)
{
    writePanVelocity(v);
    requestChanged();
}

void ViscaFamilyController::onTiltVelocityChanged(double v)
{
    writeTiltVelocity(v);
    requestChanged();
}

void ViscaFamilyController::onZoomVelocityChanged(double v)
{
    writeZoomVelocity(v);
    requestChanged();
}

void ViscaFamilyController::onAutoFocusChanged(bool on)
{
    motion.autoFocus.setAutoFocus(on);
    cancelLongCommands();
    updateCameraControls();
}

void ViscaFamilyController::writePanVelocity(double v)
{
    motion.ptVelocity.setPanSpeed(camera->limitsRef().panSpeed(v));
    motion.ptVelocity.setPanDirection(panDirection(v));
}

void ViscaFamilyController::writeTiltVelocity(double v)
{
    motion.ptVelocity.setTiltSpeed(camera->limitsRef().tiltSpeed(v));
    motion.ptVelocity.setTiltDirection(tiltDirection(v));
}

void ViscaFamilyController::writeZoomVelocity(double v)
{
    motion.zoomVelocity.setZoom(zoomDirection(v), v);
}

void ViscaFamilyController::onConnected()
{
    markResendCommands();
    cancelSocket(1);
    cancelSocket(2);
    deliverOwedCommands();
    // The camera's current requests go again, but unlike new requests they
    // supersede a move or a recall only when they drive: one asked for before
    // the camera first answered must still happen.
    writePanVelocity(camera->getPanVelocity());
    writeTiltVelocity(camera->getTiltVelocity());
    writeZoomVelocity(camera->getZoomVelocity());
    motion.autoFocus.setAutoFocus(camera->getAutoFocus());
    if (motion.ptVelocity.isMoving() || motion.zoomVelocity.isMoving())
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
        if (cmd && cmd->longRunning() && cmd->isWaiting())
            cmd->markDirty();
    }
}

void ViscaFamilyController::onConnectionError(const QString &msg)
{
    qCWarning(lcPtz) << "PTZ connection error:" << msg;
    clearQueuedCommands();
}

void ViscaFamilyController::requestChanged()
{
    cancelLongCommands();
    markResendCommands();
    updateCameraControls();
}

bool ViscaFamilyController::updateCameraControls()
{
    if (!connection || !connection->isReadyToWrite())
        return false;
    expireCommands();
    if (awaitsAcknowledge()) {
        qCDebug(lcPtz) << "updateCameraControls, return false: haven't ACK";
        return false;
    }
    for (Command *cmd : qAsConst(sendList)) {
        if (!cmd->dirty())
            continue;
        switch (cmd->status()) {
        case CommandStatus::Sent:
        case CommandStatus::Executing:
            // A rewritten long command is cancelled in the camera and sent
            // again once released; a short one just follows after its release.
            if (cmd->longRunning()) {
                cmd->requestCancel();
                cancelSocket(cmd->socket());
                qCDebug(lcPtz) << "updateCameraControls, cancel" << cmd->toString();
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
                sockets[place] = cmd;
                placeTimers[place].start(Command::acknowledgeTimeout);
                commandWritten(cmd);
                return true;
            }
            continue;
        default:
            continue;
        }
    }
    return sendWhenIdle();
}

void ViscaFamilyController::handleCameraResponse(const QByteArray &packet)
{
    if (takeOwnPacket(packet)) {
        cameraAnswered();
        return;
    }
    const visca::Reply reply = protocol.decodeReply(packet);
    if (reply.type != ReplyType::Unknown)
        cameraAnswered();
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
    if (takeProbeRefusal(reply))
        return true;
    if (takeInquiryReply(reply))
        return false;

    Command *consumer = nullptr;
    const Command *lastOffered = nullptr;
    for (Command *cmd : sockets) {
        if (!cmd)
            continue;
        lastOffered = cmd;
        qCDebug(lcPtz) << "handleCameraResponse (" << cmd->typeName() << "):" << toHexString(packet);
        if (cmd->handleReply(reply)) {
            consumer = cmd;
            break;
        }
    }

    if (!consumer) {
        reportIgnoredReply(reply, packet, lastOffered);
        if (reply.type == ReplyType::Error && reply.socket == 0)
            clearQueuedCommands();
        return true;
    }

    commandAnswered(consumer);
    switch (consumer->status()) {
    case CommandStatus::Completed:
        release(consumer);
        break;
    case CommandStatus::Failed:
        qCWarning(lcPtz, "%s command failed: %s (socket %d)", protocol.name,
                  visca::errorName(reply.error), int(reply.socket));
        // Cancelled (4) and no socket (5) answer our own cancels.
        if (reply.error != 4 && reply.error != 5)
            reportError(QStringLiteral("%1 command failed: %2")
                            .arg(QLatin1String(protocol.name), QLatin1String(visca::errorName(reply.error))));
        release(consumer);
        break;
    case CommandStatus::Cancelling:
        // The acknowledge of a command whose cancel was wanted before it came.
        cancelSocket(consumer->socket());
        qCDebug(lcPtz) << "handleCameraResponse, cancel (" << consumer->typeName()
                       << "):" << toHexString(packet);
        return false;
    default:
        break;
    }
    return true;
}

void ViscaFamilyController::cancelSocket(int socket)
{
    if (!connection || (socket & 0xFF) == 0)
        return;
    motion.cancel.setAddress(camera->getCameraID());
    motion.cancel.setSocket(socket);
    motion.cancel.send(connection);
    qCDebug(lcPtz, "Cancelling command in socket %d...", socket);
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
}

void ViscaFamilyController::expireCommands()
{
    for (Command *cmd : sockets) {
        if (!cmd || !cmd->isExpired())
            continue;
        const bool neverAcknowledged = cmd->status() == CommandStatus::Sent;
        if (cmd->socket() != 0)
            cancelSocket(cmd->socket());
        release(cmd);
        if (neverAcknowledged)
            resendIfUnanswered(cmd);
    }
}

void ViscaFamilyController::resendIfUnanswered(Command *cmd)
{
    SendState *state = sendStateOf(cmd);
    if (!state)
        return;
    if (cmd->dirty()) {
        state->resends = 0; // rewritten meanwhile: the newer request goes out anyway
        return;
    }
    if (state->resends < maxResends) {
        ++state->resends;
        cmd->markDirty();
        qCInfo(lcPtz, "Resending unacknowledged command (%d of %d): %s", int(state->resends),
               maxResends, qPrintable(cmd->toString()));
        return;
    }
    state->resends = 0;
    // Said once, not again each time an owed command is tried while the
    // camera stays away.
    if (state->delivery == Delivery::Normal)
        qCWarning(lcPtz, "Command given up, no acknowledge after %d resends: %s", maxResends,
                  qPrintable(cmd->toString()));
    if (!isVelocityCommand(cmd))
        return;
    // A drive or a stop that never arrived leaves the camera moving: it is
    // owed until the camera answers again.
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
    const quint32 elapsed = ticksSince(lastProbeTime);
    if (elapsed < quint32(probeInterval)) {
        probeTimer.start(int(quint32(probeInterval) - elapsed));
        return;
    }
    probeTimer.start(probeInterval);
    // A command awaiting its acknowledge tries the camera already.
    if (!connection || !connection->isReadyToWrite() || awaitsAcknowledge())
        return;
    probe.reset();
    const bool sent = probe.send(connection);
    probe.reset();
    if (!sent)
        return;
    lastProbeTime = tickCount();
    probeOutstanding = true;
    qCDebug(lcPtz) << "Probing the camera:" << probe.toString();
}

bool ViscaFamilyController::takeProbeRefusal(const visca::Reply &reply)
{
    if (!probeOutstanding)
        return false;
    if (ticksSince(lastProbeTime) >= quint32(Command::acknowledgeTimeout)) {
        probeOutstanding = false;
        return false;
    }
    if (reply.type == ReplyType::CompletionWithData) {
        probeOutstanding = false; // its answer, routed as any position answer
        return false;
    }
    if (reply.type != ReplyType::Error || reply.socket != 0 || (reply.error != 1 && reply.error != 2))
        return false;
    probeOutstanding = false;
    qCDebug(lcPtz) << "Probe refused by the camera:" << probe.toString();
    return true;
}

void ViscaFamilyController::onPlaceTimeout(int place)
{
    Command *cmd = sockets[place];
    if (!cmd)
        return;
    if (!cmd->hasExpired()) {
        // The tick count has not reached the time-out yet (timer granularity),
        // or the command was acknowledged and now awaits its completion.
        placeTimers[place].start(int(qMax<quint32>(1, cmd->remainingWait())));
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
    qCInfo(lcPtz) << "onCommandReachedTimeout()" << cmd->toString();
    expireCommands();
    updateCameraControls();
}

void ViscaFamilyController::release(Command *cmd)
{
    cmd->reset();
    for (int place = 0; place < 2; ++place) {
        if (sockets[place] == cmd) {
            sockets[place] = nullptr;
            placeTimers[place].stop();
        }
    }
}

bool ViscaFamilyController::isInPlace(const Command *cmd) const
{
    return sockets[0] == cmd || sockets[1] == cmd;
}

ViscaFamilyController::SendState *ViscaFamilyController::sendStateOf(const Command *cmd)
{
    const int index = sendList.indexOf(const_cast<Command *>(cmd));
    if (index < 0)
        return nullptr;
    if (sendStates.size() != sendList.size())
        sendStates.resize(sendList.size()); // once: sendList is complete by now
    return &sendStates[index];
}

bool ViscaFamilyController::isVelocityCommand(const Command *cmd) const
{
    return cmd == &motion.ptVelocity || cmd == &motion.zoomVelocity;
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
    if (!connection || !connection->isReadyToWrite() || awaitsAcknowledge() || hasDirtyCommand())
        return;
    probe.reset();
    const bool sent = probe.send(connection);
    probe.reset();
    if (!sent)
        return;
    lastProbeTime = tickCount();
    probeOutstanding = true;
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

bool ViscaFamilyController::takeInquiryReply(const visca::Reply &)
{
    return false;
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
