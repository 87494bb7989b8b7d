#pragma once

// What the VISCA-family controller fuzz targets share: the scripted ends of
// the wire, the velocities they ask for, and the record of what the operator
// asked for, kept from the requests alone (never from the controller).
#include "connection/ptzcameraconnection.h"

#include "fuzzscript.h"

#include "simlink.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

// The controller's transport: always open, every packet kept for the script
// to deliver or drop.
class ScriptedWire : public PTZCameraConnection
{
public:
    bool isOpen() override { return true; }
    bool open() override { return false; }
    bool close() override { return false; }
    bool isReadyToWrite() override { return true; }
    bool writePacket(QByteArray packet) override
    {
        if (onWrite)
            onWrite(packet);
        written.push_back(packet);
        return true;
    }
    void deliver(const QByteArray &packet) { deliverPacket(packet); }
    void fail(const QString &message) { emit error(message); }
    void reconnect()
    {
        emit disconnected();
        emit connected();
    }
    std::deque<QByteArray> written;
    std::function<void(const QByteArray &)> onWrite;
};

// The camera's end: answers are kept for the script as well.
class ScriptedLink : public SimLink
{
public:
    bool isStream() const override { return false; }
    bool send(const QByteArray &bytes, const SimPeer &) override
    {
        answers.push_back(bytes);
        return true;
    }
    QString where() const override { return QStringLiteral("script"); }
    void deliver(const QByteArray &bytes) { emit received(bytes, SimPeer{QHostAddress::LocalHost, 52381}); }
    std::deque<QByteArray> answers;
};

constexpr double velocities[] = {0, 0.1, -0.1, 0.5, -0.5, 1, -1, 0.001, -0.001, 2, -7, NAN, 0, 0, 0, 0};

// What the operator asked for last, and in what order, kept from the
// requests alone (never from the controller).
struct Requests
{
    quint64 sequence = 0;
    double pan = 0, tilt = 0, zoom = 0;
    bool unknownVelocity = false; // a NaN: no direction to hold
    quint64 panTiltStop = 0, panTiltMove = 0, panTiltDrive = 0;
    quint64 zoomStop = 0, zoomMove = 0, zoomDrive = 0;
    int cameraID = 1; // the last valid one
    // The controller keeps one preset request: a save after a recall that has
    // not gone out yet replaces it, so whether that recall ran is not known.
    quint64 recall = 0, recallMaybeReplaced = 0;

    // A velocity request on `axis` (0 pan, 1 tilt, 2 zoom), recorded from the
    // element's own view of the velocities after it (clamped, NaN refused, ...).
    void noteVelocities(int axis, double newPan, double newTilt, double newZoom)
    {
        const bool wasPanTiltStopped = pan == 0 && tilt == 0;
        const bool wasZoomStopped = zoom == 0;
        unknownVelocity = std::isnan(newPan) || std::isnan(newTilt) || std::isnan(newZoom);
        if (axis < 2 && (newPan != pan || newTilt != tilt)) {
            if (newPan == 0 && newTilt == 0) {
                if (!wasPanTiltStopped)
                    panTiltStop = ++sequence;
            } else {
                panTiltDrive = ++sequence;
            }
        }
        if (axis == 2 && newZoom != zoom) {
            if (newZoom == 0) {
                if (!wasZoomStopped)
                    zoomStop = ++sequence;
            } else {
                zoomDrive = ++sequence;
            }
        }
        pan = newPan;
        tilt = newTilt;
        zoom = newZoom;
    }
};
