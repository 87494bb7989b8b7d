#pragma once

#include "camera/ptzcameralimits.h"

#include <QObject>

// The QML singleton `PTZ`: default camera limits to start from, and the names
// of the two pointer control styles.
class PTZSingleton : public QObject
{
    Q_OBJECT

public:
    enum MouseControlMode { MouseControlDrag = 0, MouseControlVirtualJoystick = 1 };
    Q_ENUM(MouseControlMode)

    explicit PTZSingleton(QObject *parent = nullptr);

    // A fresh default value on every call.
    Q_INVOKABLE PTZCameraLimits cameraLimits() const;
};
