import QtQuick 2.0
import QtTest 1.2
import PTZCameraControl 1.0
import QtQuickUtils 1.0

// Once the plugin is loaded, the four components are in its resources and
// load as components, exactly as an application loads them.
TestCase {
    name: "Resources"

    function test_hostModuleIsTheTestDouble() {
        verify(Input.isTestDouble === true, "the real QtQuickUtils was imported instead of the test double");
    }

    function test_componentsAreInTheResources_data() {
        return [
            { tag: "MouseDragControl", property: "mouseArea" },
            { tag: "VirtualJoystickControl", property: "joystickHandle" },
            { tag: "MouseZoomControl", property: "zoom" },
            { tag: "RealJoystickControl", property: "inputJoystick" },
        ];
    }

    function test_componentsAreInTheResources(data) {
        var url = "qrc:/PTZCameraControl/qml/" + data.tag + ".qml";
        var component = Qt.createComponent(url);
        compare(component.status, Component.Ready, component.errorString());
        var control = component.createObject(null);
        verify(control !== null);
        verify(control[data.property] !== undefined);
        control.destroy();
    }
}
