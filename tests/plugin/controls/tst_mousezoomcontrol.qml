import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0
import "qrc:/PTZCameraControl/qml"

// The wheel zoom on the area of a drag control, as an application pairs them:
// the wheel turned during each 250 ms tick is the zoom speed of that tick.
// The real timer runs; every tick's output is logged as it happens.
Item {
    id: scene
    width: 400
    height: 300

    MouseDragControl {
        id: pointerControl
        x: 50
        y: 50
        width: 200
        height: 100
    }

    MouseArea {
        id: otherArea
        x: 50
        y: 200
        width: 200
        height: 80
        hoverEnabled: true
    }

    MouseZoomControl {
        id: control
        mouseArea: pointerControl.mouseArea
    }

    TestCase {
        name: "MouseZoomControl"
        when: windowShown

        property var ticker: null
        // zoom after every tick of the control's timer
        property var ticks: []

        function initTestCase() {
            for (var i = 0; i < control.resources.length; ++i) {
                if (control.resources[i].interval !== undefined)
                    ticker = control.resources[i];
            }
            verify(ticker !== null, "the control has no timer");
            ticker.triggered.connect(function() { ticks.push(control.zoom); });
        }

        function init() {
            control.sensivity = 1.0;
            control.mouseArea = pointerControl.mouseArea;
            mouseMove(scene, 5, 5);
            verify(!ticker.running);
            ticks = [];
        }

        function hover() {
            mouseMove(pointerControl.mouseArea, 100, 50);
            verify(ticker.running);
        }

        // The zoom of the next n ticks.
        function nextTicks(n) {
            var first = ticks.length;
            tryVerify(function() { return ticks.length >= first + n; }, 2000, "the timer does not tick");
            return ticks.slice(first, first + n);
        }

        function wheel(notches) {
            mouseWheel(pointerControl.mouseArea, 100, 50, 0, notches * 120);
        }

        function test_timerRunsWhileThePointerIsOverTheArea() {
            compare(ticker.interval, 250);
            verify(ticker.repeat);
            verify(!ticker.running);
            hover();
            mouseMove(scene, 5, 5);
            verify(!ticker.running);
            control.mouseArea = null;
            mouseMove(scene, 100, 100);
            verify(!ticker.running);
        }

        function test_wheelDuringATickIsTheZoomOfThatTick_data() {
            return [
                { tag: "one notch forward", notches: [1], sensivity: 1.0, zoom: 1.0 },
                { tag: "one notch back", notches: [-1], sensivity: 1.0, zoom: -1.0 },
                { tag: "notches add up", notches: [1, 1, 1], sensivity: 1.0, zoom: 3.0 },
                { tag: "notches cancel", notches: [1, -1], sensivity: 1.0, zoom: 0 },
                { tag: "least sensitive", notches: [1], sensivity: 0.0, zoom: 120 / 1220 },
                { tag: "half sensitive", notches: [2], sensivity: 0.5, zoom: 240 / 670 },
            ];
        }

        function test_wheelDuringATickIsTheZoomOfThatTick(data) {
            control.sensivity = data.sensivity;
            hover();
            nextTicks(1);
            for (var i = 0; i < data.notches.length; ++i)
                wheel(data.notches[i]);
            var zooms = nextTicks(2);
            fuzzyCompare(zooms[0], data.zoom, 1e-12);
            compare(zooms[1], 0, "a tick without wheel input does not stop the zoom");
        }

        function test_horizontalWheelDoesNotZoom() {
            hover();
            nextTicks(1);
            mouseWheel(pointerControl.mouseArea, 100, 50, 120, 0);
            compare(nextTicks(1)[0], 0);
        }

        // Without a tick to bring the speed back to 0, the camera would go
        // on zooming for as long as the pointer stays away.
        function test_leavingStopsTheZoom() {
            hover();
            nextTicks(1);
            wheel(1);
            compare(nextTicks(1)[0], 1.0);
            compare(control.zoom, 1.0);
            mouseMove(scene, 5, 5);
            verify(!ticker.running);
            compare(control.zoom, 0);
        }

        function test_wheelJustBeforeLeavingIsDropped() {
            hover();
            nextTicks(1);
            wheel(2);
            mouseMove(scene, 5, 5);
            compare(control.zoom, 0);
            hover();
            compare(nextTicks(1)[0], 0);
        }

        function test_followsTheAreaItIsGiven() {
            control.mouseArea = otherArea;
            mouseMove(otherArea, 100, 40);
            verify(ticker.running);
            nextTicks(1);
            mouseWheel(otherArea, 100, 40, 0, 120);
            compare(nextTicks(1)[0], 1.0);

            // the drag control's area is no longer listened to
            mouseMove(pointerControl.mouseArea, 100, 50);
            verify(!ticker.running);
            wheel(1);
            mouseMove(otherArea, 100, 40);
            compare(nextTicks(1)[0], 0);
        }
    }
}
