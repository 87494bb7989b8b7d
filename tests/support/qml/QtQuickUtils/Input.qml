pragma Singleton
import QtQuick 2.0

// Test double of the host's Input singleton: records every pointer move
// instead of moving the system pointer.
QtObject {
    // Lets a test prove that this double, not the real module, was imported.
    readonly property bool isTestDouble: true

    // One entry per call: { item, x, y }.
    property var calls: []
    readonly property int callCount: calls.length
    readonly property var lastCall: calls.length > 0 ? calls[calls.length - 1] : null

    function setMouseCursorPosition(item, x, y) {
        var recorded = calls.slice();
        recorded.push({ item: item, x: x, y: y });
        calls = recorded;
    }

    function clear() {
        calls = [];
    }
}
