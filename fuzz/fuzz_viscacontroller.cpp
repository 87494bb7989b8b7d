// libFuzzer target for the VISCA controller's send discipline as a whole,
// against the virtual camera's own VISCA parser and motion model (ptzsim) as
// the oracle. The input is a script of events: requests of the element
// (velocities, targets, presets, focus, tally, camera ID, connection changes),
// the wire (packets delivered, dropped, answered twice, stale answers, random
// bytes, transport errors, reconnects) and steps of the clock. After every
// step the rules below are checked; a broken rule prints the event trace and
// aborts.
//
//  - plain form: at most one packet awaits its first answer, so a second one
//    is written only after an answer of that kind or the acknowledge
//    time-out; at most two commands hold a place;
//  - no command holds a place past its acknowledge and completion time-outs,
//    nor past a completion naming its socket (its cancel may have been lost);
//  - every byte on the wire is one a strict camera takes: it never answers a
//    syntax error, addresses are 81-88h;
//  - a preset packet names a slot that was asked for (none outside 0-127
//    wrapped onto another);
//  - nothing requested before a stop is written after it (an absolute move,
//    a recall, a drive);
//  - once every packet and answer gets through for a while, the camera holds
//    the last requested motion: stopped after a stop, driving the requested
//    way after a drive, at rest after a move;
//  - bounded: a handful of packets per step, nothing queued without end.
#include "camera/ptzcamera.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "visca/viscacameracontroller.h"
#include "visca/viscacommand.h"
#include "visca/viscareply.h"

#include "fuzzlog.h"
#include "scriptedwire.h"

#include "simcamera.h"
#include "simlink.h"
#include "viscasim.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

class Run
{
public:
    Run()
    {
        SimCameraConfig config;
        sim.camera.setConfig(config);
        sim.camera.setManualTime(true);
        sim.visca.addLink(&sim.link);
        camera.setCameraID(1);
        wire.onWrite = [this](const QByteArray &packet) { checkPacket(packet); };
        controller.setConnection(&wire);
        emit wire.connected();
        settle();
    }
    ~Run() { controller.setConnection(nullptr); }

    void play(Script &script)
    {
        int events = 0;
        while (!script.done() && events++ < 400) {
            step(script);
            settle();
        }
        finish();
    }

private:
    void note(const std::string &line) { trace.push_back(std::to_string(now()) + " " + line); }
    static quint32 now() { return tickCount(); }

    [[noreturn]] void fail(const std::string &why)
    {
        std::fprintf(stderr, "controller fuzz: %s\nevents:\n", why.c_str());
        for (const std::string &line : trace)
            std::fprintf(stderr, "  %s\n", line.c_str());
        std::abort();
    }

    void velocity(int axis, double value)
    {
        const bool wasPanTiltStopped = req.pan == 0 && req.tilt == 0;
        const bool wasZoomStopped = req.zoom == 0;
        note(std::string("request ") + "ptz"[axis] + " velocity " + std::to_string(value));
        if (axis == 0) camera.setPanVelocity(value);
        if (axis == 1) camera.setTiltVelocity(value);
        if (axis == 2) camera.setZoomVelocity(value);
        // The element's own view of the request (clamped, NaN refused, ...).
        const double pan = camera.getPanVelocity(), tilt = camera.getTiltVelocity(), zoom = camera.getZoomVelocity();
        req.unknownVelocity = std::isnan(pan) || std::isnan(tilt) || std::isnan(zoom);
        if (axis < 2 && (pan != req.pan || tilt != req.tilt)) {
            if (pan == 0 && tilt == 0) {
                if (!wasPanTiltStopped)
                    req.panTiltStop = ++req.sequence;
            } else {
                req.panTiltDrive = ++req.sequence;
            }
        }
        if (axis == 2 && zoom != req.zoom) {
            if (zoom == 0) {
                if (!wasZoomStopped)
                    req.zoomStop = ++req.sequence;
            } else {
                req.zoomDrive = ++req.sequence;
            }
        }
        req.pan = pan;
        req.tilt = tilt;
        req.zoom = zoom;
    }

