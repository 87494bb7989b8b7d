#pragma once

#include <QList>
#include <QObject>

class Joystick;
class QGamepadManager;

// The joystick objects of the connected gamepads, one per gamepad, in the
// order they were connected. A gamepad that disconnects is released (every
// axis reported as 0), leaves the list and its object is deleted soon after,
// so QML properties holding it fall back to null.
class JoystickList : public QObject
{
    Q_OBJECT

public:
    // Follows manager's connections and disconnections; with no manager the
    // list changes only through addGamepad and removeGamepad.
    explicit JoystickList(QGamepadManager *manager, QObject *parent = nullptr);

    QList<QObject *> joysticks() const;

    void addGamepad(int deviceId);
    void removeGamepad(int deviceId);

signals:
    void joysticksChanged();

private:
    QList<Joystick *> m_joysticks;
};
