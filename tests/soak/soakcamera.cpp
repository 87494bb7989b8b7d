/*
 * Fills a QML template with the transport, the addresses and a seed, then loads it from memory and
 * returns the root object. When the connection appears, the loaded code sets its port name or its
 * addresses. A repeating timer then draws the next action from a seeded generator, so a given seed
 * gives the same sequence of draws.
 */
#include "soakcamera.h"

#include "simcontrol.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

namespace {

// The camera and its random driver, as an application writes them.
static const char *const cameraQml = R"(
import QtQml 2.12
import PTZCameraControl 1.0

PTZCamera {
    id: camera
    protocol: PTZCamera.%1
    connectionType: %2 ? PTZCamera.SerialPort : PTZCamera.Network
    cameraID: 1
    enabled: true
    onConnectionChanged: {
        if (!connection)
            return;
        if (%2) {
            connection.portName = "%3";
        } else {
            connection.address = "%4";
            if (connection.senderAddress !== undefined)
                connection.senderAddress = "%5";
        }
    }

    property bool driving: true
    property int seed: %6
    function random() { seed = (seed * 48271) % 2147483647; return seed / 2147483647 }
    function speed() { var r = random(); return r < 0.25 ? 0 : random() * 2 - 1 }

    property Timer driver: Timer {
        running: camera.driving
        repeat: true
        interval: 50
        onTriggered: {
            interval = 20 + Math.floor(camera.random() * 300);
            var pick = camera.random();
            if (pick < 0.6) {
                camera.panVelocity = camera.speed();
                camera.tiltVelocity = camera.speed();
                camera.zoomVelocity = camera.speed();
            } else if (pick < 0.75) {
                camera.panVelocity = 0; camera.tiltVelocity = 0; camera.zoomVelocity = 0;
            } else if (pick < 0.85) {
                camera.setPanPosition(camera.random() * 340 - 170);
                camera.setTiltPosition(camera.random() * 180 - 90);
            } else if (pick < 0.9) {
                camera.setZoomRatio(1 + camera.random() * 9);
            } else if (pick < 0.95) {
                camera.loadPreset(Math.floor(camera.random() * 8));
            } else {
                camera.savePreset(Math.floor(camera.random() * 8));
            }
        }
    }
}
)";

} // namespace

QObject *createSoakCamera(QQmlEngine &engine, const char *name, const char *protocol, bool serial,
                          const SimControl &sim, const QString &host, int seed, QString *error)
{
    // The first call replaces %1 to %5 in one pass and leaves %6 to the second, which takes the
    // lowest marker left. In the template the space in "% 2147483647" matters: without it the
    // digits would be read as a marker. The seed must not be 0, since 0 times 48271 stays 0 and
    // each draw would be 0.
    const QString qml = QString::fromLatin1(cameraQml)
                            .arg(QLatin1String(protocol), serial ? QStringLiteral("true") : QStringLiteral("false"),
                                 sim.ptyPath(), sim.udpAddress(), host)
                            .arg(seed);
    QQmlComponent component(&engine);
    component.setData(qml.toUtf8(), QUrl(QStringLiteral("soak-%1.qml").arg(QLatin1String(name))));
    QObject *camera = component.create();
    if (!camera && error)
        *error = component.errorString();
    // The camera has no parent and outlives the local component, so the caller must delete it.
    return camera;
}
