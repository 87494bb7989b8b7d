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
//  - bounded: a handful of packets per step beyond the answers that step
//    delivered, and a bounded number written of the controller's own accord
//    (while only the clock moved) on the way at once;
//  - a position answer that moves the element's pan or tilt position moves
//    it to what the camera said: on a head whose range has negative raw
//    values (inputs of odd length), the 16-bit value is signed.
#include "camera/ptzcamera.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "visca/viscacameracontroller.h"
#include "visca/viscacommand.h"
#include "visca/viscareply.h"

#include "fuzzlog.h"
#include "scriptedwire.h"
#include "viscasendrules.h"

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
    explicit Run(Script &script)
        : signedRanges(script.size % 2 == 1)
    {
        SimCameraConfig config;
        if (signedRanges) {
            // A head that pans and tilts both ways from its centre, as most
            // do: the element's limits and the camera's range agree.
            config.panMin = -17000;
            config.panMax = 17000;
            config.tiltMin = -9000;
            config.tiltMax = 9000;
            PTZCameraLimits limits = camera.getLimits();
            limits.minPanAngle = -170;
            limits.maxPanAngle = 170;
            limits.minPanValue = -17000;
            limits.maxPanValue = 17000;
            limits.minTiltAngle = -90;
            limits.maxTiltAngle = 90;
            limits.minTiltValue = -9000;
            limits.maxTiltValue = 9000;
            camera.setLimits(limits);
        }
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
    void note(const std::string &line) { trace.note(line); }
    static quint32 now() { return tickCount(); }

    [[noreturn]] void fail(const std::string &why) { trace.fail(why); }

    void velocity(int axis, double value)
    {
        note(std::string("request ") + "ptz"[axis] + " velocity " + std::to_string(value));
        req.askVelocity(camera, axis, value);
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
            if (id >= 1 && id <= 7 && id != req.cameraID)
                rules.forgetInFlight(); // the camera at the new address answers nothing sent to the old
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
            if (!answers.empty()) {
                if (const std::optional<QByteArray> stale = answers.stale(script.next())) {
                    note("stale answer " + hex(*stale));
                    deliverToController(*stale);
                }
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
                rules.forgetInFlight(); // the controller takes what was in flight as lost
                wire.fail(QStringLiteral("scripted failure"));
            } else {
                note("reconnect");
                rules.forgetInFlight(); // a new link: what was in flight is forgotten
                wire.reconnect();
            }
            break;
        case 22:
            note("connection replaced");
            rules.forgetInFlight();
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
        bool tooLate = false;
        const std::optional<QByteArray> taken = wire.takeWritten(&tooLate);
        if (!taken)
            return;
        const QByteArray packet = *taken;
        note(std::string(tooLate ? "lost to camera (too late) " : deliver ? "to camera " : "lost to camera ")
             + hex(packet));
        if (!deliver || tooLate)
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
        if (const std::optional<QByteArray> answer = answers.next(sim.link, copies, trace)) {
            for (int i = 0; i < copies; ++i)
                deliverToController(*answer);
            answeredInStep += copies;
        }
    }

    void deliverToController(const QByteArray &bytes)
    {
        // Set first: the controller may write its next packet at once.
        rules.noteAnswer(bytes);
        const double panBefore = camera.getPanPosition(), tiltBefore = camera.getTiltPosition();
        wire.deliver(bytes);
        PostedCall::sendPostedEventsAndCalls();
        checkCompletionReleases(bytes);
        checkReportedPosition(bytes, panBefore, tiltBefore);
    }

    // Pan and tilt travel as four nibbles each, a 16-bit value that is signed
    // on a head whose range goes below zero.
    void checkReportedPosition(const QByteArray &bytes, double panBefore, double tiltBefore)
    {
        if (bytes.size() != 11 || (quint8(bytes[0]) & 0x8F) != 0x80
            || quint8(bytes[1]) != 0x50 || quint8(bytes[10]) != 0xFF)
            return;
        int raw[2] = {0, 0};
        for (int i = 0; i < 8; ++i) {
            const quint8 nibble = quint8(bytes[2 + i]);
            if (nibble > 0x0F)
                return;
            raw[i / 4] = raw[i / 4] << 4 | nibble;
        }
        const double said[2] = {double(signedRanges ? qint16(raw[0]) : raw[0]),
                                double(signedRanges ? qint16(raw[1]) : raw[1])};
        const double now[2] = {camera.getPanPosition(), camera.getTiltPosition()};
        const double before[2] = {panBefore, tiltBefore};
        for (int axis = 0; axis < 2; ++axis) {
            if (now[axis] != before[axis] && now[axis] != said[axis])
                fail(std::string(axis ? "tilt" : "pan") + " reported as " + std::to_string(now[axis])
                     + " from " + hex(bytes) + ", which says " + std::to_string(said[axis]));
        }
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
            wire.unprompted.active = true;
            controller.updateCameraControls();
            if (controller.isProbing())
                controller.probeCamera();
            PostedCall::sendPostedEventsAndCalls();
            wire.unprompted.active = false;
            check();
        }
    }

    void settle()
    {
        PostedCall::sendPostedEventsAndCalls();
        check();
    }

    void check()
    {
        // Each answer may free the place for the next packet: beyond those,
        // a step writes a few packets at most.
        if (writtenInStep > 16 + answeredInStep)
            fail("a flood of " + std::to_string(writtenInStep) + " packets in one step, after "
                 + std::to_string(answeredInStep) + " answers");
        writtenInStep = 0;
        answeredInStep = 0;
        const std::string broken = rules.checkPlaces(controller);
        if (!broken.empty())
            fail(broken);
        // Counted from what the controller writes unprompted, not from the
        // camera's answers waiting for the script: the camera answers every
        // packet it gets, with an acknowledge and a completion, and a packet
        // written for each event of the script (a connection replaced writes
        // the newest motion again) piles up nothing.
        if (wire.unprompted.pileUp())
            fail("packets pile up unanswered");
    }

    void checkPacket(const QByteArray &packet)
    {
        note("written " + hex(packet));
        ++writtenInStep;
        rules.written();
        std::string broken = ViscaSendRules::checkShape(packet, req, camera.getCameraID());
        if (broken.empty())
            broken = rules.checkOrder(packet, req); // plain form
        if (!broken.empty())
            fail(broken);
        const bool command = quint8(packet[1]) == 0x01 && packet.size() >= 5;
        if (command && quint8(packet[2]) == 0x04 && quint8(packet[3]) == 0x3F && packet.size() == 7
            && !presetAskedFor[quint8(packet[5]) & 0x7F])
            fail("a preset nobody asked for: " + hex(packet));
    }

    // Every packet and answer gets through, for long enough for any move.
    void finish()
    {
        note("healthy from here");
        if (camera.getCameraID() != req.cameraID) {
            camera.setCameraID(req.cameraID);
            PostedCall::sendPostedEventsAndCalls();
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
        const std::string broken = motionHeldFault(sim.camera, req, true, true);
        if (!broken.empty())
            fail(broken);
    }

    struct Sim
    {
        SimCamera camera;
        ViscaSim visca{&camera};
        ScriptedLink link;
    } sim;
    const bool signedRanges;
    PTZCamera camera;
    ScriptedWire wire;
    Requests req{camera};
    ViscaCameraController controller{&camera};
    EventTrace trace{"controller fuzz"};
    AnswerRecord answers;
    int writtenInStep = 0;
    int answeredInStep = 0;
    ViscaSendRules rules;
    bool presetAskedFor[128] = {}; // slots of saves and recalls the controller took
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return playScript<Run>(data, size);
}
