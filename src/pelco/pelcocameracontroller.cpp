#include "pelco/pelcocameracontroller.h"

#include "camera/ptzcamera.h"
#include "camera/ptzcameralimits.h"
#include "common/logging.h"
#include "common/loglimit.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "connection/ptzudpconnection.h"

#include <algorithm>
#include <cmath>

namespace {

// A NaN velocity cannot be turned into a speed or a direction; it is a stop.
double finiteOrZero(double velocity)
{
    return std::isnan(velocity) ? 0 : velocity;
}

} // namespace

PelcoCameraController::PelcoCameraController(PTZCamera *camera)
    : PTZCameraController(camera)
    , preset(pelco::SetPreset)
    , autoFocus(pelco::AutoFocus)
    , autoIris(pelco::AutoIris)
    , commands{{&motion, &preset, &autoFocus, &autoIris, &stop}}
    , queryTimer(this)
    , handbrakeTimer(this)
{
    // Both switches carry 01 or 02 from the first frame on: the camera's
    // focus mode, and automatic iris.
    autoFocus.setData(camera->getAutoFocus() ? 1 : 2);
    autoIris.setData(AutoIrisOn);
    waitingPresets.reserve(maxWaitingPresets);
    // Until the camera names a valid address: 1, the address Pelco-D cameras
    // leave the factory with.
    for (pelco::Command *command : commands)
        command->setAddress(1);
    // A preset goes out only when one is asked for.
    preset.setPending(false);

    const int queryCodes[] = {pelco::QueryPanPosition, pelco::QueryTiltPosition,
                              pelco::QueryZoomPosition};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        queries[i].command = std::make_unique<pelco::CommandQuery>(queryCodes[i]);
        queries[i].command->setAddress(1);
        // Written only when a new connection or the end of a stop asks for them.
        queries[i].command->setPending(false);
    }
    connect(queries[0].command.get(), &pelco::CommandQuery::parameterValueChanged, camera,
            &PTZCamera::reportPanPosition);
    connect(queries[1].command.get(), &pelco::CommandQuery::parameterValueChanged, camera,
            &PTZCamera::reportTiltPosition);
    connect(queries[2].command.get(), &pelco::CommandQuery::parameterValueChanged, camera,
            &PTZCamera::reportZoomRatio);

    queryTimer.setObjectName(QStringLiteral("pelcoQueryTimer"));
    queryTimer.setSingleShot(true);
    queryTimer.setTimerType(Qt::PreciseTimer);
    connect(&queryTimer, &QTimer::timeout, this, &PelcoCameraController::sendPendingCommands);

    handbrakeTimer.setObjectName(QStringLiteral("pelcoHandbrakeTimer"));
    handbrakeTimer.setInterval(HandbrakeIntervalMs);
    handbrakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&handbrakeTimer, &QTimer::timeout, this, &PelcoCameraController::onHandbrakeTimeout);

    connect(camera, &PTZCamera::cameraIDChanged, this, &PelcoCameraController::onCameraIDChanged);
    // Connected before the velocity handlers, which may write at once.
    connect(camera, &PTZCamera::panVelocityChanged, this, &PelcoCameraController::dropWaitingRecalls);
    connect(camera, &PTZCamera::tiltVelocityChanged, this, &PelcoCameraController::dropWaitingRecalls);
    connect(camera, &PTZCamera::zoomVelocityChanged, this, &PelcoCameraController::dropWaitingRecalls);
    connect(camera, &PTZCamera::panVelocityChanged, this,
            &PelcoCameraController::onPanVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this,
            &PelcoCameraController::onTiltVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this,
            &PelcoCameraController::onZoomVelocityChanged);
    connect(camera, &PTZCamera::autoFocusChanged, this, &PelcoCameraController::onAutoFocusChanged);

    onCameraIDChanged(camera->getCameraID());
    // Most Pelco-D cameras never answer.
    setAnswersExpected(false);
}

bool PelcoCameraController::writeLastStop()
{
    stop.send(connection.data());
    return false;
}

