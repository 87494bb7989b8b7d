/*
 * Gives QML a default-constructed limits value and keeps no state itself.
 */
#include "plugin/ptzsingleton.h"

PTZSingleton::PTZSingleton(QObject *parent)
    : QObject(parent)
{
}

PTZCameraLimits PTZSingleton::cameraLimits() const
{
    return PTZCameraLimits();
}
