#include "camera/ptzcamerafactory.h"

#include "camera/ptzcameracontroller.h"
#include "connection/ptzcameraconnection.h"
#include "connection/ptzhttpconnection.h"
#include "ndi/ndicameracontroller.h"
#include "pelco/pelcocameracontroller.h"

bool isDatagramProtocol(PTZCamera::Protocol protocol)
{
    return protocol == PTZCamera::PelcoD || protocol == PTZCamera::VISCA
        || protocol == PTZCamera::FreeD;
}

PTZCameraConnection *createCameraConnection(PTZCamera::ConnectionType type,
                                            PTZCamera::Protocol protocol, QObject *parent)
{
    Q_UNUSED(parent)
    switch (type) {
    case PTZCamera::SerialPort:
        return nullptr;
    case PTZCamera::Network:
        if (isDatagramProtocol(protocol))
            return nullptr;
        return new PTZHttpConnection(parent);
    }
    return nullptr;
}

PTZCameraController *createCameraController(PTZCamera::Protocol protocol, PTZCamera *camera)
{
    Q_UNUSED(camera)
    switch (protocol) {
    case PTZCamera::NDI:
        return new NDICameraController(camera);
    case PTZCamera::PelcoD:
        return new PelcoCameraController(camera);
    case PTZCamera::VISCA:
    case PTZCamera::Panasonic:
    case PTZCamera::FreeD:
        break;
    }
    return nullptr;
}
