import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0
import "qrc:/PTZCameraControl/qml"

// The controls wired to a camera as an application wires them: their
// outputs bound to the camera's velocities, which the camera holds to -1..1.
Item {
    id: scene
    width: 400
    height: 300

    VirtualJoystickControl {
        id: pointer
        anchors.fill: parent
    }

    Joystick {
        id: stick
    }

    RealJoystickControl {
        id: hardware
        inputJoystick: stick
    }

    PTZCamera {
        id: camera
        enabled: false
        panVelocity: pointer.valueX
        tiltVelocity: pointer.valueY
        zoomVelocity: hardware.valueZ
    }

    TestCase {
        name: "CameraBinding"
        when: windowShown

        function test_velocitiesFollowTheControls() {
            mousePress(pointer.mouseArea, 200, 150, Qt.LeftButton);
            mouseMove(pointer.mouseArea, 210, 120, -1, Qt.LeftButton);
            mouseMove(pointer.mouseArea, 220, 50, -1, Qt.LeftButton);
            fuzzyCompare(camera.panVelocity, 15 / 45, 1e-9);
            compare(pointer.valueY, 95 / 45);
            compare(camera.tiltVelocity, 1.0, "the camera holds the unclamped deflection to 1.0");

            mouseRelease(pointer.mouseArea, 220, 50, Qt.LeftButton);
            compare(camera.panVelocity, 0);
            compare(camera.tiltVelocity, 0);

            stick.move("z", -1.0);
            tryCompare(camera, "zoomVelocity", -1.0, 1000);
            stick.move("z", 0.0);
            tryCompare(camera, "zoomVelocity", 0, 1000);
        }
    }
}