PelcoCameraController::~PelcoCameraController()
{
    // A Pelco-D camera moves until it is told to stop: one that is moving or
    // still being braked when its controller goes gets a last stop frame.
    if (handbrakeArmed || motion.hasMotion())
        stop.send(connection.data());
    // The camera has already handed its controller slot to the successor, if
    // there is one: only a successor needs the transport back in VISCA form.
    // A camera that is going away leaves it alone, so that a Pelco-D peer never
    // sees a VISCA greeting.
    PTZCameraController *successor = camera->controller();
    releaseConnection(successor && successor != this ? nullptr : connection.data());
}

void PelcoCameraController::setConnection(PTZCameraConnection *newConnection)
{
    releaseConnection(newConnection);
    PTZCameraController::setConnection(newConnection);
    if (!newConnection)
        return;

    newConnection->setPackerParser(&pelco::parsePacket);
    connect(newConnection, &PTZCameraConnection::readyToWrite, this,
            &PelcoCameraController::sendPendingCommands);
    connect(newConnection, &PTZCameraConnection::error, this,
            [](const QString &message) { qCDebugLimited(lcPtz) << "PTZ connection error:" << message; });
    // A transport that opens later (a serial port whose name is set after the
    // camera created it) or that is aimed at another camera is treated like a
    // new connection. The datagram transport's connected() only means that
    // the camera answered for the first time, so its address change counts.
    if (auto *udp = qobject_cast<PTZUdpConnection *>(newConnection)) {
        // Pelco-D cameras and UDP-to-RS-485 bridges take bare 7-byte frames:
        // no VISCA-over-IP header, greeting or connect datagram.
        udp->setPlainDatagramMode(true);
        connect(udp, &PTZUdpConnection::addressChanged, this, &PelcoCameraController::adoptState);
    } else {
        connect(newConnection, &PTZCameraConnection::connected, this,
                &PelcoCameraController::adoptState);
    }

    adoptState();
}

void PelcoCameraController::adoptState()
{
    requestPositions();
    // A camera on a new line or address has not had the iris switched yet.
    autoIris.setPending(true);
    // Every axis first, then one pass: a motion frame written after the pan
    // alone would stop the tilt and zoom the camera was asked for.
    applyPan(camera->getPanVelocity());
    applyTilt(camera->getTiltVelocity());
    applyZoom(camera->getZoomVelocity());
    autoFocus.setData(camera->getAutoFocus() ? 1 : 2);
    sendPendingCommands();
}

void PelcoCameraController::releaseConnection(PTZCameraConnection *next)
{
    if (!connection)
        return;
    disconnectFromConnection();
    // The datagram transport outlives this controller when the camera moves to
    // VISCA or FreeD on the same network; those speak the VISCA-over-IP form.
    // `next` is null when the transport goes to another controller.
    if (connection != next) {
        if (auto *udp = qobject_cast<PTZUdpConnection *>(connection.data()))
            udp->setPlainDatagramMode(false);
    }
}

// Pelco-D has no absolute positioning.
void PelcoCameraController::setPanPosition(double) {}
void PelcoCameraController::setTiltPosition(double) {}
void PelcoCameraController::setZoomPosition(double) {}

void PelcoCameraController::savePreset(int slot)
{
    requestPreset(pelco::SetPreset, slot);
}

void PelcoCameraController::loadPreset(int slot)
{
    requestPreset(pelco::GoToPreset, slot);
}

void PelcoCameraController::clearPreset(int slot)
{
    requestPreset(pelco::ClearPreset, slot);
}