    void step(Script &script)
    {
        const uint8_t op = script.next() % 24;
        switch (op) {
        case 0: case 1: case 2:
            velocity(op, velocities[script.next() % 16]);
            break;
        case 3:
            velocity(0, 0);
            velocity(1, 0);
            velocity(2, 0);
            break;
        case 4: {
            const double pan = (script.next() << 8 | script.next()) - 8000;
            const double tilt = (script.next() << 8 | script.next()) - 8000;
            note("request pan-tilt target " + std::to_string(pan) + " " + std::to_string(tilt));
            controller.setPanPosition(pan);
            controller.setTiltPosition(tilt);
            req.panTiltMove = ++req.sequence;
            break;
        }
        case 5: {
            const double zoom = (script.next() << 8 | script.next()) - 4000;
            note("request zoom target " + std::to_string(zoom));
            controller.setZoomPosition(zoom);
            req.zoomMove = ++req.sequence;
            break;
        }
        case 6: {
            const int slot = script.next();
            note("request recall " + std::to_string(slot));
            controller.loadPreset(slot);
            if (slot <= ViscaFamilyController::maxPreset) {
                req.recall = req.panTiltMove = req.zoomMove = ++req.sequence;
                presetAskedFor[slot] = true;
            }
            break;
        }
        case 7: {
            const int slot = script.next();
            note("request save " + std::to_string(slot));
            controller.savePreset(slot);
            if (slot <= ViscaFamilyController::maxPreset) {
                req.recallMaybeReplaced = req.recall;
                presetAskedFor[slot] = true;
            }
            break;
        }
        case 8:
            note("request autofocus toggle");
            camera.setAutoFocus(!camera.getAutoFocus());
            break;
        case 9: {
            const int level = script.next() % 20 - 2;
            note("request tally " + std::to_string(level));
            camera.setTallyLevel(level);
            break;
        }
        case 10: {
            const int id = script.next() % 10;
            note("request camera ID " + std::to_string(id));
            camera.setCameraID(id);
            if (id >= 1 && id <= 7) {
                req.cameraID = id;
                sim.visca.setAddress(id); // the camera was set to it too
            }
            break;
        }
        case 11: case 12: case 13:
            toCamera(true);
            break;
        case 14:
            toCamera(false);
            break;
        case 15: case 16: case 17:
            toController(1);
            break;
        case 18:
            toController(script.next() % 3); // dropped, or answered twice
            break;
        case 19:
            if (!history.empty()) {
                const QByteArray stale = history[script.next() % history.size()];
                note("stale answer " + hex(stale));
                deliverToController(stale);
            }
            break;
        case 20: {
            QByteArray bytes;
            const int n = script.next() % 20;
            for (int i = 0; i < n; ++i)
                bytes.append(char(script.next()));
            note("random bytes " + hex(bytes));
            deliverToController(bytes);
            break;
        }
        case 21:
            if (script.next() & 1) {
                note("transport error");
                awaitingSince.reset(); // the controller takes what was in flight as lost
                wire.fail(QStringLiteral("scripted failure"));
            } else {
                note("reconnect");
                awaitingSince.reset(); // a new link: what was in flight is forgotten
                wire.reconnect();
            }
            break;
        case 22:
            note("connection replaced");
            awaitingSince.reset();
            controller.setConnection(nullptr);
            controller.setConnection(&wire);
            emit wire.connected();
            break;
        case 23:
            clock(quint32(script.next()) * 20);
            break;
        }
    }

    // The next packet the controller wrote reaches the camera, or is lost.
    void toCamera(bool deliver)
    {
        if (wire.written.empty())
            return;
        const QByteArray packet = wire.written.front();
        wire.written.pop_front();
        note(std::string(deliver ? "to camera " : "lost to camera ") + hex(packet));
        if (!deliver)
            return;
        const size_t before = sim.link.answers.size();
        sim.link.deliver(packet);
        for (size_t i = before; i < sim.link.answers.size(); ++i) {
            const QByteArray &answer = sim.link.answers[i];
            note("camera answers " + hex(answer));
            // A strict camera's refusal of what no camera takes.
            if (answer.size() >= 3 && quint8(answer[1]) == 0x60 && quint8(answer[2]) == 0x02)
                fail("the camera refused " + hex(packet) + " as a syntax error");
        }
    }

    // The next answer reaches the controller `copies` times (0: lost).
    void toController(int copies)
    {
        if (sim.link.answers.empty())
            return;
        const QByteArray answer = sim.link.answers.front();
        sim.link.answers.pop_front();
        note((copies ? "answer x" + std::to_string(copies) + " " : std::string("lost answer ")) + hex(answer));
        if (history.size() < 64)
            history.push_back(answer);
        else
            history[size_t(answer.size() + history.size()) % history.size()] = answer;
        for (int i = 0; i < copies; ++i)
            deliverToController(answer);
    }

    void deliverToController(const QByteArray &bytes)
    {
        // Set first: the controller may write its next packet at once.
        if (isFirstAnswer(bytes))
            firstAnswerSeen = true;
        wire.deliver(bytes);
        QCoreApplication::sendPostedEvents();
        checkCompletionReleases(bytes);
    }

