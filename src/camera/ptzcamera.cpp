#include "camera/ptzcamera.h"

#include "camera/ptzcameracontroller.h"
#include "camera/ptzcamerafactory.h"
#include "common/logging.h"
#include "connection/ptzcameraconnection.h"

#include <QQmlEngine>

#include <algorithm>
#include <cmath>

namespace {

// Not-equal on doubles, so that a NaN always counts as a change.
template<typename T>
bool storeIfChanged(T &stored, T value)
{
    if (!(stored != value))
        return false;
    stored = value;
    return true;
}

double clampVelocity(double velocity)
{
    // NaN passes through unchanged; controllers convert it to speed 0.
    if (velocity > 1)
        return 1;
    if (velocity < -1)
        return -1;
    return velocity;
}

PTZCameraConnection *makeConnection(PTZCamera::ConnectionType type, PTZCamera::Protocol protocol,
                                    PTZCamera *camera)
{
    const auto &hook = cameraFactoryHooks().connection;
    return hook ? hook(type, protocol, camera) : createCameraConnection(type, protocol, camera);
}

PTZCameraController *makeController(PTZCamera::Protocol protocol, PTZCamera *camera)
{
    const auto &hook = cameraFactoryHooks().controller;
    return hook ? hook(protocol, camera) : createCameraController(protocol, camera);
}

} // namespace

PTZCamera::PTZCamera(QObject *parent)
    : QObject(parent)
{
}

PTZCamera::~PTZCamera()
{
    // The controller may still talk to the transport while it goes (a final
    // tally-off), so it is deleted first.
    m_controller.reset();
    m_connection.reset();
}

void PTZCamera::classBegin() {}

void PTZCamera::componentComplete()
{
    if (!m_controller)
        updateController();
    updateConnection();
}

void PTZCamera::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    updateConnection();
    emit enabledChanged();
}

void PTZCamera::setConnectionType(ConnectionType type)
{
    if (m_connectionType == type)
        return;
    m_connectionType = type;
    updateConnection();
    emit connectionTypeChanged();
}

void PTZCamera::setProtocol(Protocol protocol)
{
    if (m_protocol == protocol)
        return;
    const bool groupChanged = isDatagramProtocol(m_protocol) != isDatagramProtocol(protocol);
    m_protocol = protocol;
    if (groupChanged)
        updateConnection();
    updateController();
    emit protocolChanged();
}

void PTZCamera::setLimits(PTZCameraLimits limits)
{
    m_limits = limits;
    emit limitsChanged();
}

void PTZCamera::setCameraID(int cameraID)
{
    if (storeIfChanged(m_state.cameraID, cameraID))
        emit cameraIDChanged(cameraID);
}

void PTZCamera::setPanVelocity(double panVelocity)
{
    if (storeIfChanged(m_state.panVelocity, clampVelocity(panVelocity)))
        emit panVelocityChanged(m_state.panVelocity);
}

void PTZCamera::setTiltVelocity(double tiltVelocity)
{
    if (storeIfChanged(m_state.tiltVelocity, clampVelocity(tiltVelocity)))
        emit tiltVelocityChanged(m_state.tiltVelocity);
}

void PTZCamera::setZoomVelocity(double zoomVelocity)
{
    if (storeIfChanged(m_state.zoomVelocity, clampVelocity(zoomVelocity)))
        emit zoomVelocityChanged(m_state.zoomVelocity);
}

// A NaN target is ignored rather than converted: moving a camera to raw 0
// because of a NaN would be a wrong result.
void PTZCamera::setPanPosition(double pan)
{
    if (std::isnan(pan))
        return;
    const double value = m_limits.panValue(pan);
    if (!storeIfChanged(m_state.requestedPanValue, value))
        return;
    if (m_controller)
        m_controller->setPanPosition(value);
}

void PTZCamera::setTiltPosition(double tilt)
{
    if (std::isnan(tilt))
        return;
    const double value = m_limits.tiltValue(tilt);
    if (!storeIfChanged(m_state.requestedTiltValue, value))
        return;
    if (m_controller)
        m_controller->setTiltPosition(value);
}

void PTZCamera::setZoomRatio(double zoom)
{
    if (std::isnan(zoom))
        return;
    const double value = m_limits.zoomValue(zoom);
    if (!storeIfChanged(m_state.requestedZoomValue, value))
        return;
    if (m_controller)
        m_controller->setZoomPosition(value);
}

void PTZCamera::reportPanPosition(double pan)
{
    if (storeIfChanged(m_state.panPosition, pan))
        emit panPositionChanged();
}

void PTZCamera::reportTiltPosition(double tilt)
{
    if (storeIfChanged(m_state.tiltPosition, tilt))
        emit tiltPositionChanged();
}

void PTZCamera::reportZoomRatio(double zoom)
{
    if (storeIfChanged(m_state.zoomRatio, zoom))
        emit zoomRatioChanged();
}

void PTZCamera::reportFocus(double focus)
{
    if (storeIfChanged(m_state.focus, focus))
        emit focusChanged(focus);
}

void PTZCamera::setPower(bool power)
{
    if (storeIfChanged(m_state.power, power))
        emit powerChanged(power);
}

void PTZCamera::setFocus(double focus)
{
    if (storeIfChanged(m_state.focus, focus))
        emit focusChanged(focus);
}

void PTZCamera::setIris(bool iris)
{
    if (storeIfChanged(m_state.iris, iris))
        emit irisChanged(iris);
}

void PTZCamera::setAutoScan(bool autoScan)
{
    if (storeIfChanged(m_state.autoScan, autoScan))
        emit autoScanChanged(autoScan);
}

void PTZCamera::setAutoFocus(bool autoFocus)
{
    if (storeIfChanged(m_state.autoFocus, autoFocus))
        emit autoFocusChanged(autoFocus);
}

void PTZCamera::setAutoIris(bool autoIris)
{
    if (storeIfChanged(m_state.autoIris, autoIris))
        emit autoIrisChanged(autoIris);
}

void PTZCamera::setTallyLevel(int value)
{
    if (storeIfChanged(m_tallyLevel, value))
        emit tallyLevelChanged(value);
}

void PTZCamera::savePreset(int slot)
{
    if (m_controller)
        m_controller->savePreset(slot);
}

void PTZCamera::loadPreset(int slot)
{
    if (m_controller)
        m_controller->loadPreset(slot);
}

void PTZCamera::clearPreset(int slot)
{
    if (m_controller)
        m_controller->clearPreset(slot);
}

void PTZCamera::updateConnection()
{
    if (!m_enabled)
        return;
    if (m_connection)
        m_connection->close();

    // The new transport exists before the old one is deleted. The old one
    // announces its close while it is destroyed; the controller is not told,
    // since that object is half gone by then.
    QScopedPointer<PTZCameraConnection> old(m_connection.take());
    m_connection.reset(makeConnection(m_connectionType, m_protocol, this));
    if (old && m_controller)
        QObject::disconnect(old.data(), nullptr, m_controller.data(), nullptr);
    old.reset();
    if (m_connection) {
        m_connection->open();
        QQmlEngine::setObjectOwnership(m_connection.data(), QQmlEngine::CppOwnership);
    }
    if (m_controller)
        m_controller->setConnection(m_connection.data());
    emit connectionChanged();
}

void PTZCamera::updateController()
{
    PTZCameraController *created = makeController(m_protocol, this);
    if (!created)
        qCDebug(lcPtz) << "Unknown PTZ protocol";
    m_controller.reset(created);
    if (m_controller)
        m_controller->setConnection(m_connection.data());
}
