import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0
import "qrc:/PTZCameraControl/qml"

// The drag control: pointer speed per 25 ms tick, averaged with the previous
// sample, blind to the pointer's jumps. The values are checked at ticks the
// test triggers itself, after the press has stopped the real timer, so that
// every movement falls into exactly the tick it is meant for.
Item {
    id: scene
    width: 400
    height: 300

    MouseDragControl {
        id: control
        x: 50
        y: 50
        width: 200
        height: 100
    }

    TestCase {
        id: test
        name: "MouseDragControl"
        when: windowShown

        property var sampler: null

        function findTimer(object) {
            for (var i = 0; i < object.resources.length; ++i) {
                if (object.resources[i].interval !== undefined)
                    return object.resources[i];
            }
            return null;
        }

        function initTestCase() {
            sampler = findTimer(control.mouseArea);
            verify(sampler !== null, "the control has no timer");
        }

        function init() {
            control.sensivity = 1.0;
            control.deadZone = 0;
            control.invertX = false;
            control.invertY = false;
            mouseMove(scene, 5, 5);
            Input.clear();
        }

        function cleanup() {
            control.mouseArea.visible = true;
            if (control.mouseArea.pressed)
                mouseRelease(control.mouseArea, control.mouseArea.mouseX, control.mouseArea.mouseY, Qt.LeftButton);
        }

        // Presses at (x, y) and takes the ticks over from the real timer.
        function press(x, y) {
            mousePress(control.mouseArea, x, y, Qt.LeftButton);
            sampler.stop();
        }

        function drag(x, y) {
            mouseMove(control.mouseArea, x, y, -1, Qt.LeftButton);
        }

        function tick() {
            sampler.triggered();
        }

        // Pressed at (x, y) and past the press's discontinuity: the next tick
        // measures the movement since the pointer was at (x + 1, y).
        function startDrag(x, y) {
            press(x, y);
            tick();
            drag(x + 1, y);
            tick();
        }

        function test_timerRunsFromPressToRelease() {
            verify(!sampler.running);
            compare(sampler.interval, 25);
            verify(sampler.repeat);
            verify(sampler.triggeredOnStart);

            mousePress(control.mouseArea, 100, 50, Qt.LeftButton);
            verify(sampler.running);
            var ticks = 0;
            var count = function() { ++ticks; };
            sampler.triggered.connect(count);
            tryVerify(function() { return ticks >= 3; }, 1000, "the timer does not tick");
            sampler.triggered.disconnect(count);

            mouseRelease(control.mouseArea, 100, 50, Qt.LeftButton);
            verify(!sampler.running);
        }

        function test_rightButtonDoesNothing() {
            mousePress(control.mouseArea, 100, 50, Qt.RightButton);
            verify(!sampler.running);
            mouseRelease(control.mouseArea, 100, 50, Qt.RightButton);
        }

        function test_liveDragGivesSpeedAndReleaseStops() {
            mousePress(control.mouseArea, 20, 50, Qt.LeftButton);
            var x = 20;
            tryVerify(function() { x += 4; drag(x, 50); return control.valueX > 0; }, 2000,
                      "dragging right gives no speed");
            mouseRelease(control.mouseArea, x, 50, Qt.LeftButton);
            compare(control.valueX, 0);
            compare(control.valueY, 0);
        }

        function test_ticksAfterPressLeaveOutputsUnchanged() {
            control.valueX = 0.3;
            control.valueY = -0.4;
            press(100, 50);
            tick();
            compare(control.valueX, 0.3);
            drag(110, 50);
            tick(); // the first movement only ends the discontinuity
            compare(control.valueX, 0.3);
            compare(control.valueY, -0.4);
            drag(160, 50);
            tick();
            compare(control.valueX, 2.0);
            compare(control.valueY, 0);
        }

        function test_speedIsAveragedWithThePreviousSample_data() {
            // moves per tick in pixels, and valueX after each tick
            return [
                { tag: "50 px per tick from rest", moves: [50, 50], values: [2.0, 2.0] },
                { tag: "speeding up", moves: [25, 50], values: [1.0, 1.5] },
                { tag: "slowing down", moves: [50, 0, 25], values: [2.0, 0, 0.5] },
                { tag: "standing still is exactly 0", moves: [50, 0, 0], values: [2.0, 0, 0] },
                { tag: "reversing", moves: [50, -50], values: [2.0, 0] },
            ];
        }

        function test_speedIsAveragedWithThePreviousSample(data) {
            var x = 21;
            startDrag(20, 50);
            for (var i = 0; i < data.moves.length; ++i) {
                x += data.moves[i];
                drag(x, 50);
                tick();
                compare(control.valueX, data.values[i], "after tick " + (i + 1));
            }
        }

        function test_directionsSensitivityAndInversion_data() {
            return [
                { tag: "down is negative", dx: 0, dy: 25, vx: 0, vy: -1.0 },
                { tag: "up is positive", dx: 0, dy: -25, vx: 0, vy: 1.0 },
                { tag: "left is negative", dx: -50, dy: 0, vx: -2.0, vy: 0 },
                { tag: "inverted Y", dx: 0, dy: 25, vx: 0, vy: 1.0, invertY: true },
                { tag: "inverted X", dx: 50, dy: 0, vx: -2.0, vy: 0, invertX: true },
                { tag: "half sensitivity", dx: 50, dy: -25, vx: 1.0, vy: 0.5, sensivity: 0.5 },
                { tag: "no sensitivity", dx: 50, dy: 25, vx: 0, vy: 0, sensivity: 0.0 },
            ];
        }

        function test_directionsSensitivityAndInversion(data) {
            control.invertX = data.invertX === true;
            control.invertY = data.invertY === true;
            if (data.sensivity !== undefined)
                control.sensivity = data.sensivity;
            startDrag(100, 50);
            drag(101 + data.dx, 50 + data.dy);
            tick();
            compare(control.valueX, data.vx);
            compare(control.valueY, data.vy);
        }

        function test_smoothingUsesUnscaledSamples() {
            control.sensivity = 0.5;
            startDrag(20, 50);
            drag(71, 50);
            tick();
            compare(control.valueX, 1.0);
            drag(96, 50);
            tick();
            compare(control.valueX, 0.5 * (1.0 + 2.0) / 2);
        }

        function test_deadZone() {
            control.deadZone = 3;
            startDrag(100, 50);
            drag(105, 53); // 3 px down is inside the dead zone
            tick();
            compare(control.valueX, 4 / 25);
            compare(control.valueY, 0);
            drag(102, 53); // 3 px back: inside, and the history is not averaged in
            tick();
            compare(control.valueX, 0);
        }

        function test_leavingMovesPointerToTheCentreAndHoldsOutputs() {
            startDrag(100, 50);
            drag(151, 50);
            tick();
            compare(control.valueX, 2.0);

            drag(220, 50); // out of the area, button still down
            compare(Input.callCount, 1);
            compare(Input.lastCall.item, control.mouseArea);
            compare(Input.lastCall.x, 100);
            compare(Input.lastCall.y, 50);
            tick();
            tick();
            compare(control.valueX, 2.0);

            drag(100, 50); // the pointer arrives at the centre: a jump, not a move
            tick();
            compare(control.valueX, 2.0);
            drag(125, 50);
            tick(); // a fresh start: the speed before leaving is not averaged in
            compare(control.valueX, 1.0);

            mouseRelease(control.mouseArea, 125, 50, Qt.LeftButton);
            compare(control.valueX, 0);
            compare(control.valueY, 0);
            compare(Input.callCount, 1);
        }

        function test_movementOutsideIsNotMeasured() {
            startDrag(100, 50);
            drag(151, 50);
            tick();
            drag(230, 50);
            drag(260, 80);
            tick();
            compare(control.valueX, 2.0);
        }

        function test_hoveringOutWithoutButtonLeavesPointerAlone() {
            mouseMove(control.mouseArea, 100, 50);
            mouseMove(control.mouseArea, 260, 50);
            compare(Input.callCount, 0);
        }

        function test_releaseStartsOverWithADiscontinuity() {
            startDrag(100, 50);
            drag(151, 50);
            tick();
            mouseRelease(control.mouseArea, 151, 50, Qt.LeftButton);
            compare(control.valueX, 0);

            press(20, 50);
            tick();
            drag(70, 50);
            tick();
            compare(control.valueX, 0, "the jump to the new press point was read as movement");
            drag(95, 50);
            tick();
            compare(control.valueX, 1.0, "the previous drag was averaged in");
        }

        function test_lostGrabStopsOutputs() {
            startDrag(100, 50);
            drag(151, 50);
            tick();
            compare(control.valueX, 2.0);
            control.mouseArea.visible = false; // takes the grab away mid-drag
            compare(control.valueX, 0);
            compare(control.valueY, 0);
            verify(!sampler.running);
        }
    }
}
