import QtQuick 2.15
import PTZCameraControl 1.0

// A VISCA camera over UDP steered with the virtual joystick: press in the
// window and drag; the farther from the press point, the faster the camera
// pans and tilts. Releasing the button stops it. The camera is the virtual
// one of `ptz-sim` (127.0.0.2, port 52381) until you change the address.
Rectangle {
    id: window
    width: 640
    height: 480
    color: "#20262e"

    property alias camera: camera
    property alias joystick: joystick

    PTZCamera {
        id: camera
        protocol: PTZCamera.VISCA
        connectionType: PTZCamera.Network
        cameraID: 1
        enabled: true
        panVelocity: joystick.valueX
        tiltVelocity: joystick.valueY
    }

    // The transport exists once the camera is enabled; its address is the
    // camera's, and answers are taken only from senderAddress.
    Binding {
        target: camera.connection
        property: "address"
        value: "127.0.0.2:52381"
    }
    Binding {
        target: camera.connection
        property: "senderAddress"
        value: "127.0.0.2"
    }

    VirtualJoystickControl {
        id: joystick
        anchors.fill: parent
        sensivity: 0.8

        // The square and the handle appear while the button is held.
        joystickBackground: Rectangle {
            width: 2 * joystick.mouseArea.currentJoystickRadius
            height: width
            radius: width / 2
            color: "transparent"
            border.color: "#8fb8ff"
            border.width: 2
        }
        joystickHandle: Rectangle {
            width: 40
            height: 40
            radius: 20
            color: "#ffb000"
        }
    }

    Text {
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 12
        color: "#e8e8e8"
        font.pixelSize: 16
        text: "Drag to steer the camera.  pan " + camera.panVelocity.toFixed(2)
              + "  tilt " + camera.tiltVelocity.toFixed(2)
    }
}
