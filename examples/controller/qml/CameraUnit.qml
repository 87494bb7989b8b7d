import QtQuick 2.12
import PTZCameraControl 1.0

// One camera of the application: its settings, the PTZCamera that drives it,
// and what it reported (positions, completed moves, answers, errors).
Item {
    id: unit

    property string name: "Camera"
    property int protocol: PTZCamera.VISCA
    property int connectionType: PTZCamera.Network
    property string address: "127.0.0.2:52381"
    property string senderAddress: ""   // empty: the host part of address
    property string portName: ""
    property int baudRate: 9600
    property int cameraID: 1

    readonly property alias camera: cam
    property int completions: 0          // requestedPositionReached()
    property int packets: 0              // answers of any kind
    property int completionPackets: 0    // VISCA completions without data (y0 5z FF)
    property string lastText: ""         // last answer as text (Panasonic)
    property double lastChange: 0        // when a reported position last changed
    property var saved: null             // the tour: where preset 1 was saved
    readonly property alias events: eventModel

    readonly property var protocolNames: ["Pelco-D", "VISCA", "Panasonic", "NDI", "FreeD"]

    function hostOf(text) {
        var colon = text.lastIndexOf(":");
        return colon > 0 && text.indexOf(":") === colon ? text.substring(0, colon) : text;
    }

    function log(text) {
        eventModel.insert(0, { time: Qt.formatTime(new Date(), "hh:mm:ss.zzz"), text: text });
        if (eventModel.count > 200)
            eventModel.remove(200, eventModel.count - 200);
    }

    // The transport exists only once the camera has made it; settings go to
    // it whenever it is replaced or a setting changes.
    function applyConnection() {
        var c = cam.connection;
        if (!c)
            return;
        if (cam.connectionType === PTZCamera.SerialPort) {
            if (c.portName !== undefined && c.portName !== portName)
                c.portName = portName;
            if (c.baudRate !== undefined && c.baudRate !== baudRate)
                c.baudRate = baudRate;
        } else {
            if (c.address !== undefined && c.address !== address)
                c.address = address;
            var sender = senderAddress !== "" ? senderAddress : hostOf(address);
            if (c.senderAddress !== undefined && c.senderAddress !== sender)
                c.senderAddress = sender;
        }
    }

    onAddressChanged: applyConnection()
    onSenderAddressChanged: applyConnection()
    onPortNameChanged: applyConnection()
    onBaudRateChanged: applyConnection()

    ListModel { id: eventModel }

    PTZCamera {
        id: cam
        protocol: unit.protocol
        connectionType: unit.connectionType
        cameraID: unit.cameraID
        enabled: true

        onConnectionChanged: unit.applyConnection()
        onRequestedPositionReached: {
            unit.completions += 1;
            unit.log("move completed (pan " + panPosition + ", tilt " + tiltPosition + ")");
        }
        onPanPositionChanged: unit.lastChange = Date.now()
        onTiltPositionChanged: unit.lastChange = Date.now()
        onZoomRatioChanged: unit.lastChange = Date.now()
    }

    Connections {
        target: cam.connection
        ignoreUnknownSignals: true
        function onPacketRead(packet) {
            var bytes = new Uint8Array(packet);
            unit.packets += 1;
            if (bytes.length === 3 && (bytes[1] & 0xF0) === 0x50)
                unit.completionPackets += 1;
            var text = "";
            for (var i = 0; i < bytes.length && i < 64; ++i)
                text += String.fromCharCode(bytes[i]);
            unit.lastText = text;
        }
        function onError(msg) { unit.log("connection error: " + msg) }
        function onConnected() { unit.log("connected") }
        function onDisconnected() { unit.log("disconnected") }
    }
}
