#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QVector>

class PTZCameraController;

// The idle checks of every controller of one thread, on one timer. A timer
// of each controller's own would cost a QTimer, its connection and a timer
// registration per camera (hundreds of bytes), and a wake-up per camera every
// interval. Each controller is checked once per interval, in the order they
// joined; a controller may leave (or be deleted) from inside a check.
class IdleCheckTicker : public QObject
{
public:
    // The ticker of the calling thread, made by the first join.
    static void join(PTZCameraController *controller);
    static void leave(PTZCameraController *controller);

private:
    explicit IdleCheckTicker(QObject *parent = nullptr);
    ~IdleCheckTicker() override;

    void timerEvent(QTimerEvent *event) override;

    QBasicTimer timer;
    QVector<PTZCameraController *> controllers;
    int checking = 0; // index of the controller being checked in a pass
    bool inPass = false;
};
