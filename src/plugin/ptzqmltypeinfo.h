#pragma once

// What the module registers, declared for Qt 6's QML type tooling
// (qmltyperegistrar), which writes the module's plugins.qmltypes from these
// declarations and the classes' meta-objects, without loading the plugin.
// The registration itself is PelcoCameraControlsPlugin::registerTypes; keep
// the two in step.

#include "camera/ptzcamera.h"
#include "camera/ptzcameralimits.h"
#include "connection/ptzcameraconnection.h"
#include "plugin/ptzsingleton.h"

#include <QtQml/qqml.h>

struct PTZCameraTypeInfo
{
    Q_GADGET
    QML_FOREIGN(PTZCamera)
    QML_NAMED_ELEMENT(PTZCamera)
};

struct PTZCameraConnectionTypeInfo
{
    Q_GADGET
    QML_FOREIGN(PTZCameraConnection)
    QML_NAMED_ELEMENT(PTZCameraConnection)
    QML_UNCREATABLE("Abstract type")
};

struct PTZSingletonTypeInfo
{
    Q_GADGET
    QML_FOREIGN(PTZSingleton)
    QML_NAMED_ELEMENT(PTZ)
    QML_SINGLETON
};

// A value type without a name of its own in QML: the type of
// PTZCamera.limits and of PTZ.cameraLimits().
struct PTZCameraLimitsTypeInfo
{
    Q_GADGET
    QML_FOREIGN(PTZCameraLimits)
    QML_ANONYMOUS
};