void PelcoCameraController::requestPreset(int code, int slot)
{
    if (slot < 0 || slot > 255) {
        qCWarning(lcPtz, "Pelco-D preset %d refused: presets are numbered 0 to 255", slot);
        return;
    }
    if (int(waitingPresets.size()) >= maxWaitingPresets) {
        qCWarning(lcPtz, "Pelco-D preset %d refused: %d preset requests are still waiting for the line",
                  slot, maxWaitingPresets);
        return;
    }
    // The stop frames still due after motion ended (or after a connect)
    // would abort the recall on its way: the recall drives the camera to a
    // place of its own, so the handbrake has nothing left to do. A refused
    // recall goes nowhere: braking goes on.
    if (code == pelco::GoToPreset && handbrakeArmed && !isMotionRequested()) {
        finishHandbrake();
        stop.setPending(false);
    }
    waitingPresets.push_back({code, quint16(slot)});
    if (code == pelco::GoToPreset)
        noteTargetRequested();
    preset.setPending(true);
    sendPendingCommands();
}

bool PelcoCameraController::sendWaitingPresets()
{
    std::size_t sent = 0;
    for (; sent < waitingPresets.size(); ++sent) {
        preset.setCode(waitingPresets[sent].code);
        preset.setData(waitingPresets[sent].slot);
        if (!preset.send(connection.data()))
            break;
    }
    waitingPresets.erase(waitingPresets.begin(), waitingPresets.begin() + std::ptrdiff_t(sent));
    preset.setPending(!waitingPresets.empty());
    return waitingPresets.empty();
}

void PelcoCameraController::dropWaitingRecalls()
{
    // A recall still waiting for the line would go out after the motion frame
    // of this newer drive or stop and take the camera away from it. Saves and
    // clears keep their place: they do not move the camera.
    const auto recall = [](const PresetRequest &request) { return request.code == pelco::GoToPreset; };
    const auto dropped = std::remove_if(waitingPresets.begin(), waitingPresets.end(), recall);
    if (dropped == waitingPresets.end())
        return;
    qCDebug(lcPtzPelco) << "Preset recall dropped: a newer velocity supersedes it";
    waitingPresets.erase(dropped, waitingPresets.end());
    preset.setPending(!waitingPresets.empty());
}

void PelcoCameraController::onCameraIDChanged(int id)
{
    if (id < 0 || id > 255) {
        qCWarning(lcPtz, "Pelco-D camera address %d refused: addresses are 0 to 255; frames stay addressed to %d",
                  id, motion.address());
        return;
    }
    if (id != motion.address())
        stopCameraLeftBehind();

    const bool presetPending = preset.isPending();
    for (pelco::Command *command : commands)
        command->setAddress(id);
    // A preset request is not repeated for the new address, and the position
    // queries keep their own schedule.
    preset.setPending(presetPending);
    for (PositionQuery &query : queries) {
        const bool pending = query.command->isPending();
        query.command->setAddress(id);
        query.command->setPending(pending);
    }
    sendPendingCommands();
}

// The frames are about to be addressed to another camera; the one they were
// addressed to must not be left moving.
void PelcoCameraController::stopCameraLeftBehind()
{
    if (handbrakeArmed || motion.hasMotion())
        stop.send(connection.data());
}

void PelcoCameraController::applyPan(double velocity)
{
    velocity = finiteOrZero(velocity);
    motion.setPan(camera->limitsRef().panSpeed(velocity), PTZCameraLimits::direction(velocity));
    armHandbrake();
}

void PelcoCameraController::applyTilt(double velocity)
{
    velocity = finiteOrZero(velocity);
    motion.setTilt(camera->limitsRef().tiltSpeed(velocity), PTZCameraLimits::direction(velocity));
    armHandbrake();
}

void PelcoCameraController::applyZoom(double velocity)
{
    // Pelco-D zooms at the camera's own speed; only the direction is sent.
    motion.setZoom(PTZCameraLimits::direction(finiteOrZero(velocity)));
    armHandbrake();
}

void PelcoCameraController::onPanVelocityChanged(double velocity)
{
    applyPan(velocity);
    sendPendingCommands();
}

void PelcoCameraController::onTiltVelocityChanged(double velocity)
{
    applyTilt(velocity);
    sendPendingCommands();
}

void PelcoCameraController::onZoomVelocityChanged(double velocity)
{
    applyZoom(velocity);
    sendPendingCommands();
}

