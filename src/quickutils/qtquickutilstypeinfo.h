#pragma once

// What the module registers, declared for Qt 6's QML type tooling
// (qmltyperegistrar), which writes the module's plugins.qmltypes from these
// declarations and the classes' meta-objects, without loading the plugin.
// The registration itself is QtQuickUtilsPlugin::registerTypes; keep the two
// in step.

#include "inpututils.h"
#include "joystick.h"

#include <QtQml/qqml.h>

struct InputUtilsTypeInfo
{
    Q_GADGET
    QML_FOREIGN(InputUtils)
    QML_NAMED_ELEMENT(Input)
    QML_SINGLETON
};

struct JoystickTypeInfo
{
    Q_GADGET
    QML_FOREIGN(Joystick)
    QML_NAMED_ELEMENT(Joystick)
    QML_UNCREATABLE("Joysticks are offered by Input.joysticks")
};