    // A completion names its socket: the command the camera ran there is done,
    // whether it was still executing or its cancel was lost on the way.
    void checkCompletionReleases(const QByteArray &bytes)
    {
        const visca::Reply reply = visca::decodeReplyQuietly(bytes);
        if (reply.type != visca::ReplyType::Completion || reply.socket == 0)
            return;
        for (int place = 0; place < 2; ++place) {
            const visca::Command *cmd = controller.commandInPlace(place);
            if (cmd && cmd->matchesAddress(reply) && cmd->socket() == reply.socket
                && (cmd->status() == visca::CommandStatus::Executing
                    || cmd->status() == visca::CommandStatus::Cancelling))
                fail("the completion " + hex(bytes) + " left " + cmd->toString().toStdString() + " in place "
                     + std::to_string(place));
        }
    }

    // An acknowledge, an error for socket 0, an inquiry's data, or a
    // cancel's error: the answers that end a packet's wait for its first one.
    static bool isFirstAnswer(const QByteArray &answer)
    {
        if (answer.size() < 3)
            return false;
        const quint8 kind = quint8(answer[1]) & 0xF0;
        if (kind == 0x40 || (kind == 0x50 && (quint8(answer[1]) & 0x0F) == 0 && answer.size() > 3))
            return true;
        if (kind == 0x60)
            return (quint8(answer[1]) & 0x0F) == 0 || quint8(answer[2]) == 0x04 || quint8(answer[2]) == 0x05;
        return false;
    }

    // Time passes: the clock, the camera's head, and the controller's timers,
    // which look at the clock when they run.
    void clock(quint32 milliseconds)
    {
        note("clock +" + std::to_string(milliseconds) + " ms");
        while (milliseconds > 0) {
            const quint32 slice = qMin<quint32>(milliseconds, 50);
            milliseconds -= slice;
            TickCountForTesting::advance(slice);
            sim.camera.advance(slice / 1000.0);
            controller.updateCameraControls();
            if (controller.isProbing())
                controller.probeCamera();
            QCoreApplication::sendPostedEvents();
            check();
        }
    }

    void settle()
    {
        QCoreApplication::sendPostedEvents();
        check();
    }

    void check()
    {
        if (writtenInStep > 16)
            fail("a flood of " + std::to_string(writtenInStep) + " packets in one step");
        writtenInStep = 0;
        for (int place = 0; place < 2; ++place) {
            const visca::Command *cmd = controller.commandInPlace(place);
            if (cmd != placeHolder[place]) {
                placeHolder[place] = cmd;
                placeSince[place] = now();
            } else if (cmd && now() - placeSince[place] > quint32(visca::Command::acknowledgeTimeout + cmd->timeout() + 200)) {
                fail("place " + std::to_string(place) + " held past its time-outs by " + cmd->toString().toStdString());
            }
        }
        if (controller.commandInPlace(0) && controller.commandInPlace(0) == controller.commandInPlace(1))
            fail("one command in both places");
        if (wire.written.size() > 256 || sim.link.answers.size() > 256)
            fail("packets pile up unanswered");
    }

