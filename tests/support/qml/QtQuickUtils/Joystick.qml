import QtQuick 2.0

// Scriptable joystick object with the signals of the host's joysticks.
QtObject {
    property int index: 0

    signal joystickMoved(int index, string axis, real value)
    signal joystickIncremented(int index, string axis, real value)

    function move(axis, value) {
        joystickMoved(index, axis, value);
    }

    function increment(axis, steps) {
        joystickIncremented(index, axis, steps);
    }
}
