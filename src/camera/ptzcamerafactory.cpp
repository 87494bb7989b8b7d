/*
 * Picks the concrete transport and controller classes for a camera and hands them back as
 * base-class pointers. The transport depends on connection type and protocol together, the
 * controller on the protocol alone. When a transport outlives a change of protocol,
 * adaptConnectionToProtocol() applies the same datagram mode rule that createCameraConnection()
 * uses for a new one, so the two must stay in step.
 */
#include "camera/ptzcamerafactory.h"

#include "camera/ptzcameracontroller.h"
#include "connection/ptzcameraconnection.h"
#include "connection/ptzhttpconnection.h"
#include "connection/ptzserialportconnection.h"
#include "connection/ptzudpconnection.h"
#include "freed/freedcameracontroller.h"
#include "ndi/ndicameracontroller.h"
#include "panasonic/panasoniccameracontroller.h"
#include "pelco/pelcocameracontroller.h"
#include "visca/viscacameracontroller.h"

bool isDatagramProtocol(PTZCamera::Protocol protocol)
{
    return protocol == PTZCamera::PelcoD || protocol == PTZCamera::VISCA
        || protocol == PTZCamera::FreeD;
}

PTZCameraConnection *createCameraConnection(PTZCamera::ConnectionType type,
                                            PTZCamera::Protocol protocol, QObject *parent)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new connection type; an unlisted value ends at the null return, which the caller has to
    // expect.
    switch (type) {
    case PTZCamera::SerialPort:
        return new PTZSerialPortConnection(parent);
    case PTZCamera::Network:
        if (isDatagramProtocol(protocol)) {
            auto *udp = new PTZUdpConnection(parent);
            // Set before the camera opens it: a Pelco-D receiver must never
            // see a VISCA greeting, not even the first one.
            udp->setPlainDatagramMode(protocol == PTZCamera::PelcoD);
            // A tracker sends its D1 stream to a fixed port.
            udp->setKeepLocalPort(protocol == PTZCamera::FreeD);
            return udp;
        }
        // Reached by the protocols that isDatagramProtocol() rejects, such as Panasonic.
        return new PTZHttpConnection(parent);
    }
    return nullptr;
}

void adaptConnectionToProtocol(PTZCameraConnection *connection, PTZCamera::Protocol protocol)
{
    // qobject_cast gives null for a null pointer and for other transport classes, so serial and
    // HTTP connections pass through unchanged.
    if (auto *udp = qobject_cast<PTZUdpConnection *>(connection))
        udp->setPlainDatagramMode(protocol == PTZCamera::PelcoD);
}

PTZCameraController *createCameraController(PTZCamera::Protocol protocol, PTZCamera *camera)
{
    // As above, a protocol without a case gives null rather than a fallback controller.
    switch (protocol) {
    case PTZCamera::Panasonic:
        return new PanasonicCameraController(camera);
    case PTZCamera::NDI:
        return new NDICameraController(camera);
    case PTZCamera::PelcoD:
        return new PelcoCameraController(camera);
    case PTZCamera::VISCA:
        return new ViscaCameraController(camera);
    case PTZCamera::FreeD:
        return new FreeDCameraController(camera);
    }
    return nullptr;
}
