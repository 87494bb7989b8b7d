import QtQuick 2.0
import QtQuickUtils 1.0

// A hardware joystick: the axis signals of inputJoystick, with a dead zone
// and a sensitivity per axis, become the outputs at every commandInterval.
// Increments (a step count, e.g. from buttons held) give incValue per step.
Item {
    id: root

    property real valueX: 0.0
    property real valueY: 0.0
    property real valueZ: 0.0
    property real sensX: 1.0
    property real sensY: 1.0
    property real sensZ: 1.0
    property real deadZone: 0.05
    property bool invertX: false
    property bool invertY: false
    property bool invertZ: false
    property int commandInterval: 100
    property real minValue: 0.001
    property real incValue: 0.5
    property QtObject inputJoystick: null
    readonly property real deadZoneScale: 1.0 / (1.0 - deadZone)
    property real _bufX: 0
    property real _bufY: 0
    property real _bufZ: 0
    readonly property Timer timer: Timer {
        interval: root.commandInterval
        repeat: true
        running: root.inputJoystick !== null
        onTriggered: {
            root.valueX = root._bufX;
            root.valueY = root._bufY;
            root.valueZ = root._bufZ;
        }
    }

    function _sign(inverted) {
        return inverted ? -1 : 1;
    }

    // Writes the pending value of one axis through its sign and sensitivity.
    function _setPending(axis, value) {
        if (axis === "x")
            _bufX = _sign(invertX) * sensX * value;
        else if (axis === "y")
            _bufY = _sign(invertY) * sensY * value;
        else if (axis === "z")
            _bufZ = _sign(invertZ) * sensZ * value;
    }

    function _clearPending(axis) {
        if (axis === "x")
            _bufX = 0.0;
        else if (axis === "y")
            _bufY = 0.0;
        else if (axis === "z")
            _bufZ = 0.0;
    }

    // Another joystick, or none: what the old one left pending or in the
    // outputs must not keep anything moving.
    onInputJoystickChanged: {
        _bufX = _bufY = _bufZ = 0;
        valueX = valueY = valueZ = 0;
    }

    Connections {
        target: root.inputJoystick
        ignoreUnknownSignals: true

        function onJoystickMoved(index, axis, value) {
            if (Math.abs(value) < root.deadZone) {
                root._clearPending(axis);
                return;
            }
            var valD = (value - root.deadZone * Math.sign(value)) * root.deadZoneScale;
            root._setPending(axis, valD);
            if (Math.abs(root._bufX) < root.minValue)
                root._bufX = 0;
            if (Math.abs(root._bufY) < root.minValue)
                root._bufY = 0;
            if (Math.abs(root._bufZ) < root.minValue)
                root._bufZ = 0;
        }

        function onJoystickIncremented(index, axis, value) {
            console.warn("Joystick Incremented", index, "by ", axis, value);
            if (value === 0)
                root._clearPending(axis);
            else
                root._setPending(axis, value * root.incValue);
        }
    }
}
