#include "joysticklist.h"

#include "joystick.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <utility>

#define SDL_MAIN_HANDLED
#include <SDL.h>

Q_DECLARE_LOGGING_CATEGORY(lcQuickUtils)

namespace {
// SDL's stick range is -32768 to 32767; both ends are full deflection.
double stickValue(Sint16 raw)
{
    return raw < 0 ? raw / 32768.0 : raw / 32767.0;
}

bool stickOf(Uint8 axis, Joystick::Stick *stick)
{
    switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX:
        *stick = Joystick::Stick::LeftX;
        return true;
    case SDL_CONTROLLER_AXIS_LEFTY:
        *stick = Joystick::Stick::LeftY;
        return true;
    case SDL_CONTROLLER_AXIS_RIGHTX:
        *stick = Joystick::Stick::RightX;
        return true;
    default:
        return false;
    }
}

bool buttonOf(Uint8 button, Joystick::Button *result)
{
    switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        *result = Joystick::Button::DPadLeft;
        return true;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        *result = Joystick::Button::DPadRight;
        return true;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        *result = Joystick::Button::DPadUp;
        return true;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        *result = Joystick::Button::DPadDown;
        return true;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        *result = Joystick::Button::LeftShoulder;
        return true;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        *result = Joystick::Button::RightShoulder;
        return true;
    default:
        return false;
    }
}
} // namespace

JoystickList *JoystickList::shared()
{
    static QPointer<JoystickList> list;
    if (!list)
        list = new JoystickList(QCoreApplication::instance());
    return list;
}

JoystickList::JoystickList(QObject *parent)
    : QObject(parent)
{
    // A host application keeps its own SIGINT and SIGTERM handling.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // No SDL window ever has the focus here; without this hint SDL would
    // drop controller input while another window is in front.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        qCWarning(lcQuickUtils, "Joysticks are not available: SDL: %s", SDL_GetError());
        return;
    }
    m_sdlStarted = true;
    // The controllers already connected arrive as SDL_CONTROLLERDEVICEADDED
    // events at the first poll, like the ones plugged in later.
    m_pollTimer.setInterval(pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, &JoystickList::poll);
    m_pollTimer.start();
}

JoystickList::~JoystickList()
{
    for (const Entry &entry : std::as_const(m_entries)) {
        entry.joystick->release();
        SDL_GameControllerClose(static_cast<SDL_GameController *>(entry.controller));
        delete entry.joystick;
    }
    if (m_sdlStarted)
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

QList<QObject *> JoystickList::joysticks() const
{
    QList<QObject *> objects;
    objects.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        objects.append(entry.joystick);
    return objects;
}

Joystick *JoystickList::find(int instanceId) const
{
    for (const Entry &entry : m_entries) {
        if (entry.joystick->index() == instanceId)
            return entry.joystick;
    }
    return nullptr;
}

void JoystickList::poll()
{
    if (!m_sdlStarted)
        return;
    // Only controller events are taken off SDL's queue; joystick and other
    // events are dropped here so the queue cannot grow.
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
        switch (event.type) {
        case SDL_CONTROLLERDEVICEADDED:
            addController(event.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            removeController(event.cdevice.which);
            break;
        case SDL_CONTROLLERAXISMOTION: {
            Joystick *joystick = find(event.caxis.which);
            Joystick::Stick stick;
            if (joystick && stickOf(event.caxis.axis, &stick))
                joystick->setStick(stick, stickValue(event.caxis.value));
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
            Joystick *joystick = find(event.cbutton.which);
            Joystick::Button button;
            if (joystick && buttonOf(event.cbutton.button, &button))
                joystick->setButton(button, event.cbutton.state == SDL_PRESSED);
            break;
        }
        default:
            break;
        }
    }
}

void JoystickList::addController(int deviceIndex)
{
    SDL_GameController *controller = SDL_GameControllerOpen(deviceIndex);
    if (!controller) {
        qCWarning(lcQuickUtils, "A game controller could not be opened: SDL: %s", SDL_GetError());
        return;
    }
    const int instanceId = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
    if (find(instanceId)) {
        // Opened twice (an added event for a controller already listed):
        // SDL counts the opens, so close the extra one.
        SDL_GameControllerClose(controller);
        return;
    }
    const char *name = SDL_GameControllerName(controller);
    auto *joystick = new Joystick(instanceId, QString::fromUtf8(name ? name : ""), this);
    // The list owns its joysticks; QML only ever borrows them.
    QQmlEngine::setObjectOwnership(joystick, QQmlEngine::CppOwnership);
    m_entries.append({joystick, controller});
    emit joysticksChanged();
}

void JoystickList::removeController(int instanceId)
{
    const auto known = std::find_if(m_entries.begin(), m_entries.end(), [instanceId](const Entry &entry) {
        return entry.joystick->index() == instanceId;
    });
    if (known == m_entries.end())
        return;
    const Entry entry = *known;
    m_entries.erase(known);
    SDL_GameControllerClose(static_cast<SDL_GameController *>(entry.controller));
    entry.joystick->release();
    emit joysticksChanged();
    entry.joystick->deleteLater();
}
