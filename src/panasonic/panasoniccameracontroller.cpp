#include "panasonic/panasoniccameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/tickcount.h"

#include <algorithm>
#include <cmath>

namespace {

// An answer is logged by its first 64 characters: a camera or a peer posing
// as one can send a body of any length.
constexpr int answerLogLimit = 64;

// Panasonic speeds: 50 stops, 1 is full speed one way, 99 the other.
quint8 speedValue(double velocity)
{
    if (!(velocity == velocity)) // NaN: stop
        return 50;
    velocity = std::max(-1.0, std::min(1.0, velocity));
    return quint8(int(velocity * 49) + 50);
}

} // namespace

PanasonicCameraController::PanasonicCameraController(PTZCamera *camera)
    : PTZCameraController(camera)
    , commands{&ptSpeedCommand, &zoomSpeedCommand, &presetSaveCommand, &presetLoadCommand,
               &autoFocusCommand, &powerQuery}
    , replyWatch(this)
    , owedRetry(this)
{
    pacingTimer.setInterval(pacingInterval + pacingMargin);
    pacingTimer.setSingleShot(true);

    connect(camera, &PTZCamera::panVelocityChanged, this,
            &PanasonicCameraController::onPanVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this,
            &PanasonicCameraController::onTiltVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this,
            &PanasonicCameraController::onZoomVelocityChanged);
    connect(camera, &PTZCamera::autoFocusChanged, this,
            &PanasonicCameraController::onAutoFocusChanged);
    pacingTimer.callOnTimeout([this] { sendNextCommand(); });
    connect(&replyWatch, &TickCountTimer::expired, this,
            &PanasonicCameraController::onReplyOverdue);
    connect(&owedRetry, &TickCountTimer::expired, this, &PanasonicCameraController::retryOwed);
}

void PanasonicCameraController::setConnection(PTZCameraConnection *newConnection)
{
    disconnectFromConnection();
    // An answer still due belongs to the old transport and will never come
    // through the new one.
    dropCurrentCommand();
    PTZCameraController::setConnection(newConnection);
    forgetCameraModel();
    if (!newConnection)
        return;
    newConnection->setPackerParser(&panasonic::parsePacket);
    connect(newConnection, &PTZCameraConnection::connected, this,
            &PanasonicCameraController::applyCameraState);
    connect(newConnection, &PTZCameraConnection::disconnected, this,
            &PanasonicCameraController::dropCurrentCommand);
    connect(newConnection, &PTZCameraConnection::readyToWrite, this,
            &PanasonicCameraController::sendNextCommand);
    connect(newConnection, &PTZCameraConnection::error, this,
            &PanasonicCameraController::onConnectionError);
    connect(newConnection, &PTZCameraConnection::changeAddress, this,
            &PanasonicCameraController::onAddressChanged);
    applyCameraState();
}

bool PanasonicCameraController::acceptPreset(int slot)
{
    if (slot >= 0 && slot <= 99)
        return true;
    qCWarning(lcPtz, "Preset %d refused: presets are numbered 0 to 99", slot);
    return false;
}

void PanasonicCameraController::savePreset(int slot)
{
    if (!acceptPreset(slot))
        return;
    presetSaveCommand.setPreset(quint8(slot));
    settled(&presetSaveCommand);
    sendNextCommand();
}

void PanasonicCameraController::loadPreset(int slot)
{
    if (!acceptPreset(slot))
        return;
    presetLoadCommand.setPreset(quint8(slot));
    noteTargetRequested();
    settled(&presetLoadCommand);
    recallAsked = ++requestSequence;
    sendNextCommand();
}

