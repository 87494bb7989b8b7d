import QtQuick 2.12
import QtQuick.Controls 1.4
import QtQuick.Layouts 1.3
import QtQuick.Window 2.2
import PTZCameraControl 1.0

ApplicationWindow {
    id: window
    visible: true
    width: 1100
    height: 760
    title: "PTZ camera control"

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
            Layout.preferredWidth: 300
            Layout.maximumWidth: 300
            Layout.fillHeight: true

            GroupBox {
                title: "Cameras"
                Layout.fillWidth: true
                Layout.preferredHeight: 200
                ColumnLayout {
                    anchors.fill: parent
                    ListView {
                        id: listView
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: cameraList
                        currentIndex: window.selected
                        delegate: Rectangle {
                            width: listView.width
                            height: 26
                            color: index === window.selected ? "#3070c0" : "transparent"
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                x: 6
                                text: name + (window.units[index] ? "  (" + window.units[index].protocolNames[window.units[index].protocol] + ")" : "")
                                color: index === window.selected ? "white" : "black"
                            }
                            MouseArea { anchors.fill: parent; onClicked: window.selected = index }
                        }
                    }
                    RowLayout {
                        Button {
                            text: "Add camera"
                            onClicked: {
                                addCamera({ name: "Camera " + (units.length + 1) });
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
