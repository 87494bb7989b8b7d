import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.3
import PTZCameraControl 1.0

// Protocol and connection settings of one camera.
GroupBox {
    id: panel
    title: "Camera settings"
    property var unit: null

    GridLayout {
        anchors.fill: parent
        columns: 2
        enabled: panel.unit !== null

        Label { text: "Name" }
        TextField {
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            text: panel.unit ? panel.unit.name : ""
            onEditingFinished: panel.unit.name = text
        }
        Label { text: "Protocol" }
        ComboBox {
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            model: ["Pelco-D", "VISCA", "Panasonic", "NDI", "FreeD"]
            currentIndex: panel.unit ? panel.unit.protocol : 1
            onActivated: panel.unit.protocol = index
        }
        Label { text: "Connection" }
        ComboBox {
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            model: ["Serial port", "Network"]
            currentIndex: panel.unit ? panel.unit.connectionType : 1
            onActivated: panel.unit.connectionType = index
        }
        Label {
            text: panel.unit && panel.unit.protocol === PTZCamera.NDI ? "NDI source" : "Address"
            visible: networkRow.visible
        }
        TextField {
            id: networkRow
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            visible: panel.unit && panel.unit.connectionType === PTZCamera.Network
            placeholderText: "192.168.0.100:52381"
            text: panel.unit ? panel.unit.address : ""
            onEditingFinished: panel.unit.address = text
        }
        Label { text: "Answers from"; visible: senderRow.visible }
        ComboBox {
            id: senderRow
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            visible: networkRow.visible && panel.unit && panel.unit.camera.connection
                     && panel.unit.camera.connection.senderAddresses !== undefined
            editable: true
            model: visible ? panel.unit.camera.connection.senderAddresses : []
            editText: panel.unit ? (panel.unit.senderAddress || panel.unit.hostOf(panel.unit.address)) : ""
            onAccepted: panel.unit.senderAddress = editText
            onActivated: panel.unit.senderAddress = textAt(index)
        }
        Label { text: "Port"; visible: serialRow.visible }
        TextField {
            id: serialRow
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            visible: panel.unit && panel.unit.connectionType === PTZCamera.SerialPort
            placeholderText: "/dev/ttyUSB0"
            text: panel.unit ? panel.unit.portName : ""
            onEditingFinished: panel.unit.portName = text
        }
        Label { text: "Baud rate"; visible: serialRow.visible }
        ComboBox {
            Layout.fillWidth: true
            Layout.preferredWidth: 140
            visible: serialRow.visible
            model: ["2400", "4800", "9600", "19200", "38400"]
            currentIndex: panel.unit ? Math.max(0, model.indexOf(String(panel.unit.baudRate))) : 2
            onActivated: panel.unit.baudRate = parseInt(textAt(index))
        }
        Label { text: "Camera address" }
        SpinBox {
            Layout.fillWidth: true
            from: 0
            to: 255
            editable: true
            value: panel.unit ? panel.unit.cameraID : 1
            onValueModified: panel.unit.cameraID = value
        }
    }
}
