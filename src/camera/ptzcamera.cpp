#include "camera/ptzcamera.h"

#include "camera/ptzcameracontroller.h"
#include "camera/ptzcamerafactory.h"
#include "common/logging.h"
#include "connection/ptzcameraconnection.h"

#include <QMetaProperty>
#include <QQmlEngine>
#include <QVariantMap>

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
    // Controllers and transports retired earlier and not deleted yet go
    // first: a controller's destructor may still look at its camera.
    const QObjectList children = this->children();
    for (QObject *child : children) {
        if (child == m_controller.data() || child == m_connection.data())
            continue;
        if (qobject_cast<PTZCameraController *>(child) || qobject_cast<PTZCameraConnection *>(child))
            delete child;
    }
    // The controller goes before the transport: a camera that was asked to
    // move gets its last stop through it before it closes.
    if (m_connection)
        QObject::disconnect(m_connection.data(), nullptr, this, nullptr);
    if (PTZCameraController *old = m_controller.take()) {
        if (old->retire()) {
            PTZCameraConnection *used = old->connectionInUse();
            PTZCameraConnection *handed = used == m_connection.data() ? m_connection.take() : nullptr;
            PTZCameraController::finishAndDelete(old, handed);
        } else {
            delete old;
        }
    }
    retireConnection(m_connection.take(), true);
}

// QML sets the properties one by one between these two; the transport is made
// once, when all of them are known, so that no camera is greeted at an address
// or over a kind of transport that the application is still changing. C++
// users that never call classBegin() get theirs made as they set them.
void PTZCamera::classBegin()
{
    m_building = true;
}

