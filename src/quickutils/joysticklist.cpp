#include "joysticklist.h"

#include "joystick.h"

#include <QGamepad>
#include <QGamepadManager>
#include <QQmlEngine>
#include <algorithm>

JoystickList::JoystickList(QGamepadManager *manager, QObject *parent)
    : QObject(parent)
{
    if (!manager)
        return;
    connect(manager, &QGamepadManager::gamepadConnected, this, &JoystickList::addGamepad);
    connect(manager, &QGamepadManager::gamepadDisconnected, this, &JoystickList::removeGamepad);
    const QList<int> connected = manager->connectedGamepads();
    for (int deviceId : connected)
        addGamepad(deviceId);
}

QList<QObject *> JoystickList::joysticks() const
{
    QList<QObject *> objects;
    objects.reserve(m_joysticks.size());
    for (Joystick *joystick : m_joysticks)
        objects.append(joystick);
    return objects;
}

void JoystickList::addGamepad(int deviceId)
{
    const auto known = std::find_if(m_joysticks.cbegin(), m_joysticks.cend(),
                                    [deviceId](Joystick *j) { return j->index() == deviceId; });
    if (known != m_joysticks.cend())
        return;
    auto *joystick = new Joystick(new QGamepad(deviceId), this);
    // The list owns its joysticks; QML only ever borrows them.
    QQmlEngine::setObjectOwnership(joystick, QQmlEngine::CppOwnership);
    m_joysticks.append(joystick);
    emit joysticksChanged();
}

void JoystickList::removeGamepad(int deviceId)
{
    const auto known = std::find_if(m_joysticks.begin(), m_joysticks.end(),
                                    [deviceId](Joystick *j) { return j->index() == deviceId; });
    if (known == m_joysticks.end())
        return;
    Joystick *joystick = *known;
    m_joysticks.erase(known);
    joystick->release();
    emit joysticksChanged();
    joystick->deleteLater();
}
