import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0
import "qrc:/PTZCameraControl/qml"

// The hardware joystick control on a scriptable joystick object: a dead zone
// and sensitivity per axis, increments of incValue per step, and outputs
// copied from the pending values at every commandInterval.
Item {
    id: scene
    width: 100
    height: 100

    Joystick {
        id: stick
        index: 0
    }

    Joystick {
        id: otherStick
        index: 3
    }

    Component {
        id: joystickComponent
        Joystick {}
    }

    RealJoystickControl {
        id: control
    }

    TestCase {
        name: "RealJoystickControl"
        when: windowShown

        function init() {
            control.inputJoystick = null;
            control.sensX = 1.0;
            control.sensY = 1.0;
            control.sensZ = 1.0;
            control.deadZone = 0.05;
            control.invertX = false;
            control.invertY = false;
            control.invertZ = false;
            control.commandInterval = 100;
            control.minValue = 0.001;
            control.incValue = 0.5;
            control.inputJoystick = stick;
        }

        function pending() {
            return [control._bufX, control._bufY, control._bufZ];
        }

        function outputs() {
            return [control.valueX, control.valueY, control.valueZ];
        }

        function nextTick() {
            var ticked = false;
            var mark = function() { ticked = true; };
            control.timer.triggered.connect(mark);
            tryVerify(function() { return ticked; }, 1000, "the timer does not tick");
            control.timer.triggered.disconnect(mark);
        }

        function fuzzyCompareAll(actual, expected, what) {
            for (var i = 0; i < expected.length; ++i)
                fuzzyCompare(actual[i], expected[i], 1e-12, what + " " + "xyz"[i]);
        }

        function test_timerRunsWhileAJoystickIsSet() {
            verify(control.timer.running);
            verify(control.timer.repeat);
            compare(control.timer.interval, 100);
            control.commandInterval = 40;
            compare(control.timer.interval, 40);
            control.inputJoystick = null;
            verify(!control.timer.running);
        }

        function test_deadZoneScale() {
            fuzzyCompare(control.deadZoneScale, 1 / 0.95, 1e-12);
            control.deadZone = 0.2;
            fuzzyCompare(control.deadZoneScale, 1.25, 1e-12);
        }

        function test_moved_data() {
            return [
                { tag: "inside the dead zone", axis: "x", value: 0.04, expected: [0, 0, 0] },
                { tag: "inside the dead zone, negative", axis: "y", value: -0.049, expected: [0, 0, 0] },
                { tag: "half deflection", axis: "x", value: 0.5, expected: [0.45 / 0.95, 0, 0] },
                { tag: "half deflection back", axis: "y", value: -0.5, expected: [0, -0.45 / 0.95, 0] },
                { tag: "full deflection", axis: "z", value: 1.0, expected: [0, 0, 1.0] },
                { tag: "full deflection back", axis: "z", value: -1.0, expected: [0, 0, -1.0] },
                { tag: "dead zone edge", axis: "x", value: 0.05, expected: [0, 0, 0] },
                { tag: "below minValue", axis: "x", value: 0.0505, expected: [0, 0, 0] },
                { tag: "sensitivity", axis: "y", value: 1.0, sensY: 0.5, expected: [0, 0.5, 0] },
                { tag: "inverted", axis: "z", value: 0.5, invertZ: true, expected: [0, 0, -0.45 / 0.95] },
                { tag: "no dead zone", axis: "x", value: 0.3, deadZone: 0, expected: [0.3, 0, 0] },
                { tag: "unknown axis", axis: "w", value: 0.9, expected: [0, 0, 0] },
            ];
        }

        function test_moved(data) {
            if (data.sensY !== undefined)
                control.sensY = data.sensY;
            if (data.invertZ !== undefined)
                control.invertZ = data.invertZ;
            if (data.deadZone !== undefined)
                control.deadZone = data.deadZone;
            stick.move(data.axis, data.value);
            fuzzyCompareAll(pending(), data.expected, "pending");
        }

        function test_movedBackIntoTheDeadZoneClearsTheAxis() {
            stick.move("x", 0.8);
            stick.move("y", 0.8);
            stick.move("x", 0.01);
            fuzzyCompareAll(pending(), [0, 0.75 / 0.95, 0], "pending");
        }

        function test_everyAxisBelowMinValueIsCleared() {
            control.incValue = 0.0004;
            ignoreWarning("Joystick Incremented 0 by  y 1");
            stick.increment("y", 1);
            compare(control._bufY, 0.0004, "increments are not held to minValue");
            stick.move("x", 0.5);
            compare(control._bufY, 0);
        }

        function test_incremented_data() {
            return [
                { tag: "two steps down", axis: "y", steps: -2, expected: [0, -1.0, 0] },
                { tag: "one step right", axis: "x", steps: 1, expected: [0.5, 0, 0] },
                { tag: "one step zoom", axis: "z", steps: 1, expected: [0, 0, 0.5] },
                { tag: "inverted", axis: "x", steps: 1, invertX: true, expected: [-0.5, 0, 0] },
                { tag: "sensitivity", axis: "z", steps: -1, sensZ: 0.5, expected: [0, 0, -0.25] },
                { tag: "no dead zone for steps", axis: "y", steps: 0.05, expected: [0, 0.025, 0] },
            ];
        }

        function test_incremented(data) {
            if (data.invertX !== undefined)
                control.invertX = data.invertX;
            if (data.sensZ !== undefined)
                control.sensZ = data.sensZ;
            ignoreWarning("Joystick Incremented 0 by  " + data.axis + " " + data.steps);
            stick.increment(data.axis, data.steps);
            fuzzyCompareAll(pending(), data.expected, "pending");
        }

        function test_zeroStepsClearTheAxis() {
            stick.move("x", 0.5);
            ignoreWarning("Joystick Incremented 0 by  y -2");
            stick.increment("y", -2);
            ignoreWarning("Joystick Incremented 0 by  y 0");
            stick.increment("y", 0);
            fuzzyCompareAll(pending(), [0.45 / 0.95, 0, 0], "pending");
        }

        function test_outputsChangeOnlyAtTheNextTick() {
            nextTick();
            stick.move("x", 0.5);
            stick.move("z", -1.0);
            compare(outputs(), [0, 0, 0]);
            nextTick();
            fuzzyCompareAll(outputs(), [0.45 / 0.95, 0, -1.0], "output");

            stick.move("x", 0.0);
            fuzzyCompare(control.valueX, 0.45 / 0.95, 1e-12);
            nextTick();
            compare(control.valueX, 0);
        }

        function test_indexIsNotUsed() {
            control.inputJoystick = otherStick;
            otherStick.move("y", 1.0);
            nextTick();
            compare(control.valueY, 1.0);
        }

        // Dropping the joystick stops the timer; what it left in the outputs
        // must not keep the camera moving.
        function test_clearingTheJoystickStopsTheOutputs() {
            stick.move("x", 1.0);
            nextTick();
            compare(control.valueX, 1.0);
            control.inputJoystick = null;
            compare(outputs(), [0, 0, 0]);
            compare(pending(), [0, 0, 0]);
        }

        function test_switchingJoysticksStartsFromRest() {
            stick.move("y", 1.0);
            nextTick();
            control.inputJoystick = otherStick;
            compare(outputs(), [0, 0, 0]);
            nextTick();
            compare(outputs(), [0, 0, 0]);
            stick.move("x", 1.0); // the old joystick is no longer heard
            compare(pending(), [0, 0, 0]);
        }

        function test_destroyedJoystickStopsTheOutputs() {
            var pluggedIn = joystickComponent.createObject(scene);
            control.inputJoystick = pluggedIn;
            pluggedIn.move("z", 1.0);
            nextTick();
            compare(control.valueZ, 1.0);
            pluggedIn.destroy();
            tryCompare(control, "inputJoystick", null, 1000);
            compare(outputs(), [0, 0, 0]);
            verify(!control.timer.running);
        }
    }
}
