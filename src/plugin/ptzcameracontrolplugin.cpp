#include "plugin/ptzcameracontrolplugin.h"

#include "camera/ptzcamera.h"
#include "camera/ptzcameralimits.h"
#include "connection/ptzcameraconnection.h"
#include "plugin/ptzsingleton.h"

#include <QtQml>

namespace {
QObject *createSingleton(QQmlEngine *, QJSEngine *)
{
    return new PTZSingleton;
}
} // namespace

void PelcoCameraControlsPlugin::registerTypes(const char *uri)
{
    // The value type first, so the first component that imports the module
    // can already read PTZ.cameraLimits() and PTZCamera.limits.
    qRegisterMetaType<PTZCameraLimits>("PTZCameraLimits");
    qmlRegisterSingletonType<PTZSingleton>(uri, 1, 0, "PTZ", createSingleton);
    qmlRegisterUncreatableType<PTZCameraConnection>(uri, 1, 0, "PTZCameraConnection",
                                                    QStringLiteral("Abstract type"));
    qmlRegisterType<PTZCamera>(uri, 1, 0, "PTZCamera");
}