void PTZCamera::componentComplete()
{
    m_building = false;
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
    // The outgoing controller writes its last stop into the transport it was
    // using, and never sees the one that replaces it.
    retireController();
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
// because of a NaN would be a wrong result. A target is a request: asked for
// again, it goes to the camera again (the camera may have been moved away
// from it meanwhile).
void PTZCamera::setPanPosition(double pan)
{
    if (std::isnan(pan))
        return;
    m_state.requestedPanValue = m_limits.panValue(pan);
    if (m_controller)
        m_controller->setPanPosition(m_state.requestedPanValue);
    targetRequested(true, false);
}

void PTZCamera::setTiltPosition(double tilt)
{
    if (std::isnan(tilt))
        return;
    m_state.requestedTiltValue = m_limits.tiltValue(tilt);
    if (m_controller)
        m_controller->setTiltPosition(m_state.requestedTiltValue);
    targetRequested(true, false);
}

void PTZCamera::setZoomRatio(double zoom)
{
    if (std::isnan(zoom))
        return;
    m_state.requestedZoomValue = m_limits.zoomValue(zoom);
    if (m_controller)
        m_controller->setZoomPosition(m_state.requestedZoomValue);
    targetRequested(false, true);
}

void PTZCamera::targetRequested(bool panTilt, bool zoom)
{
    // A handler may have replaced the controller meanwhile: the current one counts.
    if (m_controller)
        m_controller->noteTargetRequested(panTilt, zoom);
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

void PTZCamera::reportOnline(bool online)
{
    if (storeIfChanged(m_online, online))
        emit onlineChanged();
}

void PTZCamera::reportMoving(bool moving)
{
    if (storeIfChanged(m_moving, moving))
        emit movingChanged();
}

void PTZCamera::reportError(const QString &message)
{
    m_lastError = message;
    emit errorOccurred(message);
}

void PTZCamera::onConnectionError(const QString &message)
{
    reportError(message);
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
    // The controller notes the recall as a target once it takes it: a recall
    // it refuses goes nowhere, and a stop still owed stays owed.
    if (m_controller)
        m_controller->loadPreset(slot);
}

void PTZCamera::clearPreset(int slot)
{
    if (m_controller)
        m_controller->clearPreset(slot);
}

namespace {

// The settings of a transport's own kind (address, sender, port name, baud
// rate): a replacement of the same kind takes them over.
QVariantMap connectionSettings(const PTZCameraConnection *connection)
{
    QVariantMap settings;
    const QMetaObject *meta = connection->metaObject();
    for (int i = PTZCameraConnection::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.isWritable())
            settings.insert(QString::fromLatin1(property.name()), property.read(connection));
    }
    return settings;
}

void applySettings(PTZCameraConnection *connection, const QVariantMap &settings)
{
    const QMetaObject *meta = connection->metaObject();
    for (int i = PTZCameraConnection::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const auto found = settings.constFind(QString::fromLatin1(property.name()));
        if (property.isWritable() && found != settings.constEnd())
            property.write(connection, found.value());
    }
}

} // namespace

void PTZCamera::updateConnection()
{
    if (!m_enabled || m_building)
        return;
    PTZCameraConnection *old = m_connection.take();
    PTZCameraConnection *fresh = makeConnection(m_connectionType, m_protocol, this);
    // Remembered per kind, so that serial, network, serial again still finds
    // its port.
    if (old)
        m_connectionSettings.insert(old->metaObject()->className(), connectionSettings(old));
    const auto remembered = fresh ? m_connectionSettings.constFind(fresh->metaObject()->className())
                                  : m_connectionSettings.constEnd();
    const bool sameKind = remembered != m_connectionSettings.constEnd();
    const QVariantMap settings = sameKind ? remembered.value() : QVariantMap();
    // Closed before the new one opens: a serial port cannot be opened twice,
    // nor can it be left to a controller that finishes its last stop.
    retireConnection(old, false, sameKind || (old && fresh && old->metaObject() == fresh->metaObject()));
    m_connection.reset(fresh);
    if (fresh) {
        QQmlEngine::setObjectOwnership(fresh, QQmlEngine::CppOwnership);
        connect(fresh, &PTZCameraConnection::error, this, &PTZCamera::onConnectionError);
        if (sameKind)
            applySettings(fresh, settings);
        if (!fresh->isOpen())
            fresh->open();
    }
    if (m_controller && m_connection.data() == fresh)
        m_controller->setConnection(fresh);
    emit connectionChanged();
}

void PTZCamera::retireConnection(PTZCameraConnection *old, bool now, bool successorOfSameKind)
{
    if (!old)
        return;
    QObject::disconnect(old, nullptr, this, nullptr);
    // A retired controller still finishing its last stop keeps its transport,
    // unless its successor needs the same device or address.
    for (const QPointer<PTZCameraController> &finishing : qAsConst(m_finishing)) {
        if (!successorOfSameKind && finishing && finishing->connectionInUse() == old) {
            if (m_controller)
                QObject::disconnect(old, nullptr, m_controller.data(), nullptr);
            old->setParent(finishing.data());
            return;
        }
    }
    // The controller may see the close; after that the transport is silent,
    // and it is deleted once control is back in the event loop: a handler of
    // its own signal may have replaced it.
    old->close();
    if (m_controller)
        QObject::disconnect(old, nullptr, m_controller.data(), nullptr);
    old->blockSignals(true);
    if (now)
        delete old;
    else
        old->deleteLater();
}

void PTZCamera::retireController()
{
    PTZCameraController *old = m_controller.take();
    if (!old)
        return;
    m_finishing.removeAll(nullptr);
    if (old->retire()) {
        m_finishing.append(old);
        PTZCameraController::finishAndDelete(old, nullptr);
    } else {
        old->deleteLater();
    }
    reportOnline(false);
    reportMoving(false);
}

void PTZCamera::updateController()
{
    retireController();
    PTZCameraController *created = makeController(m_protocol, this);
    if (!created)
        qCDebug(lcPtz) << "Unknown PTZ protocol";
    m_controller.reset(created);
    if (m_connection)
        adaptConnectionToProtocol(m_connection.data(), m_protocol);
    if (m_controller)
        m_controller->setConnection(m_connection.data());
}
