#pragma once

#include "camera/ptzcamera.h"

// The one place that knows every transport and controller class.

// The transport for a connection type and protocol, or null when there is none.
PTZCameraConnection *createCameraConnection(PTZCamera::ConnectionType type,
                                            PTZCamera::Protocol protocol, QObject *parent);

// The controller of a protocol, or null for a protocol this build cannot drive.
PTZCameraController *createCameraController(PTZCamera::Protocol protocol, PTZCamera *camera);

// Settles what a kept transport does differently for a protocol (the datagram
// transport speaks bare frames to Pelco-D, the VISCA-over-IP form otherwise).
void adaptConnectionToProtocol(PTZCameraConnection *connection, PTZCamera::Protocol protocol);

// PelcoD, VISCA and FreeD share the datagram transport on a network.
bool isDatagramProtocol(PTZCamera::Protocol protocol);

#include <functional>

// Test seam: while a hook is set, the camera creates its transports or its
// controllers through it instead of the functions above, so that the camera's
// replacement rules can be tested with recording doubles.
struct CameraFactoryHooks
{
    std::function<PTZCameraConnection *(PTZCamera::ConnectionType, PTZCamera::Protocol, QObject *)>
        connection;
    std::function<PTZCameraController *(PTZCamera::Protocol, PTZCamera *)> controller;
};
void setCameraFactoryHooksForTesting(CameraFactoryHooks hooks);
const CameraFactoryHooks &cameraFactoryHooks();
