import QtQuick 2.0

// Wheel to zoom: the wheel turned over mouseArea during each 250 ms is the
// zoom speed for the next 250 ms, one notch (120 eighths of a degree) per
// tick giving 1.0 at sensivity 1.0 and 120 / 1220 at 0.0.
Item {
    id: root

    property MouseArea mouseArea: null
    property real zoom: 0.0
    property real sensivity: 1.0

    Timer {
        id: ticker

        property int accumulatedZoom: 0

        interval: 250
        repeat: true
        running: root.mouseArea !== null && root.mouseArea.containsMouse

        onTriggered: {
            root.zoom = accumulatedZoom / (120.0 + 1100.0 * (1.0 - root.sensivity));
            accumulatedZoom = 0;
        }
        // Without the pointer over the area no tick would ever bring the
        // speed back to 0: stop zooming when it leaves, and start afresh.
        onRunningChanged: {
            accumulatedZoom = 0;
            if (!running)
                root.zoom = 0;
        }
    }

    Connections {
        target: root.mouseArea
        function onWheel(wheel) {
            ticker.accumulatedZoom += wheel.angleDelta.y;
        }
    }
}
