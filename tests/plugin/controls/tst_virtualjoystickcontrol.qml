import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0
import "qrc:/PTZCameraControl/qml"

// The virtual joystick: the offset of the dragged pointer from the press
// point, through a dead zone, 1.0 at the edge of a square sized by
// sensivity, and not clamped beyond it.
Item {
    id: scene
    width: 500
    height: 400

    VirtualJoystickControl {
        id: control
        x: 50
        y: 50
        width: 300
        height: 200

        joystickBackground: Rectangle {
            id: square
            anchors.fill: parent
        }
        joystickHandle: Rectangle {
            id: knob
            width: 20
            height: 10
        }
    }

    TestCase {
        name: "VirtualJoystickControl"
        when: windowShown

        property var area: control.mouseArea

        function init() {
            control.sensivity = 1.0;
            control.deadZone = 0.10;
            control.invertX = false;
            control.invertY = false;
            control.valueX = 0;
            control.valueY = 0;
            mouseMove(scene, 5, 5);
            Input.clear();
        }

        function cleanup() {
            area.visible = true;
            if (area.pressed)
                mouseRelease(area, area.mouseX, area.mouseY, Qt.LeftButton);
        }

        function drag(x, y) {
            mouseMove(area, x, y, -1, Qt.LeftButton);
        }

        function test_squareFollowsSensitivity_data() {
            return [
                { tag: "most sensitive", sensivity: 1.0, deadZone: 0.10, radius: 50, deadZoneRadius: 5 },
                { tag: "least sensitive", sensivity: 0.0, deadZone: 0.10, radius: 500, deadZoneRadius: 50 },
                { tag: "half, fractions dropped", sensivity: 0.5, deadZone: 0.10, radius: 275, deadZoneRadius: 27 },
                { tag: "dead zone at most half the radius", sensivity: 1.0, deadZone: 0.8, radius: 50, deadZoneRadius: 25 },
                { tag: "no dead zone", sensivity: 1.0, deadZone: 0.0, radius: 50, deadZoneRadius: 0 },
            ];
        }

        function test_squareFollowsSensitivity(data) {
            control.sensivity = data.sensivity;
            control.deadZone = data.deadZone;
            compare(area.currentJoystickRadius, data.radius);
            compare(area.deadZoneRadius, data.deadZoneRadius);
            compare(area.deadZoneScaleFactor, 1.0 / (data.radius - data.deadZoneRadius));
        }

        function test_deflection_data() {
            // offset of the pointer from the press point, at sensivity 1.0 and
            // dead zone 0.10: radius 50, dead zone radius 5
            return [
                { tag: "edge of the square, right", dx: 50, dy: 0, vx: 1.0, vy: 0 },
                { tag: "edge of the square, left", dx: -50, dy: 0, vx: -1.0, vy: 0 },
                { tag: "down is negative", dx: 0, dy: 50, vx: 0, vy: -1.0 },
                { tag: "dead zone edge", dx: 5, dy: -5, vx: 0, vy: 0 },
                { tag: "inside the dead zone", dx: -3, dy: 2, vx: 0, vy: 0 },
                { tag: "just outside the dead zone", dx: 6, dy: -6, vx: 1 / 45, vy: 1 / 45 },
                { tag: "partway", dx: 32, dy: 0, vx: 27 / 45, vy: 0 },
                { tag: "beyond the edge is not clamped", dx: 0, dy: -100, vx: 0, vy: 95 / 45 },
                { tag: "diagonal", dx: 50, dy: -50, vx: 1.0, vy: 1.0 },
                { tag: "inverted X", dx: 50, dy: 0, vx: -1.0, vy: 0, invertX: true },
                { tag: "inverted Y", dx: 0, dy: 50, vx: 0, vy: 1.0, invertY: true },
            ];
        }

        function test_deflection(data) {
            control.invertX = data.invertX === true;
            control.invertY = data.invertY === true;
            mousePress(area, 150, 100, Qt.LeftButton);
            compare(area.anchorPoint, Qt.point(150, 100));
            drag(150 + data.dx / 2, 100 + data.dy / 2);
            drag(150 + data.dx, 100 + data.dy);
            fuzzyCompare(control.valueX, data.vx, 1e-9);
            fuzzyCompare(control.valueY, data.vy, 1e-9);
            compare(area.logicalMousePosition, Qt.point(150 + data.dx, 100 + data.dy));
        }

        function test_rightButtonDoesNothing() {
            mousePress(area, 150, 100, Qt.RightButton);
            mouseMove(area, 200, 100, -1, Qt.RightButton);
            mouseRelease(area, 200, 100, Qt.RightButton);
            compare(control.valueX, 0);
            compare(Input.callCount, 0);
        }

        function test_releaseStopsAndShowsThePointerAtTheHandle() {
            mousePress(area, 150, 100, Qt.LeftButton);
            drag(180, 90);
            drag(200, 80);
            verify(control.valueX > 0);
            mouseRelease(area, 200, 80, Qt.LeftButton);
            compare(control.valueX, 0);
            compare(control.valueY, 0);
            compare(Input.callCount, 1);
            compare(Input.lastCall.item, control);
            compare(Input.lastCall.x, 200);
            compare(Input.lastCall.y, 80);
        }

        function test_leavingPutsThePointerBackOnTheAnchor() {
            mousePress(area, 150, 100, Qt.LeftButton);
            drag(170, 100);
            drag(190, 100);
            compare(Input.callCount, 0);

            drag(310, 100); // out of the area on the right
            compare(Input.callCount, 1);
            compare(Input.lastCall.item, control);
            compare(Input.lastCall.x, 150);
            compare(Input.lastCall.y, 100);
            compare(area.logicalMousePosition, Qt.point(190, 100), "movement outside was applied");

            // The pointer arrives on the anchor: the logical position goes on
            // by the last step instead of jumping back.
            drag(150, 100);
            compare(area.logicalMousePosition, Qt.point(210, 100));
            fuzzyCompare(control.valueX, 55 / 45, 1e-9);
            drag(170, 110);
            compare(area.logicalMousePosition, Qt.point(230, 110));
            fuzzyCompare(control.valueX, 75 / 45, 1e-9);
            fuzzyCompare(control.valueY, -5 / 45, 1e-9);

            mouseRelease(area, 170, 110, Qt.LeftButton);
            compare(Input.callCount, 2);
            compare(Input.lastCall.x, 230);
            compare(Input.lastCall.y, 110);
        }

        function test_leavingWithoutButtonLeavesPointerAlone() {
            mouseMove(area, 150, 100);
            mouseMove(area, 320, 100);
            compare(Input.callCount, 0);
        }

        function test_squareAndHandleShowWhilePressed() {
            verify(!square.parent.visible);
            verify(!knob.parent.visible);
            compare(area.cursorShape, Qt.SizeAllCursor);

            mousePress(area, 150, 100, Qt.LeftButton);
            drag(170, 90);
            verify(square.parent.visible);
            verify(knob.parent.visible);
            compare(area.cursorShape, Qt.BlankCursor);
            // the square, 2 × radius wide, centred on the press point
            compare(square.parent.x, 100);
            compare(square.parent.y, 50);
            compare(square.width, 100);
            compare(square.height, 100);
            // the handle centred on the logical position
            compare(knob.parent.x, 170 - 10);
            compare(knob.parent.y, 90 - 5);

            mouseRelease(area, 170, 90, Qt.LeftButton);
            verify(!square.parent.visible);
            verify(!knob.parent.visible);
        }

        function test_lostGrabStopsOutputs() {
            mousePress(area, 150, 100, Qt.LeftButton);
            drag(200, 50);
            compare(control.valueX, 1.0);
            area.visible = false; // takes the grab away mid-drag
            compare(control.valueX, 0);
            compare(control.valueY, 0);
        }
    }
}
