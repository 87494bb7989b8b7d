import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.3
import QtQml 2.15
import PTZCameraControl 1.0

// Drives the selected camera: the virtual joystick (drag) and the wheel
// (zoom) of the plugin's input components, absolute moves, presets, focus,
// tally, and what the camera reports as it happens.
ColumnLayout {
    id: panel
    property var unit: null
    readonly property var cam: unit ? unit.camera : null
    property bool savingPresets: false

    Label { text: "Drag to pan and tilt, turn the wheel to zoom" }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 120

        Rectangle {
            id: pad
            anchors.fill: parent
            color: "#20242a"
            radius: 4
            clip: true

            Loader {
                id: joystick
                anchors.fill: parent
                source: "qrc:/PTZCameraControl/qml/VirtualJoystickControl.qml"
                onStatusChanged: if (status === Loader.Error) fallback.visible = true
            }
            Loader {
                id: wheel
                source: joystick.status === Loader.Ready ? "qrc:/PTZCameraControl/qml/MouseZoomControl.qml" : ""
                onLoaded: item.mouseArea = joystick.item.mouseArea
            }
            // Where the stick is: the centre is rest, the edge full speed.
            Rectangle {
                width: 14; height: 14; radius: 7
                color: "#e0a030"
                x: pad.width / 2 + (panel.cam ? panel.cam.panVelocity : 0) * pad.width / 2 - 7
                y: pad.height / 2 - (panel.cam ? panel.cam.tiltVelocity : 0) * pad.height / 2 - 7
            }
            Rectangle { anchors.centerIn: parent; width: parent.width; height: 1; color: "#50ffffff" }
            Rectangle { anchors.centerIn: parent; width: 1; height: parent.height; color: "#50ffffff" }
            Text {
                anchors { left: parent.left; bottom: parent.bottom; margins: 6 }
                color: "#c0ffffff"
                text: panel.cam ? "pan " + panel.cam.panVelocity.toFixed(2) + "  tilt " + panel.cam.tiltVelocity.toFixed(2)
                                  + "  zoom " + panel.cam.zoomVelocity.toFixed(2) : ""
            }
            // Without the plugin's components (no QtQuickUtils module): sliders.
            ColumnLayout {
                id: fallback
                visible: false
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                Label { color: "white"; text: "Input components unavailable; sliders snap back to 0 when released" }
                Repeater {
                    model: ["panVelocity", "tiltVelocity", "zoomVelocity"]
                    Slider {
                        Layout.fillWidth: true
                        from: -1; to: 1
                        onMoved: if (panel.cam) panel.cam[modelData] = value
                        onPressedChanged: if (!pressed) value = 0
                    }
                }
            }
        }
        Binding { target: panel.cam; property: "panVelocity"; value: joystick.item ? joystick.item.valueX : 0; when: panel.cam !== null && joystick.status === Loader.Ready && !startup.tour; restoreMode: Binding.RestoreNone }
        Binding { target: panel.cam; property: "tiltVelocity"; value: joystick.item ? joystick.item.valueY : 0; when: panel.cam !== null && joystick.status === Loader.Ready && !startup.tour; restoreMode: Binding.RestoreNone }
        Binding { target: panel.cam; property: "zoomVelocity"; value: wheel.item ? wheel.item.zoom : 0; when: panel.cam !== null && wheel.status === Loader.Ready && !startup.tour; restoreMode: Binding.RestoreNone }
    }

    GroupBox {
        title: "Move to"
        Layout.fillWidth: true
        RowLayout {
            anchors.fill: parent
            Label { text: "pan °" }
            TextField { id: panField; text: "90"; Layout.preferredWidth: 56 }
            Label { text: "tilt °" }
            TextField { id: tiltField; text: "10"; Layout.preferredWidth: 56 }
            Label { text: "zoom ×" }
            TextField { id: zoomField; text: "2"; Layout.preferredWidth: 56 }
            Button {
                text: "Go"
                Layout.preferredWidth: 56
                enabled: panel.cam !== null
                onClicked: {
                    panel.cam.setPanPosition(parseFloat(panField.text));
                    panel.cam.setTiltPosition(parseFloat(tiltField.text));
                    panel.cam.setZoomRatio(parseFloat(zoomField.text));
                    panel.unit.log("move to pan " + panField.text + "°, tilt " + tiltField.text + "°, zoom " + zoomField.text);
                }
            }
            Button {
                text: "Stop"
                Layout.preferredWidth: 56
                enabled: panel.cam !== null
                onClicked: { panel.cam.panVelocity = 0; panel.cam.tiltVelocity = 0; panel.cam.zoomVelocity = 0 }
            }
            Item { Layout.fillWidth: true }
        }
    }

    GroupBox {
        title: "Presets"
        Layout.fillWidth: true
        RowLayout {
            anchors.fill: parent
            CheckBox { id: saveMode; text: "Save" }
            Repeater {
                model: 6
                Button {
                    text: (saveMode.checked ? "Save " : "") + (index + 1)
                    Layout.preferredWidth: 52
                    enabled: panel.cam !== null
                    onClicked: {
                        if (saveMode.checked) {
                            panel.cam.savePreset(index + 1);
                            panel.unit.log("saved preset " + (index + 1));
                            saveMode.checked = false;
                        } else {
                            panel.cam.loadPreset(index + 1);
                            panel.unit.log("recall preset " + (index + 1));
                        }
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }
    }

    GroupBox {
        title: "Camera"
        Layout.fillWidth: true
        RowLayout {
            anchors.fill: parent
            CheckBox {
                text: "Auto focus"
                checked: panel.cam ? panel.cam.autoFocus : false
                onClicked: panel.cam.autoFocus = checked
            }
            Label { text: "Tally" }
            SpinBox {
                from: 0; to: 2
                value: panel.cam ? panel.cam.tallyLevel : 0
                onValueModified: if (panel.cam) panel.cam.tallyLevel = value
            }
            Item { Layout.fillWidth: true }
        }
    }

    GroupBox {
        title: "Reported by the camera"
        Layout.fillWidth: true
        Layout.preferredHeight: 130
        ColumnLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: panel.cam ? (panel.cam.online ? "online" : "offline") + (panel.cam.moving ? ", moving" : ", idle")
                                  + "   completed moves " + panel.unit.completions
                                  + (panel.cam.lastError !== "" ? "   last error: " + panel.cam.lastError : "")
                                : "no camera"
                color: panel.cam && panel.cam.lastError !== "" ? "#b02020" : palette.text
            }
            Label {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: panel.cam ? "pan " + panel.degrees(panel.cam.panPosition, true) + "   tilt "
                                  + panel.degrees(panel.cam.tiltPosition, false) + "   zoom " + panel.cam.zoomRatio.toFixed(0)
                                  + "   focus " + panel.cam.focus.toFixed(0)
                                : ""
            }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: panel.unit ? panel.unit.events : null
                delegate: Label { text: time + "  " + model.text; font.pixelSize: 11 }
            }
        }
    }

    // A reported position in degrees beside its raw units. FreeD reports
    // degrees; the other protocols raw values that the limits convert.
    function degrees(value, pan) {
        if (!panel.cam)
            return "";
        if (panel.unit.protocol === PTZCamera.FreeD)
            return value.toFixed(2) + "°";
        var l = panel.cam.limits;
        var maxAngle = pan ? l.maxPanAngle : l.maxTiltAngle, maxValue = pan ? l.maxPanValue : l.maxTiltValue;
        var minAngle = pan ? l.minPanAngle : l.minTiltAngle, minValue = pan ? l.minPanValue : l.minTiltValue;
        var deg = value >= 0 ? (maxValue !== 0 ? value * maxAngle / maxValue : 0)
                             : (minValue !== 0 ? value * minAngle / minValue : 0);
        return deg.toFixed(2) + "° (" + value.toFixed(0) + ")";
    }
}
