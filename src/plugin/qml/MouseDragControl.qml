import QtQuick 2.0
import QtQuick.Layouts 1.0
import QtQuickUtils 1.0

// Drag to move: while the left button is held, the pointer's speed (pixels
// per millisecond, times sensivity) is the output, sampled every 25 ms and
// averaged with the previous sample. Leaving the area puts the pointer back
// in the middle so a drag can go on for ever; the jump is never read as
// movement.
Item {
    id: root

    property real valueX: 0.0
    property real valueY: 0.0
    property real sensivity: 1.0
    property int deadZone: 0
    property bool invertX: false
    property bool invertY: false
    property alias mouseArea: mouseArea

    MouseArea {
        id: mouseArea

        // Set at a jump of the pointer (start, release, return to the middle)
        // and cleared by the first real movement after it.
        property bool discontinuity: true

        function stop() {
            root.valueX = 0;
            root.valueY = 0;
            discontinuity = true;
            sampler.discontinuity = true;
            sampler.stop();
            sampler.clearHistory();
        }

        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor

        onPressed: sampler.start()
        onPositionChanged: {
            if (pressed && containsMouse && discontinuity)
                discontinuity = false;
        }
        onReleased: function(mouse) {
            stop();
            mouse.accepted = true;
        }
        // A grab taken away mid-drag (another window, a flickable) ends the
        // drag like a release: the outputs must not hold a speed nobody drives.
        onCanceled: stop()
        onExited: {
            discontinuity = true;
            sampler.discontinuity = true;
            if (pressed)
                Input.setMouseCursorPosition(mouseArea, width / 2, height / 2);
        }

        Timer {
            id: sampler

            // Set with the area's flag; the tick after the area's flag clears
            // starts a fresh history, so the jump's distance is never sampled.
            property bool discontinuity: true
            property point lastPosition: Qt.point(0, 0)
            property int historySize: 1
            property var lastVX: []
            property var lastVY: []

            function clearHistory() {
                lastVX = [];
                lastVY = [];
            }

            function sum(values) {
                var total = 0;
                for (var i = 0; i < values.length; ++i)
                    total += values[i];
                return total;
            }

            // Mean of this tick's speed and the history, or 0 inside the dead zone.
            function speed(distance, dt, history) {
                if (Math.abs(distance) <= root.deadZone)
                    return 0;
                return (distance / dt + sum(history)) / (history.length + 1);
            }

            function remember(history, value) {
                history.push(value);
                while (history.length > historySize)
                    history.shift();
            }

            interval: 25
            repeat: true
            triggeredOnStart: true

            onTriggered: {
                if (mouseArea.discontinuity) {
                    // Nothing to measure until the pointer moves again.
                } else if (discontinuity) {
                    clearHistory();
                    discontinuity = false;
                } else {
                    var dt = interval;
                    var vx = speed(mouseArea.mouseX - lastPosition.x, dt, lastVX);
                    var vy = speed(mouseArea.mouseY - lastPosition.y, dt, lastVY);
                    root.valueX = root.sensivity * vx * (root.invertX ? -1 : 1);
                    root.valueY = root.sensivity * vy * (root.invertY ? 1 : -1);
                    remember(lastVX, vx);
                    remember(lastVY, vy);
                }
                lastPosition = Qt.point(mouseArea.mouseX, mouseArea.mouseY);
            }
        }
    }
}
