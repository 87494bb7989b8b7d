import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0

TestCase {
    name: "PTZCameraControlModule"

    PTZCamera { id: camera }

    function test_defaultLimits() {
        var limits = PTZ.cameraLimits()
        compare(limits.maxZoomValue, 65535)
        compare(limits.maxPanAngle, 360)
        compare(limits.maxPanValue, 35999)
        compare(limits.maxPanSpeed, 63)
        compare(limits.maxZoomRatio, 12)
    }

    function test_freshLimitsPerCall() {
        var limits = PTZ.cameraLimits()
        limits.maxPanAngle = 10
        compare(limits.maxPanAngle, 10)
        compare(PTZ.cameraLimits().maxPanAngle, 360)
    }

    function test_mouseControlModes() {
        verify(PTZ.MouseControlVirtualJoystick === 1)
        verify(PTZ.MouseControlDrag === 0)
    }

    function test_oneSingletonPerEngine() {
        verify(PTZ === PTZ)
    }

    function test_connectionIsAbstract() {
        var message = ""
        try {
            Qt.createQmlObject("import PTZCameraControl 1.0; PTZCameraConnection {}", camera)
        } catch (e) {
            message = e.qmlErrors.map(function(error) { return error.message }).join("\n")
        }
        verify(message.indexOf("Abstract type") >= 0, message)
    }

    function test_cameraDefaults() {
        var fresh = Qt.createQmlObject("import PTZCameraControl 1.0; PTZCamera {}", camera)
        compare(fresh.enabled, false)
        compare(fresh.protocol, PTZCamera.VISCA)
        compare(fresh.connectionType, PTZCamera.SerialPort)
        compare(fresh.cameraID, -1)
        compare(fresh.panVelocity, 0)
        compare(fresh.power, true)
        compare(fresh.tallyLevel, 0)
        compare(fresh.connection, null)
        compare(fresh.limits.maxZoomValue, 65535)
        fresh.destroy()
    }

    SignalSpy { id: panSpy; target: camera; signalName: "panVelocityChanged" }

    function test_velocityIsClamped() {
        panSpy.clear()
        camera.panVelocity = 2.5
        compare(camera.panVelocity, 1)
        compare(panSpy.count, 1)
        camera.panVelocity = 1
        compare(panSpy.count, 1)
        camera.panVelocity = -7
        compare(camera.panVelocity, -1)
        compare(panSpy.count, 2)
        camera.panVelocity = 0
    }

    function test_limitsAssignedFromQml() {
        var limits = PTZ.cameraLimits()
        limits.maxPanAngle = 170
        limits.minPanAngle = -170
        limits.minPanValue = -2448
        limits.maxPanValue = 2448
        camera.limits = limits
        compare(camera.limits.maxPanAngle, 170)
        compare(camera.limits.minPanValue, -2448)
        camera.limits = PTZ.cameraLimits()
        compare(camera.limits.maxPanAngle, 360)
    }
}
