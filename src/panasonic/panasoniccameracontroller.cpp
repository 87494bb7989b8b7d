#include "panasonic/panasoniccameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/logging.h"
#include "common/tickcount.h"

#include <cmath>

namespace {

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
    , pacingTimer(this)
    , replyWatch(this)
    , owedRetry(this)
{
    pacingTimer.setInterval(pacingInterval);
    pacingTimer.setSingleShot(true);
    // A coarse timer may fire some milliseconds early, and the camera wants
    // its 130 ms between commands.
    pacingTimer.setTimerType(Qt::PreciseTimer);

    connect(camera, &PTZCamera::panVelocityChanged, this,
            &PanasonicCameraController::onPanVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this,
            &PanasonicCameraController::onTiltVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this,
            &PanasonicCameraController::onZoomVelocityChanged);
    connect(camera, &PTZCamera::autoFocusChanged, this,
            &PanasonicCameraController::onAutoFocusChanged);
    connect(&pacingTimer, &QTimer::timeout, this, &PanasonicCameraController::sendNextCommand);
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
    if (!newConnection)
        return;
    newConnection->setPackerParser(&panasonic::parsePacket);
    connect(newConnection, &PTZCameraConnection::connected, this,
            &PanasonicCameraController::applyCameraState);
    connect(newConnection, &PTZCameraConnection::disconnected, this,
            &PanasonicCameraController::dropCurrentCommand);
    connect(newConnection, &PTZCameraConnection::packetRead, this,
            &PanasonicCameraController::onPacketRead);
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
    sendNextCommand();
}

void PanasonicCameraController::loadPreset(int slot)
{
    if (!acceptPreset(slot))
        return;
    presetLoadCommand.setPreset(quint8(slot));
    sendNextCommand();
}

void PanasonicCameraController::onPanVelocityChanged(double velocity)
{
    ptSpeedCommand.setPanSpeed(speedValue(velocity));
    settled(&ptSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::onTiltVelocityChanged(double velocity)
{
    ptSpeedCommand.setTiltSpeed(speedValue(velocity));
    settled(&ptSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::onZoomVelocityChanged(double velocity)
{
    zoomSpeedCommand.setSpeed(speedValue(velocity));
    settled(&zoomSpeedCommand);
    sendNextCommand();
}

void PanasonicCameraController::onAutoFocusChanged(bool on)
{
    autoFocusCommand.setAutoFocusOn(on);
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
    for (panasonic::Command *command : commands) {
        if (command->isPending() && command->send(connection)) {
            pacingTimer.start();
            currentCommand = command;
            replyWatch.start(command->sentAt(), command->timeout());
            return true;
        }
    }
    return true;
}

void PanasonicCameraController::onPacketRead(QByteArray packet)
{
    qCDebug(lcPtz) << "Recieved packet:" << packet;
    if (currentCommand && currentCommand->checkReply(packet)) {
        cameraAnswered();
        const bool failed = currentCommand->replyState() == panasonic::Command::Failed;
        if (failed) {
            qCWarning(lcPtz) << "Command failed:" << packet;
            reportError(QStringLiteral("Command failed: %1").arg(QString::fromLatin1(packet)));
        }
        panasonic::Command *answered = takeCurrentCommand();
        if (failed && panasonic::isBusyReply(packet))
            resendLost(answered);
        else
            settled(answered);
    } else {
        qCInfo(lcPtz) << "Packet ignored!";
    }
    sendNextCommand();
}

void PanasonicCameraController::onConnectionError(QString msg)
{
    qCWarning(lcPtz) << "PTZ connection error:" << msg;
    if (panasonic::Command *lost = takeCurrentCommand())
        resendLost(lost);
}

void PanasonicCameraController::onAddressChanged()
{
    // The transport dropped the request in flight without a word, and the
    // camera at the new address knows nothing of our state: give it the state
    // now rather than after the old request's time-out.
    takeCurrentCommand();
    applyCameraState();
}

void PanasonicCameraController::dropCurrentCommand()
{
    takeCurrentCommand();
}

void PanasonicCameraController::onReplyOverdue()
{
    if (!currentCommand || !currentCommand->isTimedOut())
        return;
    expireCurrentCommand();
    sendNextCommand();
}

void PanasonicCameraController::expireCurrentCommand()
{
    qCWarning(lcPtz) << "Command timed out";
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

int *PanasonicCameraController::resendCount(panasonic::Command *command)
{
    if (command == &ptSpeedCommand)
        return &ptSpeedResends;
    if (command == &zoomSpeedCommand)
        return &zoomSpeedResends;
    return nullptr;
}

bool *PanasonicCameraController::owedFlag(panasonic::Command *command)
{
    if (command == &ptSpeedCommand)
        return &ptSpeedOwed;
    if (command == &zoomSpeedCommand)
        return &zoomSpeedOwed;
    return nullptr;
}

// The camera took the command, or a newer value starts afresh.
void PanasonicCameraController::settled(panasonic::Command *command)
{
    if (int *count = resendCount(command)) {
        *count = 0;
        *owedFlag(command) = false;
    }
}

void PanasonicCameraController::resendLost(panasonic::Command *command)
{
    int *count = resendCount(command);
    if (!count)
        return;
    if (command->isPending()) {
        // A newer value is waiting already; it is a first attempt of its own.
        settled(command);
        return;
    }
    bool *owed = owedFlag(command);
    if (*owed) {
        // Still not taken: the camera is away. Try again in a second.
        owedRetry.start(tickCount(), owedRetryInterval);
        return;
    }
    if (*count >= maxResends) {
        qCWarning(lcPtz) << "Command not taken after" << maxResends
                         << "resends, retrying once a second:" << command->commandText();
        *count = 0;
        *owed = true;
        owedRetry.start(tickCount(), owedRetryInterval);
        return;
    }
    ++*count;
    command->setPending(true);
    qCDebug(lcPtz) << "Resending command:" << command->commandText();
}

void PanasonicCameraController::askWhenIdle()
{
    if (currentCommand || isBusy())
        return;
    powerQuery.setPending(true);
    sendNextCommand();
}

bool PanasonicCameraController::writeLastStop()
{
    ptSpeedCommand.setPanSpeed(50);
    ptSpeedCommand.setTiltSpeed(50);
    ptSpeedCommand.setPending(true);
    zoomSpeedCommand.setSpeed(50);
    zoomSpeedCommand.setPending(true);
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
    for (panasonic::Command *command : {static_cast<panasonic::Command *>(&ptSpeedCommand),
                                        static_cast<panasonic::Command *>(&zoomSpeedCommand)}) {
        if (*owedFlag(command) && !command->isPending()) {
            qCDebug(lcPtz) << "Retrying owed command:" << command->commandText();
            command->setPending(true);
        }
    }
    sendNextCommand();
}
