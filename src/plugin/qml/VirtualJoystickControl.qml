import QtQuick 2.0
import QtQuick.Layouts 1.0
import QtQuickUtils 1.0

// A joystick under the pointer: the press point is the stick's centre, the
// offset of the dragged pointer from it is the deflection, 1.0 at the edge of
// a square whose size follows sensivity. The pointer is hidden while pressed
// and put back on the centre whenever it leaves the area, so the logical
// position can go on in any direction; the outputs are not clamped.
Item {
    id: root

    property real valueX: 0.0
    property real valueY: 0.0
    property real sensivity: 1.0
    property real deadZone: 0.10
    property bool invertX: false
    property bool invertY: false
    property int minSquareSize: 100
    property int maxSquareSize: 1000
    property alias joystickBackground: background.children
    property alias joystickHandle: handle.children
    property alias mouseArea: mouseArea

    MouseArea {
        id: mouseArea

        property int currentJoystickRadius: Math.trunc(
            (root.minSquareSize + (1.0 - root.sensivity) * (root.maxSquareSize - root.minSquareSize)) / 2)
        property int deadZoneRadius: Math.trunc(
            Math.min(currentJoystickRadius / 2, currentJoystickRadius * root.deadZone))
        property real deadZoneScaleFactor: 1.0 / (currentJoystickRadius - deadZoneRadius)
        property point anchorPoint: Qt.point(0, 0)
        property point logicalMousePosition: Qt.point(0, 0)
        property point lastMousePosition: Qt.point(0, 0)
        property point lastDelta: Qt.point(1, 1)

        // Deflection along one axis outside the dead zone, 1.0 at the radius.
        function deflection(d) {
            if (d > 0)
                d = Math.max(d, deadZoneRadius);
            else
                d = Math.min(d, -deadZoneRadius);
            return (d - Math.sign(d) * deadZoneRadius) * deadZoneScaleFactor;
        }

        function finish() {
            root.valueX = 0;
            root.valueY = 0;
            // The pointer was hidden near the anchor; show it where the
            // handle ended.
            Input.setMouseCursorPosition(root, logicalMousePosition.x, logicalMousePosition.y);
        }

        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        cursorShape: pressed ? Qt.BlankCursor : Qt.SizeAllCursor

        onPressed: function(mouse) {
            anchorPoint = Qt.point(mouse.x, mouse.y);
            lastMousePosition = anchorPoint;
            logicalMousePosition = anchorPoint;
            mouse.accepted = true;
        }
        onPositionChanged: function(mouse) {
            if (!pressed || !containsMouse)
                return;
            lastDelta = Qt.point(mouse.x - lastMousePosition.x, mouse.y - lastMousePosition.y);
            logicalMousePosition = Qt.point(logicalMousePosition.x + lastDelta.x,
                                            logicalMousePosition.y + lastDelta.y);
            var outputX = deflection(logicalMousePosition.x - anchorPoint.x);
            var outputY = deflection(logicalMousePosition.y - anchorPoint.y);
            root.valueX = outputX * (root.invertX ? -1 : 1);
            root.valueY = outputY * (root.invertY ? 1 : -1);
            lastMousePosition = Qt.point(mouse.x, mouse.y);
        }
        onExited: {
            if (!pressed)
                return;
            Input.setMouseCursorPosition(root, anchorPoint.x, anchorPoint.y);
            // The first movement after the jump continues by the last delta.
            lastMousePosition = Qt.point(anchorPoint.x - lastDelta.x, anchorPoint.y - lastDelta.y);
        }
        onReleased: function(mouse) {
            finish();
            mouse.accepted = true;
        }
        // A grab taken away mid-drag ends it like a release, so no deflection
        // is left standing.
        onCanceled: finish()
    }

    Item {
        id: background
        x: mouseArea.anchorPoint.x - mouseArea.currentJoystickRadius
        y: mouseArea.anchorPoint.y - mouseArea.currentJoystickRadius
        width: mouseArea.currentJoystickRadius * 2
        height: mouseArea.currentJoystickRadius * 2
        visible: mouseArea.pressed
    }

    Item {
        id: handle
        x: mouseArea.logicalMousePosition.x - childrenRect.width / 2
        y: mouseArea.logicalMousePosition.y - childrenRect.height / 2
        width: childrenRect.width
        height: childrenRect.height
        visible: mouseArea.pressed
    }
}
