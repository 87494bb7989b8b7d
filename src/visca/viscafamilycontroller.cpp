#include "visca/viscafamilycontroller.h"

#include "camera/ptzcamera.h"
#include "common/hexstring.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "connection/ptzudpconnection.h"
#include "visca/viscaframing.h"

#include <cmath>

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
        placeTimers[place].callOnTimeout([this, place] { onPlaceTimeout(place); });
    }
    probeTimer.setSingleShot(true);
    probeTimer.callOnTimeout([this] { probeCamera(); });
    outstandingTimer.setSingleShot(true);
    outstandingTimer.callOnTimeout([this] { onOutstandingTimeout(); });
}

ViscaFamilyController::~ViscaFamilyController()
{
    sockets = {};
}

void ViscaFamilyController::setConnection(PTZCameraConnection *newConnection)
{
    disconnectFromConnection();
    PTZCameraController::setConnection(newConnection);
    udp = nullptr;
    clearOutstanding();
    if (!newConnection)
        return;
    udp = qobject_cast<PTZUdpConnection *>(newConnection);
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
    requestChanged();
}

void ViscaFamilyController::clearPreset(int slot)
{
    if (slot < 0 || slot > maxPreset) {
        qCWarning(lcPtz, "%s preset %d is outside 0-%d, not sent", protocol.name, slot, maxPreset);
        return;
    }
    motion.preset.setAction(0);
    motion.preset.setPresetNumber(slot);
    stampRequest(&motion.preset);
    requestChanged();
}

void ViscaFamilyController::onCameraIDChanged(int)
{
    if (!applyCameraID())
        return;
    markResendCommands();
    scheduleSend();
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
    cameraAddress = id;
    for (Command *cmd : qAsConst(addressed))
        cmd->setAddress(id);
    return true;
}

void ViscaFamilyController::onPanVelocityChanged(double v)
{
    writePanVelocity(v);
    stampRequest(&motion.ptVelocity);
    requestChanged();
}

void ViscaFamilyController::onTiltVelocityChanged(double v)
{
    writeTiltVelocity(v);
    stampRequest(&motion.ptVelocity);
    requestChanged();
}

void ViscaFamilyController::onZoomVelocityChanged(double v)
{
    writeZoomVelocity(v);
    stampRequest(&motion.zoomVelocity);
    requestChanged();
}

void ViscaFamilyController::onAutoFocusChanged(bool on)
{
    motion.autoFocus.setAutoFocus(on);
    cancelLongCommands();
    scheduleSend();
}

void ViscaFamilyController::stampRequest(const Command *cmd)
{
    if (SendState *state = sendStateOf(cmd))
        state->requestedAt = ++requestCount;
}

quint64 ViscaFamilyController::requestedAt(const Command *cmd) const
{
    const int index = sendList.indexOf(const_cast<Command *>(cmd));
    return index >= 0 && index < sendStates.size() ? sendStates[index].requestedAt : 0;
}

bool ViscaFamilyController::isSuperseded(const Command *cmd) const
{
    const quint64 panTiltVelocity = requestedAt(&motion.ptVelocity);
    const quint64 zoomVelocity = requestedAt(&motion.zoomVelocity);
    // A preset recall moves pan, tilt and zoom; a save or a clear moves nothing.
    const quint64 recall = motion.preset.action() == 2 ? requestedAt(&motion.preset) : 0;
    if (cmd == &motion.ptPosition)
        return panTiltVelocity > requestedAt(&motion.ptPosition);
    if (cmd == &motion.zoomPosition)
        return zoomVelocity > requestedAt(&motion.zoomPosition);
    if (cmd == &motion.preset)
        return recall != 0 && qMax(panTiltVelocity, zoomVelocity) > recall;
    if (cmd == &motion.ptVelocity)
        return motion.ptVelocity.isMoving()
            && qMax(requestedAt(&motion.ptPosition), recall) > panTiltVelocity;
    if (cmd == &motion.zoomVelocity)
        return motion.zoomVelocity.isMoving()
            && qMax(requestedAt(&motion.zoomPosition), recall) > zoomVelocity;
    return false;
}

void ViscaFamilyController::dropSuperseded()
{
    for (Command *cmd : qAsConst(sendList)) {
        if (!isSuperseded(cmd))
            continue;
        SendState *state = sendStateOf(cmd);
        // A drive not yet written still goes, before the move of its axes
        // (sendList order): should the move be lost, the camera must not be
        // left with an older motion than the operator's last one.
        const bool keep = isVelocityCommand(cmd);
        const bool pending = (cmd->dirty() && !keep) || (state && state->delivery != Delivery::Normal);
        // Not yet written, or owed, it would undo the newer request once sent.
        if (!keep)
            cmd->clearDirty();
        if (state) {
            state->delivery = Delivery::Normal;
            state->resends = 0;
        }
        if (pending)
            qCInfo(lcPtz) << "Dropped, asked for before a newer request of the same axes:"
                          << cmd->toString();
    }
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
    clearOutstanding();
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
    // A drive a newer move superseded stays off the wire, and the move goes on.
    dropSuperseded();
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
    clearQueuedCommands();
}

