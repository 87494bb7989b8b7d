#include "ndi/ndicameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/logging.h"
#include "connection/ptzcameraconnection.h"
#include "ndi/ndisourcename.h"

#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

constexpr int searchRounds = 10;
constexpr uint32_t sourceListWaitMs = 1000;
constexpr unsigned long pauseBetweenRoundsMs = 10;
// The runtime's preset store holds numbers 0 to 99.
constexpr int lastPreset = 99;

// A speed for the runtime, -1.0 to 1.0. A NaN means no motion: the runtime's
// handling of it is unknown and must not leave a camera moving. A negated zero
// is sent as a plain zero.
float speed(double velocity)
{
    if (std::isnan(velocity) || velocity == 0)
        return 0.0f;
    return static_cast<float>(std::max(-1.0, std::min(velocity, 1.0)));
}

// The runtime's absolute zoom, 0.0 (wide) to 1.0 (tele), from a raw target
// between 0 and the camera's raw tele value.
float zoomFraction(double rawTarget, int maxZoomValue)
{
    if (maxZoomValue <= 0 || std::isnan(rawTarget))
        return 0.0f;
    return static_cast<float>(std::max(0.0, std::min(rawTarget / maxZoomValue, 1.0)));
}

const ndi::Source *findSource(const ndi::Runtime &ndi, ndi::Finder finder, const QString &name)
{
    const QByteArray utf8Name = name.toUtf8();
    for (int round = 0; round < searchRounds; ++round) {
        // The result only says whether the list changed; it is read either way.
        ndi.findWaitForSources(finder, sourceListWaitMs);
        uint32_t count = 0;
        const ndi::Source *sources = ndi.findGetCurrentSources(finder, &count);
        if (const ndi::Source *source = ndi::sourceNamed(sources, count, utf8Name))
            return source;
        QThread::msleep(pauseBetweenRoundsMs);
    }
    return nullptr;
}

} // namespace

NDICameraController::NDICameraController(PTZCamera *camera)
    : PTZCameraController(camera)
{
    // The runtime's PTZ calls are not answered.
    setAnswersExpected(false);
    connect(camera, &PTZCamera::panVelocityChanged, this,
            &NDICameraController::onPanVelocityChanged);
    connect(camera, &PTZCamera::tiltVelocityChanged, this,
            &NDICameraController::onTiltVelocityChanged);
    connect(camera, &PTZCamera::zoomVelocityChanged, this,
            &NDICameraController::onZoomVelocityChanged);
    connect(camera, &PTZCamera::autoFocusChanged, this,
            &NDICameraController::onAutoFocusChanged);
}

bool NDICameraController::writeLastStop()
{
    if (isPTZSupported()) {
        sdk->recvPtzPanTiltSpeed(receiver, 0, 0);
        sdk->recvPtzZoomSpeed(receiver, 0);
    }
    return false;
}

NDICameraController::~NDICameraController()
{
    NDICameraController::setConnection(nullptr);
    disconnectReceiver();
}

void NDICameraController::setConnection(PTZCameraConnection *newConnection)
{
    disconnectFromConnection();
    PTZCameraController::setConnection(newConnection);
    // The transport only carries the source name; nothing is framed.
    if (connection)
        connect(connection.data(), &PTZCameraConnection::changeAddress, this,
                &NDICameraController::connectToSource);
}

void NDICameraController::setPanPosition(double)
{
}

void NDICameraController::setTiltPosition(double)
{
}

void NDICameraController::setZoomPosition(double value)
{
    if (isPTZSupported())
        sdk->recvPtzZoom(receiver, zoomFraction(value, camera->limitsRef().maxZoomValue));
}

void NDICameraController::savePreset(int slot)
{
    if (isPresetInRange(slot) && isPTZSupported())
        sdk->recvPtzStorePreset(receiver, slot);
}

void NDICameraController::loadPreset(int slot)
{
    if (isPresetInRange(slot) && isPTZSupported()) {
        sdk->recvPtzRecallPreset(receiver, slot, 1.0f);
        noteTargetRequested();
    }
}

void NDICameraController::clearPreset(int)
{
}

bool NDICameraController::isPresetInRange(int slot) const
{
    if (slot >= 0 && slot <= lastPreset)
        return true;
    qCWarning(lcPtz) << "NDI preset number out of range 0 to 99:" << slot;
    return false;
}

bool NDICameraController::isPTZSupported()
{
    if (!receiver)
        return false;
    if (sdk->recvPtzIsSupported(receiver))
        return true;
    qCInfo(lcPtz) << "NDI source" << "not supports PTZ functionality.";
    return false;
}

void NDICameraController::connectToSource(const QString &name)
{
    disconnectReceiver();
    if (name.isEmpty())
        return;
    const ndi::Runtime *runtime = ndi::runtime();
    if (!runtime)
        return;

    const ndi::FindSettings settings{true, nullptr, nullptr};
    ndi::Finder finder = runtime->findCreateV2(&settings);
    if (!finder)
        return;

    const ndi::Source *source = findSource(*runtime, finder, name);
    if (!source) {
        qCInfo(lcPtz) << "NDI Error: Can not find NDI PTZ source" << name;
        runtime->findDestroy(finder);
        return;
    }
    if (!receiver) {
        receiver = runtime->recvCreateV3(nullptr);
        if (!receiver) {
            qCInfo(lcPtz) << "NDI Error: Can not create NDI PTZ reciever" << name;
            runtime->findDestroy(finder);
            return;
        }
        sdk = runtime;
    }
    // The source entry belongs to the finder: connect before destroying it.
    sdk->recvConnect(receiver, source);
    qCInfo(lcPtz) << "Connect to NDI PTZ source" << name;
    sdk->findDestroy(finder);
}

void NDICameraController::disconnectReceiver()
{
    if (!receiver)
        return;
    sdk->recvConnect(receiver, nullptr);
    sdk->recvDestroy(receiver);
    receiver = nullptr;
}

void NDICameraController::onPanVelocityChanged()
{
    sendPanTiltSpeed();
}

void NDICameraController::onTiltVelocityChanged()
{
    sendPanTiltSpeed();
}

void NDICameraController::onZoomVelocityChanged(double zoomVelocity)
{
    if (isPTZSupported())
        sdk->recvPtzZoomSpeed(receiver, speed(zoomVelocity));
}

void NDICameraController::onAutoFocusChanged()
{
    // Asked on every change, also to false: the runtime has no manual-focus
    // switch that this controller drives.
    if (receiver)
        sdk->recvPtzAutoFocus(receiver);
}

void NDICameraController::sendPanTiltSpeed()
{
    if (!isPTZSupported())
        return;
    // The runtime's pan axis runs the other way round from the camera's.
    sdk->recvPtzPanTiltSpeed(receiver, speed(-camera->getPanVelocity()),
                             speed(camera->getTiltVelocity()));
}
