#pragma once

// A PTZCamera aimed at a virtual camera over one transport, for the tests of
// what an operator relies on: last stop, online state, re-entry.

#include "camera/ptzcamera.h"
#include "connection/ptzhttpconnection.h"
#include "connection/ptzserialportconnection.h"
#include "connection/ptzudpconnection.h"
#include "simcontrol.h"

#include <QCoreApplication>

#include <memory>

struct SimSetup
{
    SimControl::Protocol sim;
    PTZCamera::Protocol protocol;
    const char *host;
    quint16 port;
};

// One virtual camera per protocol, each on a loopback address of its own.
inline SimSetup simSetupFor(PTZCamera::Protocol protocol)
{
    switch (protocol) {
    case PTZCamera::VISCA:
        return {SimControl::Protocol::Visca, protocol, "127.0.0.61", 52381};
    case PTZCamera::FreeD:
        return {SimControl::Protocol::FreeD, protocol, "127.0.0.62", 52919};
    case PTZCamera::PelcoD:
        return {SimControl::Protocol::Pelco, protocol, "127.0.0.63", 52918};
    default:
        return {SimControl::Protocol::Panasonic, PTZCamera::Panasonic, "127.0.0.64", 0};
    }
}

// Points the camera's current transport at the virtual camera.
inline void aimAt(PTZCamera &camera, const SimControl &sim)
{
    PTZCameraConnection *connection = camera.getConnection();
    if (auto *udp = qobject_cast<PTZUdpConnection *>(connection)) {
        udp->setSenderAddress(sim.host());
        udp->setAddress(sim.udpAddress());
    } else if (auto *serial = qobject_cast<PTZSerialPortConnection *>(connection)) {
        serial->setPortName(sim.ptyPath());
    } else if (auto *http = qobject_cast<PTZHttpConnection *>(connection)) {
        http->setAddress(sim.udpAddress());
    }
}

inline std::unique_ptr<PTZCamera> makeCamera(PTZCamera::Protocol protocol, bool serial, const SimControl &sim)
{
    auto camera = std::make_unique<PTZCamera>();
    camera->classBegin();
    camera->setProtocol(protocol);
    camera->setConnectionType(serial ? PTZCamera::SerialPort : PTZCamera::Network);
    camera->setCameraID(1);
    camera->setEnabled(true);
    camera->componentComplete();
    aimAt(*camera, sim);
    return camera;
}