void PanasonicCameraController::onPanVelocityChanged(double velocity)
{
    supersedeRecall();
    speedAsked[0] = ++requestSequence;
    ptSpeedCommand.setPanSpeed(speedValue(velocity));
    settled(&ptSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::onTiltVelocityChanged(double velocity)
{
    supersedeRecall();
    speedAsked[0] = ++requestSequence;
    ptSpeedCommand.setTiltSpeed(speedValue(velocity));
    settled(&ptSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::onZoomVelocityChanged(double velocity)
{
    supersedeRecall();
    speedAsked[1] = ++requestSequence;
    zoomSpeedCommand.setSpeed(speedValue(velocity));
    settled(&zoomSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::supersedeRecall()
{
    if (presetLoadCommand.isPending() || resendState(&presetLoadCommand).owed)
        qCDebug(lcPtz) << "Recall dropped for a newer velocity:" << presetLoadCommand.commandText();
    presetLoadCommand.setPending(false);
    settled(&presetLoadCommand);
    if (recallSent != 0 || recallMayHaveRun) {
        // The recall went out and took every axis: the camera gets every
        // speed again, not only the one that changed: not one it refused, nor
        // one on its way after the recall, whose answer settles it.
        for (panasonic::Command *speed : {static_cast<panasonic::Command *>(&ptSpeedCommand),
                                          static_cast<panasonic::Command *>(&zoomSpeedCommand)}) {
            if (!resendState(speed).refused && speed != currentCommand)
                speed->setPending(true);
        }
    }
    recallSent = 0; // under way or not, a newer request replaces it
    recallMayHaveRun = false;
}

void PanasonicCameraController::keepRecallLast(panasonic::Command *sent)
{
    if (sent == &presetLoadCommand) {
        recallSent = recallAsked;
        recallMayHaveRun = true;
        return;
    }
    const int speed = sent == &ptSpeedCommand ? 0 : sent == &zoomSpeedCommand ? 1 : -1;
    if (speed < 0 || recallSent == 0 || recallSent != recallAsked)
        return;
    // An older speed sent again (busy, lost, owed, a new connection) after
    // a newer recall would undo the recall: the recall follows it again.
    qCDebug(lcPtz) << "Recall sent again after an older speed:" << presetLoadCommand.commandText();
    presetLoadCommand.setPending(true);
}

void PanasonicCameraController::onAutoFocusChanged(bool on)
{
    autoFocusCommand.setAutoFocusOn(on);
    settled(&autoFocusCommand);
    sendNextCommand();
}

void PanasonicCameraController::applyCameraState()
{

    // All values first and one send after: sending after the pan speed alone
    // would send the pan-tilt command once for pan and once more for tilt.
    ptSpeedCommand.setPanSpeed(speedValue(camera->getPanVelocity()));
    ptSpeedCommand.setTiltSpeed(speedValue(camera->getTiltVelocity()));
    settled(&ptSpeedCommand);
    zoomSpeedCommand.setSpeed(speedValue(camera->getZoomVelocity()));
    settled(&zoomSpeedCommand);
    autoFocusCommand.setAutoFocusOn(camera->getAutoFocus());
    settled(&autoFocusCommand);
    sendNextCommand();
}

bool PanasonicCameraController::sendNextCommand()
{
    if (!connection)
        return false;
    if (!connection->isReadyToWrite())
        return false;
    if (pacingTimer.isActive())
        return false;
    if (currentCommand) {
        if (!currentCommand->isTimedOut())
            return false;
        expireCurrentCommand();
    }
    // In priority order, except that a command passed over twice goes first:
    // a joystick keeps the pan-tilt speed pending all the time, and a strict
    // priority would never let a zoom, a preset or the focus through.
    for (const bool agedOnly : {true, false}) {
        for (std::size_t index = 0; index < commands.size(); ++index) {
            panasonic::Command *command = commands[index];
            if (!command->isPending() || (agedOnly && passedOver[index] < maxPassedOver))
                continue;
            if (!command->send(connection))
                continue;
            pacingTimer.start();
            currentCommand = command;
            replyWatch.start(command->sentAt(), command->timeout());
            keepRecallLast(command);
            for (std::size_t other = 0; other < commands.size(); ++other)
                passedOver[other] = other == index || !commands[other]->isPending() ? 0 : passedOver[other] + 1;
            return true;
        }
    }
    return true;
}

void PanasonicCameraController::onPacketRead(QByteArray packet)
{
    qCDebugLimited(lcPtz) << "Recieved packet:" << packet.left(answerLogLimit);
    requestEnded();
    if (currentCommand && currentCommand->checkReply(packet)) {
        cameraAnswered();
        const bool failed = currentCommand->replyState() == panasonic::Command::Failed;
        panasonic::Command *answered = takeCurrentCommand();
        if (failed) {
            onErrorReply(answered, packet);
        } else {
            // Taken: the camera is not busy any more.
            resendState(answered).busyWarned = false;
            settled(answered);
        }
    } else {
        qCInfoLimited(lcPtz) << "Packet ignored!";
    }
    sendNextCommand();
}

void PanasonicCameraController::onErrorReply(panasonic::Command *command, const QByteArray &reply)
{
    ResendState &state = resendState(command);
    switch (panasonic::errorReason(reply)) {
    case panasonic::ErrorReason::Busy:
        // Not executed: sent again. A camera busy for a while answers every
        // resend and every newer value so; one warning until it takes one.
        if (!state.busyWarned)
            warnFailed(reply);
        else
            qCDebugLimited(lcPtz) << "Command failed:" << reply.left(answerLogLimit);
        resendLost(command, true);
        state.busyWarned = true;
        return;
    case panasonic::ErrorReason::Unsupported:
        // The camera lacks the command: every new value would be refused the
        // same way, and said so once is enough.
        if (!state.unsupportedWarned)
            warnFailed(reply);
        else
            qCDebugLimited(lcPtz) << "Command failed:" << reply.left(answerLogLimit);
        state.unsupportedWarned = true;
        break;
    default:
        warnFailed(reply);
        break;
    }
    if (command == &presetLoadCommand)
        recallSent = 0; // refused: never sent again unasked
    settled(command);
    state.refused = true;
}

void PanasonicCameraController::warnFailed(const QByteArray &reply)
{
    qCWarningLimited(lcPtz) << "Command failed:" << reply.left(answerLogLimit);
    reportError(QStringLiteral("Command failed: %1").arg(QString::fromLatin1(reply.left(answerLogLimit))));
}

void PanasonicCameraController::requestEnded()
{
    pacingTimer.start();
}

void PanasonicCameraController::onConnectionError(QString msg)
{
    qCWarningLimited(lcPtz) << "PTZ connection error:" << msg;
    requestEnded();
    if (panasonic::Command *lost = takeCurrentCommand())
        resendLost(lost);
}

void PanasonicCameraController::onAddressChanged()
{
    // The transport dropped the request in flight without a word, and the
    // camera at the new address knows nothing of our state: give it the state
    // now rather than after the old request's time-out. The address may name
    // the same camera, which may have had the dropped request: paced from now.
    if (takeCurrentCommand())
        requestEnded();
    forgetCameraModel();
    applyCameraState();
}

void PanasonicCameraController::forgetCameraModel()
{
    for (ResendState &state : resends)
        state.unsupportedWarned = false;
}

void PanasonicCameraController::dropCurrentCommand()
{
    if (takeCurrentCommand())
        requestEnded();
}

void PanasonicCameraController::onReplyOverdue()
{
    if (!currentCommand || !currentCommand->isTimedOut())
        return;
    // A transport that still holds the request ends it itself (the HTTP
    // transport with the answer, a failure or its own time-out), and an
    // answer that comes late is still this command's: a refusal given up on
    // here would be taken for a lost command and sent again.
    if (connection && !connection->isReadyToWrite())
        return;
    expireCurrentCommand();
    sendNextCommand();
}

void PanasonicCameraController::expireCurrentCommand()
{
    qCWarningLimited(lcPtz) << "Command timed out";
    requestEnded();
    reportError(QStringLiteral("Command timed out"));
    resendLost(takeCurrentCommand());
}

panasonic::Command *PanasonicCameraController::takeCurrentCommand()
{
    panasonic::Command *taken = currentCommand;
    if (taken)
        taken->resetReplyState();
    currentCommand = nullptr;
    replyWatch.stop();
    return taken;
}

PanasonicCameraController::ResendState &PanasonicCameraController::resendState(panasonic::Command *command)
{
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i] == command)
            return resends[i];
    }
    Q_UNREACHABLE();
    return resends[0];
}

// The camera took the command, or a newer value starts afresh.
void PanasonicCameraController::settled(panasonic::Command *command)
{
    ResendState &state = resendState(command);
    state.count = 0;
    state.owed = false;
    state.refused = false;
}

void PanasonicCameraController::resendLost(panasonic::Command *command, bool busy)
{
    if (!command)
        return;
    const auto index = std::size_t(std::find(commands.begin(), commands.end(), command) - commands.begin());
    // Lost: a speed (a lost stop leaves a camera moving) and a recall (which
    // a camera takes twice alike) go again; a preset save may not, since the
    // head may have moved since.
    if (!busy && !isSpeedCommand(int(index)) && command != &presetLoadCommand)
        return;
    // A recall that a newer velocity replaced while it was on its way.
    if (command == &presetLoadCommand && recallAsked < std::max(speedAsked[0], speedAsked[1]))
        return;
    ResendState &state = resends[index];
    if (command->isPending()) {
        // A newer value is waiting already; it is a first attempt of its own.
        settled(command);
        return;
    }
    if (state.owed) {
        // Still not taken: the camera is away or busy. Try again in a second.
        owedRetry.start(tickCount(), owedRetryInterval);
        return;
    }
    if (state.count >= maxResends) {
        qCWarning(lcPtz) << "Command not taken after" << maxResends
                         << "resends, retrying once a second:" << command->commandText();
        state.count = 0;
        state.owed = true;
        owedRetry.start(tickCount(), owedRetryInterval);
        return;
    }
    ++state.count;
    command->setPending(true);
    qCDebug(lcPtz) << "Resending command:" << command->commandText();
}

void PanasonicCameraController::askWhenIdle()
{
    if (currentCommand || isBusy())
        return;
    // A command owed to a camera that was away is tried again once a second:
    // that is the question, and it must be the first request when the camera
    // is back (a stop owed to a moving head), not the power query.
    for (const ResendState &state : resends) {
        if (state.owed)
            return;
    }
    powerQuery.setPending(true);
    sendNextCommand();
}

bool PanasonicCameraController::writeLastStop()
{
    // Newer than any recall: a pending one gives way, one sent stays behind.
    supersedeRecall();
    speedAsked[0] = speedAsked[1] = ++requestSequence;
    ptSpeedCommand.setPanSpeed(50);
    ptSpeedCommand.setTiltSpeed(50);
    ptSpeedCommand.setPending(true);
    zoomSpeedCommand.setSpeed(50);
    zoomSpeedCommand.setPending(true);
    sendNextCommand();
    return isBusy();
}

bool PanasonicCameraController::finishPending()
{
    // A command given up on while the camera was away (a stop) is tried
    // once more now rather than after a second that this controller may
    // not have.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (resends[i].owed && commands[i] != currentCommand)
            commands[i]->setPending(true);
    }
    sendNextCommand();
    return isBusy();
}

bool PanasonicCameraController::isBusy() const
{
    if (currentCommand)
        return true;
    for (const panasonic::Command *command : commands) {
        if (command->isPending())
            return true;
    }
    return false;
}

void PanasonicCameraController::retryOwed()
{
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // One on its way is not tried again under itself: its answer, a
        // refusal included, settles it.
        if (resends[i].owed && !commands[i]->isPending() && commands[i] != currentCommand) {
            qCDebug(lcPtz) << "Retrying owed command:" << commands[i]->commandText();
            commands[i]->setPending(true);
        }
    }
    sendNextCommand();
}
