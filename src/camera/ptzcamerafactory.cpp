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
    Q_UNUSED(parent)
    switch (type) {
    case PTZCamera::SerialPort:
        return new PTZSerialPortConnection(parent);
    case PTZCamera::Network:
        if (isDatagramProtocol(protocol))
            return new PTZUdpConnection(parent);
        return new PTZHttpConnection(parent);
    }
    return nullptr;
}

PTZCameraController *createCameraController(PTZCamera::Protocol protocol, PTZCamera *camera)
{
    Q_UNUSED(camera)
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
