import QtQuick 2.12
import PTZCameraControl 1.0

// The scripted tour of ./run demo: for every camera whose protocol this build
// has, a few steps (pan, stop, absolute move, zoom, save and recall a preset),
// each confirmed by what the camera answers: reported positions, completed
// moves, answer texts. Prints every step and exits with 0 only when the
// cameras confirmed them all.
QtObject {
    id: tour

    property var steps: []
    property int index: -1
    property int failures: 0
    property double stepStart: 0
    property var ctx: ({})

    property Timer poller: Timer {
        interval: 50
        repeat: true
        onTriggered: tour.poll()
    }

    function near(a, b, tolerance) { return Math.abs(a - b) <= tolerance; }

    function label(unit) { return "[" + unit.name + "]"; }

    function report(unit) {
        var cam = unit.camera;
        switch (unit.protocol) {
        case PTZCamera.Panasonic:
            return "camera answered \"" + unit.lastText + "\"";
        case PTZCamera.FreeD:
            return "pan " + cam.panPosition.toFixed(2) + "° tilt " + cam.tiltPosition.toFixed(2) + "° zoom "
                   + cam.zoomRatio + " focus " + cam.focus + ", completions " + unit.completions;
        default:
            return "pan " + cam.panPosition + " tilt " + cam.tiltPosition + " zoom " + cam.zoomRatio
                   + (unit.protocol === PTZCamera.VISCA ? ", completions " + unit.completions : "");
        }
    }

    function add(unit, title, begin, check, end) {
        steps.push({ unit: unit, title: title, begin: begin, check: check, end: end });
    }

    // Raw targets as the camera computes them from its limits.
    function rawPan(cam, degrees) { return Math.trunc(cam.limits.maxPanValue * (degrees / cam.limits.maxPanAngle)); }
    function rawTilt(cam, degrees) { return Math.trunc(cam.limits.maxTiltValue * (degrees / cam.limits.maxTiltAngle)); }
    function rawZoom(cam, ratio) { return Math.trunc((ratio - 1) / (cam.limits.maxZoomRatio - 1) * cam.limits.maxZoomValue); }

    // VISCA reports raw units; FreeD reports degrees from its D1 messages
    // (the virtual camera counts 100 raw units a degree, like the default limits).
    function addViscaSteps(u) {
        var cam = u.camera;
        var degrees = u.protocol === PTZCamera.FreeD;
        var tolerance = degrees ? 0.05 : 2;
        var pan = function(d) { return degrees ? d : rawPan(cam, d); };
        var tilt = function(d) { return degrees ? d : rawTilt(cam, d); };
        var moveTo = function(p, t) {
            return [function(c) { c.n = u.completions; cam.setPanPosition(p); cam.setTiltPosition(t); },
                    function(c) { return u.completions > c.n && near(cam.panPosition, pan(p), tolerance)
                                         && near(cam.tiltPosition, tilt(t), tolerance); }];
        };
        add(u, "camera answers", function(c) {}, function(c) { return u.packets > 0; });
        add(u, "pan right at half speed",
            function(c) { c.p0 = cam.panPosition; cam.panVelocity = 0.5; },
            function(c) { return cam.panPosition > c.p0 + (degrees ? 0.5 : 50); });
        add(u, "stop",
            function(c) { c.n = u.packets; cam.panVelocity = 0; },
            function(c, elapsed) { return elapsed > 300 && u.packets > c.n && Date.now() - u.lastChange > 600; });
        var first = moveTo(45, 10);
        add(u, "move to pan 45°, tilt 10°", first[0], first[1]);
        add(u, "zoom in at half speed",
            function(c) { c.z0 = cam.zoomRatio; cam.zoomVelocity = 0.5; },
            function(c) { return cam.zoomRatio > c.z0 + 1000; },
            function(c) { cam.zoomVelocity = 0; });
        add(u, "zoom to 4×",
            function(c) { cam.setZoomRatio(4); },
            function(c, elapsed) { return elapsed > 300 && near(cam.zoomRatio, rawZoom(cam, 4), 2); });
        add(u, "save preset 1 here",
            function(c) {
                c.n = u.completionPackets;
                u.saved = { pan: cam.panPosition, tilt: cam.tiltPosition, zoom: cam.zoomRatio };
                cam.savePreset(1);
            },
            function(c) { return u.completionPackets > c.n; });
        var second = moveTo(90, 20);
        add(u, "move to pan 90°, tilt 20°", second[0], second[1]);
        add(u, "recall preset 1",
            function(c) { c.n = u.completions; cam.loadPreset(1); },
            function(c) {
                return u.completions > c.n && near(cam.panPosition, u.saved.pan, tolerance)
                       && near(cam.tiltPosition, u.saved.tilt, tolerance) && near(cam.zoomRatio, u.saved.zoom, 2);
            });
    }

    // Pelco-D answers only its position queries, which the controller sends
    // after a motion has ended and its stop frames have been repeated.
    function addPelcoSteps(u) {
        var cam = u.camera;
        var runFor = function(property, velocity, c, elapsed) {
            if (c.phase === 0 && elapsed >= 1000) {
                cam[property] = 0;
                c.phase = 1;
            }
            return c.phase === 1;
        };
        add(u, "pan right for 1 s, then stop",
            function(c) { c.p0 = cam.panPosition; c.phase = 0; cam.panVelocity = 0.5; },
            function(c, elapsed) { return runFor("panVelocity", 0.5, c, elapsed) && cam.panPosition > c.p0 + 50; });
        add(u, "zoom in for 1 s, then stop",
            function(c) { c.z0 = cam.zoomRatio; c.phase = 0; cam.zoomVelocity = 0.5; },
            function(c, elapsed) { return runFor("zoomVelocity", 0.5, c, elapsed) && cam.zoomRatio > c.z0 + 500; });
        add(u, "save preset 1, pan left for 1 s, recall preset 1",
            function(c) {
                c.saved = { pan: cam.panPosition, tilt: cam.tiltPosition, zoom: cam.zoomRatio };
                cam.savePreset(1);
                cam.panVelocity = -0.5;
                c.phase = 0;
                c.t = Date.now();
            },
            function(c) {
                var since = Date.now() - c.t;
                if (c.phase === 0 && since >= 1000) {
                    cam.panVelocity = 0;       // the report after the stop shows the head away
                    c.phase = 1;
                } else if (c.phase === 1 && cam.panPosition < c.saved.pan - 50) {
                    cam.loadPreset(1);
                    c.phase = 2;
                    c.t = Date.now();
                } else if (c.phase === 2 && since >= 1500) {
                    cam.tiltVelocity = 0.2;    // a short tilt makes the camera report again
                    c.phase = 3;
                    c.t = Date.now();
                } else if (c.phase === 3 && since >= 300) {
                    cam.tiltVelocity = 0;
                    c.phase = 4;
                }
                return c.phase === 4 && near(cam.panPosition, c.saved.pan, 2) && near(cam.zoomRatio, c.saved.zoom, 2)
                       && cam.tiltPosition > c.saved.tilt;
            });
    }

    // Panasonic cameras report no positions to this controller; each step is
    // confirmed by the camera's answer to the command.
    function addPanasonicSteps(u) {
        var cam = u.camera;
        var expect = function(title, act, answer) {
            add(u, title, function(c) { c.n = u.packets; act(); },
                function(c) { return u.packets > c.n && u.lastText === answer; });
        };
        expect("pan right at half speed", function() { cam.panVelocity = 0.5; }, "pTS7450");
        expect("tilt up at half speed", function() { cam.tiltVelocity = 0.5; }, "pTS7474");
        expect("stop", function() { cam.panVelocity = 0; cam.tiltVelocity = 0; }, "pTS5050");
        expect("zoom in at half speed", function() { cam.zoomVelocity = 0.5; }, "zS74");
        expect("zoom stop", function() { cam.zoomVelocity = 0; }, "zS50");
        expect("auto focus on", function() { cam.autoFocus = true; }, "d11");
        expect("save preset 1", function() { cam.savePreset(1); }, "s01");
        expect("recall preset 1", function() { cam.loadPreset(1); }, "s01");
    }

    function start(units) {
        say("tour: " + units.length + " camera(s)");
        for (var i = 0; i < units.length; ++i) {
            var u = units[i];
            var name = u.protocolNames[u.protocol];
            if (!u.camera.connection) {
                say(label(u) + " skipped: this build has no transport for " + name);
            } else if (!startup.hasController(u.camera)) {
                say(label(u) + " skipped: this build has no " + name + " controller");
            } else if (u.protocol === PTZCamera.NDI) {
                say(label(u) + " skipped: there is no virtual NDI source to answer");
            } else if (u.protocol === PTZCamera.PelcoD) {
                addPelcoSteps(u);
            } else if (u.protocol === PTZCamera.Panasonic) {
                say(label(u) + " note: absolute moves are not offered by the Panasonic controller");
                addPanasonicSteps(u);
            } else {
                addViscaSteps(u);
            }
        }
        if (steps.length === 0) {
            say("tour: no camera to tour");
            Qt.exit(1);
            return;
        }
        next();
        poller.start();
    }

    function say(line) { startup.print(line); }

    function next() {
        index += 1;
        if (index >= steps.length) {
            poller.stop();
            say("tour: " + (steps.length - failures) + " of " + steps.length + " steps confirmed by the cameras"
                  + (failures > 0 ? ", " + failures + " NOT confirmed" : ""));
            Qt.exit(failures > 0 ? 1 : 0);
            return;
        }
        var step = steps[index];
        ctx = {};
        stepStart = Date.now();
        step.begin(ctx);
    }

    function poll() {
        if (index < 0 || index >= steps.length)
            return;
        var step = steps[index];
        var elapsed = Date.now() - stepStart;
        var done = step.check(ctx, elapsed);
        if (!done && elapsed < startup.stepTimeout)
            return;
        if (step.end)
            step.end(ctx);
        var head = label(step.unit) + " " + (index + 1) + "/" + steps.length + " " + step.title;
        if (done) {
            say(head + ": confirmed in " + (elapsed / 1000).toFixed(1) + " s; " + report(step.unit));
        } else {
            failures += 1;
            say(head + ": NOT confirmed within " + (startup.stepTimeout / 1000) + " s; " + report(step.unit));
        }
        next();
    }
}