void PelcoCameraController::onAutoFocusChanged(bool on)
{
    autoFocus.setData(on ? 1 : 2);
    sendPendingCommands();
}

bool PelcoCameraController::sendPendingCommands()
{
    if (!connection || !connection->isReadyToWrite())
        return false;
    const bool moving = isMotionRequested();
    // A stop frame would cancel the motion just requested: the motion frame
    // supersedes it, and the handbrake stops the camera once motion ends.
    if (moving)
        stop.setPending(false);
    for (pelco::Command *command : commands) {
        if (command == &preset) {
            if (command->isPending())
                sendWaitingPresets();
        } else if (command->isPending()) {
            command->send(connection.data());
        }
    }
    sendPendingQueries();
    if (handbrakeArmed && !moving && !handbrakeTimer.isActive())
        handbrakeTimer.start();
    return true;
}

void PelcoCameraController::sendPendingQueries()
{
    const quint32 now = tickCount();
    quint32 wait = 0;
    for (PositionQuery &query : queries) {
        if (!query.command->isPending())
            continue;
        const quint32 elapsed = now - query.lastSent;
        if (query.sentBefore && elapsed < QueryIntervalMs) {
            const quint32 remaining = QueryIntervalMs - elapsed;
            wait = wait == 0 ? remaining : std::min(wait, remaining);
            continue;
        }
        if (query.command->send(connection.data())) {
            query.lastSent = now;
            query.sentBefore = true;
        }
    }
    if (wait > 0)
        queryTimer.start(int(wait));
}

void PelcoCameraController::requestPositions()
{
    for (PositionQuery &query : queries)
        query.command->setPending(true);
}

// What the motion frame asks for, not the camera's values: a NaN velocity is
// sent as no motion and must be braked like one. Focus is not driven over
// Pelco-D, so it takes no part.
bool PelcoCameraController::isMotionRequested() const
{
    return motion.hasMotion();
}

void PelcoCameraController::armHandbrake()
{
    handbrakeTimer.stop();
    handbrakeTicks = 0;
    handbrakeArmed = true;
    handbrakeRetryLogged = false;
}

void PelcoCameraController::onHandbrakeTimeout()
{
    // Every velocity change stops the timer; motion here would be a stale tick.
    if (isMotionRequested()) {
        handbrakeTimer.stop();
        return;
    }
    const bool written = stop.send(connection.data());
    if (!written)
        stop.setPending(true); // for the next pass that can write
    if (handbrakeTicks < HandbrakeStopFrames) {
        qCInfo(lcPtz) << "Camera handbrake activated";
        if (++handbrakeTicks < HandbrakeStopFrames)
            return;
    }
    // The camera must be left stopped: while an open transport refuses the
    // last stop frame, keep trying. A closed or missing one is left alone: the
    // stop stays pending and goes out with the state that a reopened or new
    // connection gets.
    if (!written && connection && connection->isOpen()) {
        if (!handbrakeRetryLogged) {
            qCWarningLimited(lcPtz) << "Camera handbrake could not write the stop frame, retrying";
            handbrakeRetryLogged = true;
        }
        return;
    }
    finishHandbrake();
    requestPositions();
    sendPendingCommands();
}

void PelcoCameraController::finishHandbrake()
{
    handbrakeTimer.stop();
    handbrakeArmed = false;
    handbrakeTicks = 0;
}

void PelcoCameraController::onPacketRead(const QByteArray &packet)
{
    // A datagram transport hands over whole datagrams unframed: only frames
    // with a valid sync byte and checksum are taken as answers.
    const char *p = packet.constData();
    const char *const end = p + packet.size();
    while (p < end) {
        const PTZCameraConnection::ParseResult result = pelco::parsePacket(p, int(end - p));
        if (result.incomplete)
            break;
        if (result.packetSize > 0) {
            for (PositionQuery &query : queries)
                query.command->checkResponse(result.packet, result.packetSize);
        }
        p = result.next;
    }
    sendPendingCommands();
}
