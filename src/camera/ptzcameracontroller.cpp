#include "camera/ptzcameracontroller.h"

#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"

PTZCameraController::PTZCameraController(PTZCamera *camera)
    : QObject(camera)
    , camera(camera)
{
}

void PTZCameraController::setConnection(PTZCameraConnection *newConnection)
{
    connection = newConnection;
}

void PTZCameraController::disconnectFromConnection()
{
    if (connection)
        QObject::disconnect(connection.data(), nullptr, this, nullptr);
}