void ViscaFamilyController::requestChanged()
{
    dropSuperseded();
    cancelLongCommands();
    markResendCommands();
    scheduleSend();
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
    sendScheduled = false;
    if (!connection || !connection->isReadyToWrite())
        return false;
    expireCommands();
    if (awaitsFirstAnswer()) {
        qCDebug(lcPtz) << "updateCameraControls, return false: haven't ACK";
        return false;
    }
    if (sendPendingCancel())
        return true;
    for (Command *cmd : qAsConst(sendList)) {
        if (!cmd->dirty())
            continue;
        if (cmd->longRunning() && isSuperseded(cmd)) {
            cmd->clearDirty();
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
                sockets[place] = cmd;
                placeMessage[place] = writtenMessage();
                armPlaceTimer(place, Command::acknowledgeTimeout);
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
    } else if (reply.type == ReplyType::Ack || reply.type == ReplyType::Error
               || reply.type == ReplyType::CompletionWithData) {
        // A first answer: it belongs to the one packet that awaits it.
        for (int p = 0; p < 2; ++p) {
            if (sockets[p] && ::awaitsAcknowledge(sockets[p]))
                place = p;
        }
        if (place < 0 && outstanding.kind != Pending::None)
            toOutstanding = true;
        if (reply.type == ReplyType::CompletionWithData
            && (place >= 0 || !toOutstanding || outstanding.kind != Pending::Inquiry)) {
            takeUnsolicitedData(reply);
            return false;
        }
    }

    if (toOutstanding && motion.cancel.matchesAddress(reply)) {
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
    const Command *lastOffered = sockets[1] ? sockets[1] : sockets[0];
    reportIgnoredReply(reply, packet, lastOffered);
    return true;
}

void ViscaFamilyController::placeReply(int place, const visca::Reply &reply,
                                      const QByteArray &packet)
{
    Command *cmd = sockets[place];
    qCDebug(lcPtz) << "handleCameraResponse (" << cmd->typeName() << "):" << toHexString(packet);
    if (cmd->status() == CommandStatus::Cancelling && reply.type == ReplyType::Completion) {
        // Its cancel was lost or came too late: the camera is done with it.
        qCDebug(lcPtz) << "Completed before its cancel:" << cmd->toString();
        commandAnswered(cmd);
        release(cmd);
        return;
    }
    if (!cmd->handleReply(reply)) {
        reportIgnoredReply(reply, packet, cmd);
        return;
    }
    commandAnswered(cmd);
    switch (cmd->status()) {
    case CommandStatus::Completed:
        release(cmd);
        break;
    case CommandStatus::Failed:
        qCWarningLimited(lcPtz, "%s command failed: %s (socket %d)", protocol.name,
                  visca::errorName(reply.error), int(reply.socket));
        // Cancelled (4) and no socket (5) answer our own cancels.
        if (reply.error != 4 && reply.error != 5)
            reportError(QStringLiteral("%1 command failed: %2")
                            .arg(QLatin1String(protocol.name), QLatin1String(visca::errorName(reply.error))));
        release(cmd);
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
}

void ViscaFamilyController::outstandingReply(const visca::Reply &reply)
{
    const Outstanding answeredPacket = outstanding;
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
                    cmd->handleReply(reply);
                    qCWarningLimited(lcPtz, "%s command failed: %s (socket %d)", protocol.name,
                              visca::errorName(reply.error), int(reply.socket));
                    commandAnswered(cmd);
                    release(cmd);
                }
            }
            return;
        }
        if (reply.type == ReplyType::Error) {
            // A model without cancel: what runs ends with its completion.
            cancelRefused = true;
            cancelWanted = 0;
            qCInfo(lcPtz, "Cancel refused by the camera (%s), not sent again until the next "
                          "connect", visca::errorName(reply.error));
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

void ViscaFamilyController::expireCommands()
{
    expireOutstanding();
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
    if (isSuperseded(cmd)) {
        // Sent again, it would undo the newer request of the same axes.
        state->resends = 0;
        state->delivery = Delivery::Normal;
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
    // Said once, not again each time an owed command is tried while the
    // camera stays away.
    if (state->delivery == Delivery::Normal)
        qCWarningLimited(lcPtz, "Command given up, no acknowledge after %d resends: %s", maxResends,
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
        if (isSuperseded(sendList[i])) {
            sendStates[i].delivery = Delivery::Normal;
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