    void checkPacket(const QByteArray &packet)
    {
        note("written " + hex(packet));
        ++writtenInStep;
        // A command written again starts its time-outs again.
        placeHolder[0] = placeHolder[1] = nullptr;
        if (packet.size() < 3 || packet.size() > 16 || quint8(packet.back()) != 0xFF)
            fail("not a VISCA packet: " + hex(packet));
        const quint8 address = quint8(packet[0]);
        if (address < 0x81 || address > 0x88)
            fail("address out of range: " + hex(packet));
        for (int i = 1; i + 1 < packet.size(); ++i)
            if (quint8(packet[i]) & 0x80)
                fail("bit 7 set inside a packet: " + hex(packet));
        if (address != 0x88 && address != 0x80 + req.cameraID && camera.getCameraID() == req.cameraID)
            fail("packet for another camera: " + hex(packet));

        // Plain form: one packet at a time awaits its first answer.
        const bool awaits = address != 0x88 && (quint8(packet[1]) == 0x01 || quint8(packet[1]) == 0x09
                                                   || (quint8(packet[1]) & 0xF0) == 0x20);
        // The last stop goes straight out whatever is in flight, by design.
        const bool stop = (packet.size() == 9 && quint8(packet[1]) == 0x01 && quint8(packet[2]) == 0x06
                           && quint8(packet[3]) == 0x01 && quint8(packet[6]) == 0x03 && quint8(packet[7]) == 0x03)
            || (packet.size() == 6 && quint8(packet[1]) == 0x01 && quint8(packet[2]) == 0x04
                && quint8(packet[3]) == 0x07 && quint8(packet[4]) == 0x00);
        if (awaits) {
            if (!stop && awaitingSince && !firstAnswerSeen && now() - *awaitingSince < quint32(visca::Command::acknowledgeTimeout))
                fail("a second packet written while one awaits its first answer: " + hex(packet));
            awaitingSince = now();
            firstAnswerSeen = false;
        }

        const bool command = quint8(packet[1]) == 0x01 && packet.size() >= 5;
        const quint8 c1 = command ? quint8(packet[2]) : 0, c2 = command ? quint8(packet[3]) : 0;
        if (command && c1 == 0x04 && c2 == 0x3F && packet.size() == 7 && !presetAskedFor[quint8(packet[5]) & 0x7F])
            fail("a preset nobody asked for: " + hex(packet));
        if (command && c1 == 0x06 && c2 == 0x02 && req.panTiltStop > req.panTiltMove)
            fail("an absolute move asked for before the stop went out after it: " + hex(packet));
        if (command && c1 == 0x04 && c2 == 0x3F && packet.size() >= 6 && quint8(packet[4]) == 0x02
            && req.panTiltStop > req.panTiltMove)
            fail("a recall asked for before the stop went out after it: " + hex(packet));
        if (command && c1 == 0x06 && c2 == 0x01 && packet.size() == 9
            && (quint8(packet[6]) != 0x03 || quint8(packet[7]) != 0x03) && req.pan == 0 && req.tilt == 0)
            fail("a drive went out after the stop: " + hex(packet));
        if (command && c1 == 0x04 && c2 == 0x47 && req.zoomStop > req.zoomMove)
            fail("a zoom target asked for before the stop went out after it: " + hex(packet));
        if (command && c1 == 0x04 && c2 == 0x07 && packet.size() == 6 && quint8(packet[4]) != 0x00 && req.zoom == 0)
            fail("a zoom drive went out after the stop: " + hex(packet));
    }

    // Every packet and answer gets through, for long enough for any move.
    void finish()
    {
        note("healthy from here");
        if (camera.getCameraID() != req.cameraID) {
            camera.setCameraID(req.cameraID);
            QCoreApplication::sendPostedEvents();
        }
        sim.visca.setAddress(req.cameraID);
        for (int i = 0; i < 600; ++i) { // 30 s in steps of 50 ms
            for (int round = 0; round < 8 && (!wire.written.empty() || !sim.link.answers.empty()); ++round) {
                while (!wire.written.empty())
                    toCamera(true);
                while (!sim.link.answers.empty())
                    toController(1);
                check();
            }
            clock(50);
        }
        if (req.unknownVelocity)
            return;
        const SimCamera &head = sim.camera;
        const auto holds = [&](int axis, double requested, quint64 drive, quint64 move, quint64 stop) {
            const double v = head.velocity(SimCamera::Axis(axis));
            const char *name = axis == 0 ? "pan" : axis == 1 ? "tilt" : "zoom";
            if (move > drive && move > stop) {
                if (move == req.recallMaybeReplaced)
                    return; // the camera holds the recall or what came before it
                // A drive given up and owed must not go out again after a
                // newer move or recall of the same axes, and a recall dropped
                // for a newer request of some of its axes leaves the others
                // at rest.
                if (v != 0)
                    fail(std::string(name) + " still moving 30 s after its move");
                return;
            }
            if (requested == 0 && v != 0)
                fail(std::string(name) + " moving after the stop");
            // VISCA tilt: up is 01, pan right is 02; the sim keeps the sign of
            // the physical direction, which the test of each protocol pins.
            // A target or a recall asked for before a newer drive of the
            // same axes must not go out after the drive, nor end it when its
            // packets, given up, reach the camera late.
            if (requested != 0 && v == 0)
                fail(std::string(name) + " not driving as asked");
        };
        holds(0, req.pan, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
        holds(1, req.tilt, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
        holds(2, req.zoom, req.zoomDrive, req.zoomMove, req.zoomStop);
    }

    struct Sim
    {
        SimCamera camera;
        ViscaSim visca{&camera};
        ScriptedLink link;
    } sim;
    PTZCamera camera;
    ScriptedWire wire;
    ViscaCameraController controller{&camera};
    Requests req;
    std::vector<std::string> trace;
    std::vector<QByteArray> history;
    int writtenInStep = 0;
    const visca::Command *placeHolder[2] = {};
    quint32 placeSince[2] = {};
    std::optional<quint32> awaitingSince;
    bool presetAskedFor[128] = {}; // slots of saves and recalls the controller took
    bool firstAnswerSeen = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    installFuzzLogging(); // the limited lines run, none may grow with the input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TickCountForTesting::set(1000);
    Script script{data, qMin<size_t>(size, 4096)};
    Run run;
    run.play(script);
    return 0;
}
