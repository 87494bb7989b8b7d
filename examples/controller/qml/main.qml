import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.3
import QtQuick.Window 2.2
import PTZCameraControl 1.0

ApplicationWindow {
    id: window
    visible: true
    width: 800
    height: 560
    minimumWidth: 800
    minimumHeight: 560
    title: "PTZ camera control"
    // Compact enough for an 800×560 window.
    font.pixelSize: 12

    property var units: []
    property int selected: 0
    readonly property var currentUnit: units.length > 0 ? units[Math.min(selected, units.length - 1)] : null

    Component { id: unitComponent; CameraUnit {} }

    function addCamera(settings) {
        var unit = unitComponent.createObject(window, settings);
        var list = units.slice();
        list.push(unit);
        units = list;
        cameraList.append({ name: unit.name });
        unit.nameChanged.connect(function() { refreshNames(); });
        return unit;
    }
    function removeCamera(index) {
        if (index < 0 || index >= units.length)
            return;
        var list = units.slice();
        var gone = list.splice(index, 1)[0];
        units = list;
        cameraList.remove(index);
        selected = Math.max(0, Math.min(selected, units.length - 1));
        gone.destroy();
    }
    function refreshNames() {
        for (var i = 0; i < units.length; ++i)
            cameraList.setProperty(i, "name", units[i].name);
    }

    ListModel { id: cameraList }

    Component.onCompleted: {
        for (var i = 0; i < startup.cameras.length; ++i)
            addCamera(startup.cameras[i]);
        if (startup.tour)
            tour.start(units);
    }

    Tour { id: tour }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        ColumnLayout {
            Layout.preferredWidth: 270
            Layout.maximumWidth: 270
            Layout.fillHeight: true

            GroupBox {
                title: "Cameras"
                Layout.fillWidth: true
                Layout.preferredHeight: 215
                ColumnLayout {
                    anchors.fill: parent
                    ListView {
                        id: listView
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: cameraList
                        currentIndex: window.selected
                        // Per camera at a glance: online or not, moving or idle, the last error.
                        delegate: Rectangle {
                            readonly property var unit: window.units[index] || null
                            readonly property bool picked: index === window.selected
                            width: listView.width
                            height: 30
                            color: picked ? "#3070c0" : "transparent"
                            Rectangle {
                                id: lamp
                                x: 4; anchors.verticalCenter: parent.verticalCenter
                                width: 10; height: 10; radius: 5
                                color: unit && unit.camera.online ? "#30c040" : "#a0a0a0"
                            }
                            Column {
                                anchors { left: lamp.right; leftMargin: 6; right: parent.right; verticalCenter: parent.verticalCenter }
                                Label {
                                    width: parent.width
                                    elide: Text.ElideRight
                                    color: picked ? "white" : palette.text
                                    text: name + (unit ? "  " + unit.protocolNames[unit.protocol]
                                                         + (unit.camera.online ? "  online" : "  offline")
                                                         + (unit.camera.moving ? ", moving" : ", idle") : "")
                                }
                                Label {
                                    width: parent.width
                                    elide: Text.ElideRight
                                    font.pixelSize: 10
                                    color: picked ? "#ffe0e0" : "#b02020"
                                    text: unit && unit.camera.lastError !== "" ? unit.camera.lastError : ""
                                    visible: text !== ""
                                }
                            }
                            MouseArea { anchors.fill: parent; onClicked: window.selected = index }
                        }
                    }
                    RowLayout {
                        Button {
                            text: "Add camera"
                            onClicked: {
                                // No address of its own yet: a copy of another camera's
                                // would drive that camera twice.
                                addCamera({ name: "Camera " + (units.length + 1), address: "" });
                                window.selected = units.length - 1;
                            }
                        }
                        Button { text: "Remove"; enabled: units.length > 0; onClicked: removeCamera(window.selected) }
                    }
                }
            }
            SettingsPanel {
                unit: window.currentUnit
                Layout.fillWidth: true
            }
            Item { Layout.fillHeight: true }
        }

        ControlPanel {
            unit: window.currentUnit
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
