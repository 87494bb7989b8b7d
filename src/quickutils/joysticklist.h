#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

class Joystick;

// The joystick objects of the connected game controllers, one per controller,
// in the order they were connected, read through SDL2's game-controller API
// (which maps every known pad to one layout of sticks and buttons).
//
// SDL's events are polled on this object's thread every few milliseconds;
// polling never waits, so the GUI thread is never blocked by a controller.
// Plugging in a controller adds an entry; one that goes away is released
// (every axis reported as 0), leaves the list, and its object is deleted soon
// after, so QML properties holding it fall back to null.
//
// When SDL's game-controller subsystem cannot start, the list stays empty
// and says why once in the log.
//
// SDL has one event queue per process, so there is one list per process
// (shared()): two readers would each take some of the other's events.
class JoystickList : public QObject
{
    Q_OBJECT

public:
    // The list of this process, made on the first call on the application's
    // thread and deleted with the application object.
    static JoystickList *shared();
    ~JoystickList() override;

    QList<QObject *> joysticks() const;
    bool isAvailable() const { return m_sdlStarted; }

    // Reads what SDL has seen since the last poll; the timer calls it, and
    // tests call it to hand events over without waiting for the timer.
    void poll();

    // How often SDL's events are read, in milliseconds.
    static constexpr int pollInterval = 10;

signals:
    void joysticksChanged();

private:
    explicit JoystickList(QObject *parent);
    void addController(int deviceIndex);
    void removeController(int instanceId);
    Joystick *find(int instanceId) const;

    struct Entry
    {
        Joystick *joystick;
        void *controller; // SDL_GameController, kept out of this header
    };
    QList<Entry> m_entries;
    QTimer m_pollTimer;
    bool m_sdlStarted = false;
};
