import QtQuick 2.12
import QtTest 1.2
import PTZCameraControl 1.0

// A VISCA camera driven from QML as an application drives it, against the
// virtual camera over UDP and over a serial line, with faults on the way.
Item {
    id: scene

    Component {
        id: udpCamera
        PTZCamera {
            protocol: PTZCamera.VISCA
            connectionType: PTZCamera.Network
            cameraID: 1
            enabled: true
            property bool linked: false
            onConnectionChanged: {
                if (connection) {
                    connection.address = sim.udpAddress;
                    connection.senderAddress = sim.host;
                }
            }
            // connected() comes with the camera's first answer; the
            // controller then clears both camera sockets
            property Connections watch: Connections {
                target: connection
                function onConnected() { linked = true }
            }
        }
    }
    Component {
        id: serialCamera
        PTZCamera {
            protocol: PTZCamera.VISCA
            connectionType: PTZCamera.SerialPort
            cameraID: 1
            enabled: true
            property bool linked: false
            onConnectionChanged: {
                if (connection) {
                    connection.portName = sim.ptyPath; // opens it, and says so at once
                    linked = connection.isOpen();
                }
            }
            property Connections watch: Connections {
                target: connection
                function onConnected() { linked = true }
            }
        }
    }
    Component {
        id: reachedSpy
        SignalSpy { signalName: "requestedPositionReached" }
    }

    TestCase {
        id: test
        name: "ViscaIntegration"
        when: windowShown

        property var camera: null
        property var reached: null

        function init() {
            sim.reset();
        }
        function cleanup() {
            if (camera)
                camera.destroy();
            camera = null;
            if (reached)
                reached.destroy();
            reached = null;
            wait(0); // let the destruction happen before the next test binds the port
        }

        function open(component) {
            camera = createTemporaryObject(component, scene);
            verify(camera !== null);
            reached = createTemporaryObject(reachedSpy, scene, { target: camera });
            tryVerify(function() { return camera.linked; }, 5000, "the connection is up");
            // The connect's own exchange (socket cancels, the camera's state,
            // a position poll) settles first, so that the faults a test
            // plays hit that test's requests.
            tryVerify(function() { return sim.heard() > 0; }, 5000, "the camera hears the controller");
            wait(300);
            return camera;
        }

        // An absolute move to raw targets that completes and is reported.
        function moveAndConfirm(panDegrees, tiltDegrees, panRaw, tiltRaw) {
            var before = reached.count;
            camera.setPanPosition(panDegrees);
            camera.setTiltPosition(tiltDegrees);
            tryVerify(function() { return reached.count > before; }, 5000, "requestedPositionReached");
            tryVerify(function() { return sim.pan() === panRaw && sim.tilt() === tiltRaw; }, 3000,
                      "the camera is where it was sent");
            tryCompare(camera, "panPosition", panRaw, 3000);
            tryCompare(camera, "tiltPosition", tiltRaw, 3000);
        }

        function test_panStopAndReportedPosition() {
            open(udpCamera);
            camera.panVelocity = 0.5;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000, "the camera pans");
            tryVerify(function() { return camera.panPosition > 0; }, 3000, "positions are reported while moving");
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 3000, "the camera stops");
            tryCompare(camera, "panPosition", Math.round(sim.pan()), 3000);
        }

        function test_absoluteMoveCompletes() {
            open(udpCamera);
            moveAndConfirm(90, 10, 8999, 999);
            compare(sim.busySockets(), 0);
        }

        function test_zoomAndPresets() {
            open(udpCamera);
            camera.setZoomRatio(4); // (4 - 1) / 11 of 65535
            tryCompare(camera, "zoomRatio", 17873, 5000);
            compare(sim.zoom(), 17873);
            moveAndConfirm(45, 20, 4499, 1999);
            camera.savePreset(3);
            tryVerify(function() { return sim.heardRequest("8101043f0103ff"); }, 3000);
            moveAndConfirm(120, 5, 11999, 499);
            var before = reached.count;
            camera.loadPreset(3);
            tryVerify(function() { return reached.count > before; }, 5000, "the recall completes");
            compare(sim.pan(), 4499);
            compare(sim.tilt(), 1999);
            compare(sim.zoom(), 17873);
            tryCompare(camera, "panPosition", 4499, 3000);
        }

        function test_newVelocitySupersedesAMove() {
            open(udpCamera);
            camera.setPanPosition(300);
            tryVerify(function() { return sim.moving(); }, 3000);
            camera.panVelocity = -0.2;
            tryVerify(function() { return sim.panVelocity() < 0; }, 3000, "the drive takes over");
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 3000);
            compare(sim.busySockets(), 0);
        }

        function test_moveRequestedBeforeTheCameraAnswers() {
            camera = createTemporaryObject(udpCamera, scene);
            reached = createTemporaryObject(reachedSpy, scene, { target: camera });
            // The address is set, the greeting is out, nothing has come back.
            verify(!camera.linked);
            camera.setPanPosition(45);
            tryVerify(function() { return sim.pan() === 4499 && reached.count > 0; }, 5000, "the move happens");
            camera.setTiltPosition(20);
            tryVerify(function() { return sim.tilt() === 1999 && reached.count > 1; }, 5000);
            camera.savePreset(2);
            moveAndConfirm(0, 0, 0, 0);
            camera.destroy();
            camera = createTemporaryObject(udpCamera, scene);
            reached = createTemporaryObject(reachedSpy, scene, { target: camera });
            verify(!camera.linked);
            camera.loadPreset(2);
            tryVerify(function() { return sim.pan() === 4499 && sim.tilt() === 1999 && reached.count > 0; },
                      5000, "the recall happens");
        }

        function test_lostStopIsResent() {
            open(udpCamera);
            camera.panVelocity = 0.5;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000);
            wait(300); // the drive's own answers and a position poll are through
            sim.dropRequests(1);
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 3000, "the stop reaches the camera");
        }

        function test_lostAnswersReleaseEveryCommand() {
            open(udpCamera);
            sim.dropAnswers(4);
            camera.panVelocity = 0.3;
            camera.tiltVelocity = 0.3;
            camera.zoomVelocity = 0.3;
            wait(100);
            camera.panVelocity = 0;
            camera.tiltVelocity = 0;
            camera.zoomVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 5000, "the last requested motion is reached");
            moveAndConfirm(30, 30, 2999, 2999); // nothing is stuck in the controller
        }

        function test_cameraGoesAwayBrieflyAndComesBack() {
            open(udpCamera);
            camera.panVelocity = 0.5;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000);
            sim.setOffline(true);
            camera.panVelocity = 0;
            wait(500);
            verify(sim.moving()); // it did not hear the stop
            sim.setOffline(false);
            tryVerify(function() { return !sim.moving(); }, 5000, "the stop reaches the camera once it is back");
            moveAndConfirm(60, 15, 5999, 1499);
        }

        function test_cameraGoneForLongComesBack() {
            open(udpCamera);
            camera.panVelocity = 0.5;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000);
            sim.setOffline(true);
            camera.panVelocity = 0;
            wait(2500); // longer than the controller's resends of the stop
            sim.setOffline(false);
            tryVerify(function() { return !sim.moving(); }, 5000, "the stop reaches the camera once it is back");
            moveAndConfirm(60, 15, 5999, 1499);
        }

        function test_garbageAnswers() {
            open(udpCamera);
            sim.garbageAnswers(6);
            camera.panVelocity = 0.5;
            camera.zoomVelocity = 0.5;
            wait(100);
            camera.panVelocity = 0;
            camera.zoomVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 5000, "the last requested motion is reached");
            // garbage passes for a position answer only when every data byte
            // is a nibble; once it stops, the reports are right again
            sim.garbageAnswers(0);
            moveAndConfirm(10, 10, 999, 999);
        }

        function test_duplicateAndDelayedAnswers() {
            open(udpCamera);
            sim.duplicateAnswers(10);
            sim.setDelay(40);
            moveAndConfirm(75, 5, 7499, 499);
            camera.panVelocity = 0.4;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000);
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 3000);
        }

        function test_silentCameraThenAnswering() {
            open(udpCamera);
            sim.setSilent(true);
            camera.panVelocity = 0.2; // executed, never acknowledged
            wait(100);
            camera.panVelocity = 0;
            wait(1500);
            sim.setSilent(false);
            tryVerify(function() { return !sim.moving(); }, 3000, "the stop reaches the camera");
            moveAndConfirm(20, 0, 1999, 0);
        }

        function test_lostAcknowledgeOfAMove() {
            open(udpCamera);
            sim.dropAnswers(1);
            camera.setPanPosition(200); // executed; its acknowledge is lost
            wait(500);
            camera.panVelocity = 0;
            camera.setPanPosition(20);
            tryVerify(function() { return Math.round(sim.pan()) === 1999 && !sim.moving(); }, 3000,
                      "a request after the lost acknowledge reaches the camera");
        }

        function test_serialLine() {
            open(serialCamera);
            camera.panVelocity = 0.5;
            tryVerify(function() { return sim.panVelocity() > 0; }, 3000, "the camera pans");
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 3000, "the camera stops");
            moveAndConfirm(90, 10, 8999, 999);
            var before = reached.count;
            camera.savePreset(1);
            moveAndConfirm(10, 10, 999, 999);
            camera.loadPreset(1);
            tryVerify(function() { return reached.count > before + 1; }, 5000, "the recall completes");
            compare(sim.pan(), 8999);
        }

        function test_serialLineWithGarbage() {
            open(serialCamera);
            sim.garbageAnswers(5);
            camera.panVelocity = 0.5;
            wait(100);
            camera.panVelocity = 0;
            tryVerify(function() { return !sim.moving(); }, 5000, "the last requested motion is reached");
            sim.garbageAnswers(0);
            moveAndConfirm(33, 3, 3299, 299);
        }
    }
}
