// libFuzzer target for the Pelco-D controller as a whole, driven through the
// element (PTZCamera creates it and its transport through the factory hooks),
// against the virtual camera's own Pelco-D decoder and motion model (ptzsim)
// as the oracle. The input is a script of events: requests of the element
// (velocities, targets, preset save/recall/clear, auto focus, camera ID), the
// line (frames delivered, lost or with stray bytes before them, answers to
// the position queries, a serial line that is busy until the last frame left,
// write failures, transport errors, reconnects, a replaced transport), the
// controller going away (a protocol change, the element destroyed) and steps
// of the clock. After every step the rules below are checked; a broken rule
// prints the event trace and aborts.
//
//  - every frame is 7 bytes: sync FF, the checksum of bytes 1 to 5, addressed
//    to the element's camera (the old one only for the stop it leaves behind);
//  - no frame is one a strict camera refuses: every frame written, delivered
//    or not, is shown to a second virtual camera, which counts refusals
//    (speeds, preset numbers, auto iris and auto focus data);
//  - every motion frame states the motion requested last, so nothing
//    requested before a stop goes out after it; a recall asked for before a
//    newer drive or stop does not go out after it;
//  - each accepted preset request goes out once, in order; one outside
//    0-255 or beyond the waiting limit is refused with a warning;
//  - bounded: a handful of frames per step;
//  - once every frame gets through for a while, the camera holds the motion
//    requested last (unless that request's frame was lost, which Pelco-D
//    cannot know, or a recall was asked for since);
//  - a controller that goes away after a non-zero velocity leaves the camera
//    stopped (unless a recall or target was asked for since).
#include "camera/ptzcamera.h"
#include "camera/ptzcamerafactory.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "pelco/pelcocameracontroller.h"
#include "pelco/pelcoframe.h"

#include "fuzzlog.h"
#include "fuzzscript.h"

#include "pelcosim.h"
#include "simcamera.h"
#include "simlink.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Warnings logged so far; a refused request must add one.
int warnings = 0;

void countingLogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        ++warnings;
    fuzzLogHandler(type, context, message);
}

class Run;
Run *current = nullptr;

// The element's transport, made by the factory hook. A serial line is not
// ready to write until the previous frame has left the port; a network one
// always is. Frames go to the script, which delivers or loses them.
class ScriptedWire : public PTZCameraConnection
{
public:
    explicit ScriptedWire(bool serial, QObject *parent) : PTZCameraConnection(parent), serial(serial) {}

    bool isOpen() override { return opened; }
    bool open() override
    {
        opened = true;
        return true;
    }
    bool close() override
    {
        opened = false;
        return true;
    }
    bool isReadyToWrite() override { return opened && (!serial || idle); }
    bool writePacket(QByteArray packet) override;

    void drain()
    {
        if (idle)
            return;
        idle = true;
        emit readyToWrite();
    }
    void deliver(const QByteArray &bytes) { deliverPacket(bytes); }
    // Writes work again: the transport says it can take more.
    void recovered()
    {
        if (isReadyToWrite())
            emit readyToWrite();
    }
    void fail(const QString &message) { emit error(message); }
    void drop()
    {
        opened = false;
        emit disconnected();
    }
    void reconnect()
    {
        if (opened)
            emit disconnected();
        opened = true;
        idle = true;
        emit connected();
    }

    const bool serial;
    bool opened = true;
    bool idle = true;
    bool refusing = false;
};

// The camera's end of the line: a byte stream, answers kept for the script.
class ScriptedLink : public SimLink
{
public:
    explicit ScriptedLink(bool stream) : stream(stream) {}
    bool isStream() const override { return stream; }
    bool send(const QByteArray &bytes, const SimPeer &) override
    {
        answers.push_back(bytes);
        return true;
    }
    QString where() const override { return QStringLiteral("script"); }
    void deliver(const QByteArray &bytes) { emit received(bytes, SimPeer{}); }
    const bool stream;
    std::deque<QByteArray> answers;
};

constexpr size_t maxOnLine = 1024;

constexpr double velocities[] = {0, 0.1, -0.1, 0.5, -0.5, 1, -1, 0.001, -0.001, 1e-300, 2, -7, NAN, INFINITY, 0, 0};
constexpr int presetSlots[] = {255, 256, -1, 511, 65536 + 3, 300, INT_MAX, INT_MIN};
constexpr int cameraIDs[] = {0, 1, 2, 5, 255, 256, -1, 1000, INT_MIN, 7, 1, 128, -256, 511, 3, 1};

// The direction a velocity asks for: what the element's value means, kept
// here from the requests (never from the controller).
int directionOf(double velocity)
{
    if (std::isnan(velocity) || std::fabs(velocity) <= DBL_EPSILON)
        return 0;
    return velocity > 0 ? 1 : -1;
}

bool isPresetCode(int code)
{
    return code == pelco::SetPreset || code == pelco::ClearPreset || code == pelco::GoToPreset;
}

const char *presetName(int code)
{
    return code == pelco::SetPreset ? "save" : code == pelco::ClearPreset ? "clear" : "recall";
}

class Run
{
public:
    Run()
    {
        sim.camera.setManualTime(true);
        sim.pelco.addLink(&sim.link);
        QObject::connect(&sim.pelco, &SimFrontEnd::requestHeard, [this](const QByteArray &frame) { heard(frame); });
        shadow.camera.setManualTime(true);
        shadow.pelco.addLink(&shadow.link);
        current = this;
        makeElement();
        settle();
    }
    ~Run()
    {
        goingAway = true;
        element.reset();
        current = nullptr;
    }

    void play(Script &script)
    {
        int events = 0;
        while (!script.done() && events++ < 400) {
            step(script);
            settle();
        }
        finish();
    }

    PTZCameraConnection *makeWire(PTZCamera::ConnectionType type, QObject *parent)
    {
        auto *made = new ScriptedWire(type == PTZCamera::SerialPort, parent);
        wire = made;
        note(std::string("new ") + (made->serial ? "serial" : "network") + " transport");
        return made;
    }

    PTZCameraController *makeController(PTZCamera::Protocol protocol, PTZCamera *camera)
    {
        if (protocol != PTZCamera::PelcoD)
            return nullptr;
        // A new controller starts at the element's address, 1 when that is
        // not a valid one; it has not sent the motion requested yet.
        const int id = camera->getCameraID();
        address = id >= 0 && id <= 255 ? id : 1;
        sim.pelco.setAddress(address);
        stopOwed = velocityRequested(camera);
        lastRequestWritten = false;
        dropSinceRequest = false;
        waiting.clear();
        note("new controller, address " + std::to_string(address));
        return new PelcoCameraController(camera);
    }

    bool writeFrame(ScriptedWire *from, const QByteArray &frame)
    {
        if (from != wire)
            fail("a frame written into a transport the element no longer uses: " + hex(frame));
        if (from->refusing || !from->opened)
            return false;
        checkFrame(frame);
        // The script's line holds a bounded number of frames; beyond that the
        // oldest is lost, as on a line nobody reads.
        if (line.size() >= maxOnLine) {
            line.pop_front();
            dropSinceRequest = true;
        }
        line.push_back(frame);
        ++framesOnLine;
        if (from->serial)
            from->idle = false;
        return true;
    }

private:
    void note(const std::string &line) { trace.note(line); }

    [[noreturn]] void fail(const std::string &why) { trace.fail(why); }

    static bool velocityRequested(const PTZCamera *camera)
    {
        // NaN counts: no one can tell it is a stop.
        return !(camera->getPanVelocity() == 0) || !(camera->getTiltVelocity() == 0)
            || !(camera->getZoomVelocity() == 0);
    }

    void makeElement()
    {
        for (int axis = 0; axis < 3; ++axis)
            requested[axis] = 0;
        autoFocus = PTZCamera::State().autoFocus;
        element = std::make_unique<PTZCamera>();
        element->setCameraID(cameraID);
        element->setProtocol(PTZCamera::PelcoD);
        element->setEnabled(true);
        motionRequest = ++sequence;
    }

    PelcoCameraController *controller() const
    {
        return qobject_cast<PelcoCameraController *>(element->controller());
    }

    void velocity(int axis, double value)
    {
        note(std::string("request ") + "ptz"[axis] + " velocity " + std::to_string(value));
        const double before = axis == 0 ? element->getPanVelocity()
            : axis == 1 ? element->getTiltVelocity() : element->getZoomVelocity();
        // A change of the value is a new request; the recalls waiting for
        // the line are older than it.
        const double after = clampLike(value);
        if (before != after) {
            motionRequest = ++sequence;
            lastRequestWritten = false;
            dropSinceRequest = false;
            // It supersedes the recalls still waiting for the line.
            for (auto it = waiting.begin(); it != waiting.end();)
                it = it->code == pelco::GoToPreset ? waiting.erase(it) : it + 1;
        }
        requested[axis] = directionOf(after);
        if (axis == 0) element->setPanVelocity(value);
        if (axis == 1) element->setTiltVelocity(value);
        if (axis == 2) element->setZoomVelocity(value);
        if (velocityRequested(element.get()))
            stopOwed = true;
    }

    // The element keeps velocities within -1 to 1, NaN as it is.
    static double clampLike(double value)
    {
        if (value > 1) return 1;
        if (value < -1) return -1;
        return value;
    }

    void preset(int code, Script &script)
    {
        const uint8_t pick = script.next();
        const int slot = pick & 0x80 ? presetSlots[pick & 7] : pick & 0x7F;
        note(std::string("request ") + presetName(code) + " " + std::to_string(slot));
        const bool accepted = slot >= 0 && slot <= 255 && waiting.size() < size_t(PelcoCameraController::maxWaitingPresets);
        if (accepted)
            waiting.push_back({code, slot, ++sequence});
        const int warned = warnings;
        if (code == pelco::SetPreset) element->savePreset(slot);
        if (code == pelco::ClearPreset) element->clearPreset(slot);
        if (code == pelco::GoToPreset) {
            element->loadPreset(slot);
            if (accepted)
                recallRequest = sequence;
            if (!velocityRequested(element.get()))
                stopOwed = false;
        }
        if (!accepted && warnings == warned)
            fail("a refused preset request gave no warning");
    }

    void cameraId(int id)
    {
        note("request camera ID " + std::to_string(id));
        const bool valid = id >= 0 && id <= 255;
        if (valid && id != element->getCameraID() && id != address) {
            leftBehind = address;
            address = id;
            sim.pelco.setAddress(id); // the camera was set to it too
            lastRequestWritten = false;
            dropSinceRequest = false;
        }
        const int warned = warnings;
        const bool changes = id != element->getCameraID();
        element->setCameraID(id);
        leftBehind = -1;
        if (changes && !valid && warnings == warned && controller())
            fail("a refused camera ID gave no warning");
        cameraID = id;
    }

    void step(Script &script)
    {
        const uint8_t op = script.next() % 26;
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
            const double value = script.next() - 64;
            const int axis = script.next() % 3;
            note("request target " + std::to_string(axis) + " " + std::to_string(value));
            if (axis == 0) element->setPanPosition(value);
            if (axis == 1) element->setTiltPosition(value);
            if (axis == 2) element->setZoomRatio(value);
            if (!velocityRequested(element.get()))
                stopOwed = false;
            break;
        }
        case 5:
            preset(pelco::GoToPreset, script);
            break;
        case 6:
            preset(pelco::SetPreset, script);
            break;
        case 7:
            preset(pelco::ClearPreset, script);
            break;
        case 8:
            note("request auto focus toggle");
            autoFocus = !element->getAutoFocus();
            element->setAutoFocus(autoFocus);
            break;
        case 9:
            cameraId(cameraIDs[script.next() % 16]);
            break;
        case 10: case 11: case 12:
            toCamera(true, 0, script);
            break;
        case 13:
            toCamera(false, 0, script);
            break;
        case 14:
            toCamera(true, script.next() % 12, script);
            break;
        case 15:
            toController(script.next() % 3, script);
            break;
        case 16: {
            QByteArray bytes;
            const int n = script.next() % 16;
            for (int i = 0; i < n; ++i)
                bytes.append(char(script.next()));
            note("random bytes to the controller " + hex(bytes));
            if (wire)
                wire->deliver(bytes);
            break;
        }
        case 17:
            if (wire && wire->serial && !wire->idle) {
                note("the last frame left the port");
                wire->drain();
            }
            break;
        case 18:
            if (wire) {
                note("transport busy");
                wire->idle = false;
            }
            break;
        case 19:
            if (wire) {
                const bool closes = script.next() & 1;
                note(closes ? "transport error, closed" : "transport error");
                wire->fail(QStringLiteral("scripted failure"));
                if (closes && wire)
                    wire->drop();
            }
            break;
        case 20:
            if (wire) {
                note("reconnect");
                wire->refusing = false;
                wire->reconnect();
            }
            break;
        case 21:
            if (wire) {
                wire->refusing = !wire->refusing;
                note(wire->refusing ? "writes fail" : "writes succeed");
                if (!wire->refusing)
                    wire->recovered();
            }
            break;
        case 22:
            note("connection replaced");
            element->setConnectionType(element->getConnectionType() == PTZCamera::SerialPort
                                           ? PTZCamera::Network : PTZCamera::SerialPort);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            break;
        case 23:
            clock(quint32(script.next()) * 20);
            break;
        case 24:
            controllerGoes(false);
            break;
        case 25:
            controllerGoes(true);
            break;
        }
    }

    // The next frame the controller wrote reaches the camera (after `garbage`
    // stray bytes), or is lost.
    void toCamera(bool deliver, int garbage, Script &script)
    {
        QByteArray stray;
        for (int i = 0; i < garbage; ++i)
            stray.append(char(script.next()));
        if (!stray.isEmpty()) {
            note("stray bytes on the line " + hex(stray));
            sim.link.deliver(stray);
            checkHeard();
        }
        if (line.empty())
            return;
        const QByteArray frame = line.front();
        line.pop_front();
        note(std::string(deliver ? "to camera " : "lost to camera ") + hex(frame));
        if (!deliver) {
            if (quint8(frame[pelco::AddressByte]) == address)
                dropSinceRequest = true;
            return;
        }
        if (quint8(frame[pelco::AddressByte]) == sim.pelco.address())
            expected.push_back(frame);
        const int refused = sim.pelco.refusedFrames();
        sim.link.deliver(frame);
        if (sim.pelco.refusedFrames() != refused && !disturbed)
            fail("the camera refused " + hex(sim.pelco.lastRefused()));
        checkHeard();
    }

    // What the camera heard is what was delivered to it; stray bytes that
    // make a frame of their own (or swallow one) disturb the camera, whose
    // motion then says nothing about the controller.
    void heard(const QByteArray &frame)
    {
        if (!expected.empty() && expected.front() == frame) {
            expected.pop_front();
        } else {
            if (!disturbed)
                note("the camera heard a frame of stray bytes " + hex(frame));
            disturbed = true;
        }
        if (disturbed)
            return;
        const quint8 c2 = quint8(frame[pelco::Command2Byte]);
        if (c2 & 1) {
            if ((quint8(frame[pelco::Command1Byte]) << 8 | c2) == pelco::GoToPreset)
                recallHeard = true;
        } else {
            recallHeard = false;
            for (int axis = 0; axis < 3; ++axis)
                heardDirection[axis] = directionIn(frame, axis);
        }
    }

    void checkHeard()
    {
        if (!expected.empty()) {
            note("a delivered frame was not heard");
            disturbed = true;
            expected.clear();
        }
    }

    static int directionIn(const QByteArray &frame, int axis)
    {
        const quint8 c2 = quint8(frame[pelco::Command2Byte]);
        const quint8 plus = axis == 0 ? 0x02 : axis == 1 ? 0x08 : 0x20;
        const quint8 minus = axis == 0 ? 0x04 : axis == 1 ? 0x10 : 0x40;
        if ((c2 & plus) && !(c2 & minus))
            return 1;
        if ((c2 & minus) && !(c2 & plus))
            return -1;
        return 0;
    }

    // The next answer of the camera reaches the controller: lost, once, or
    // after stray bytes.
    void toController(int how, Script &script)
    {
        if (sim.link.answers.empty())
            return;
        QByteArray answer = sim.link.answers.front();
        sim.link.answers.pop_front();
        if (how == 2)
            answer.prepend(char(script.next()));
        note((how ? "answer " : "lost answer ") + hex(answer));
        if (how && wire)
            wire->deliver(answer);
    }

    // Time passes for the clock, the camera's head and the controller's
    // timers (the handbrake every 100 ms, the query timer when it is due).
    void clock(quint32 milliseconds)
    {
        note("clock +" + std::to_string(milliseconds) + " ms");
        while (milliseconds > 0) {
            const quint32 slice = qMin<quint32>(milliseconds, PelcoCameraController::HandbrakeIntervalMs);
            milliseconds -= slice;
            tick(slice);
        }
    }

    void tick(quint32 slice)
    {
        TickCountForTesting::advance(slice);
        sim.camera.advance(slice / 1000.0);
        if (PelcoCameraController *c = controller()) {
            if (slice == quint32(PelcoCameraController::HandbrakeIntervalMs)) {
                auto *handbrake = c->findChild<QTimer *>(QStringLiteral("pelcoHandbrakeTimer"));
                if (handbrake && handbrake->isActive())
                    QMetaObject::invokeMethod(handbrake, "timeout", Qt::DirectConnection);
            }
            auto *queries = c->findChild<QTimer *>(QStringLiteral("pelcoQueryTimer"));
            if (queries && queries->isActive()) {
                queries->stop();
                QMetaObject::invokeMethod(queries, "timeout", Qt::DirectConnection);
            }
        }
        settle();
    }

    void settle()
    {
        PostedCall::sendPostedEventsAndCalls();
        check();
    }

    void check()
    {
        if (writtenInStep > 32)
            fail("a flood of " + std::to_string(writtenInStep) + " frames in one step");
        writtenInStep = 0;
        // The camera's answers are the script's to bound as well.
        while (sim.link.answers.size() > maxOnLine)
            sim.link.answers.pop_front();
        for (double value : {element->getPanPosition(), element->getTiltPosition(), element->getZoomRatio()})
            if (!(value >= 0 && value <= 65535))
                fail("a reported position outside 0-65535: " + std::to_string(value));
    }

    void checkFrame(const QByteArray &frame)
    {
        note("written " + hex(frame));
        ++writtenInStep;
        if (frame.size() != pelco::FrameSize || frame[0] != pelco::Sync)
            fail("not a Pelco-D frame: " + hex(frame));
        int sum = 0;
        for (int i = 1; i <= 5; ++i)
            sum += quint8(frame[i]);
        if (quint8(frame[6]) != quint8(sum & 0xFF))
            fail("wrong checksum: " + hex(frame));
        const int to = quint8(frame[pelco::AddressByte]);
        const quint8 c1 = quint8(frame[pelco::Command1Byte]);
        const quint8 c2 = quint8(frame[pelco::Command2Byte]);
        const bool still = c1 == 0 && c2 == 0 && frame[4] == 0 && frame[5] == 0;
        if (to != address && !(still && to == leftBehind))
            fail("a frame for address " + std::to_string(to) + ", not " + std::to_string(address) + ": " + hex(frame));

        // What a strict camera makes of it, whether it arrives or not.
        shadow.pelco.setAddress(to);
        const int refused = shadow.pelco.refusedFrames();
        shadow.link.deliver(frame);
        shadow.link.answers.clear();
        if (shadow.pelco.refusedFrames() != refused)
            fail("a frame a strict camera refuses: " + hex(frame));

        if (to != address)
            return;
        if (!(c2 & 1)) {
            if (c1 != 0)
                fail("a switch nobody asked for: " + hex(frame));
            // The last stop of a controller going away is the one exception.
            if (!goingAway) {
                for (int axis = 0; axis < 3; ++axis)
                    if (directionIn(frame, axis) != requested[axis])
                        fail(std::string("a motion frame with ") + "ptz"[axis] + " not as requested last: " + hex(frame));
                lastRequestWritten = true;
            }
            return;
        }
        const int code = c1 << 8 | c2;
        const int data = quint8(frame[4]) << 8 | quint8(frame[5]);
        if (isPresetCode(code)) {
            if (waiting.empty())
                fail(std::string("a preset ") + presetName(code) + " nobody is waiting for: " + hex(frame));
            const Waiting next = waiting.front();
            if (next.code != code || next.slot != data)
                fail(std::string("preset ") + presetName(code) + " " + std::to_string(data) + " instead of "
                     + presetName(next.code) + " " + std::to_string(next.slot));
            waiting.pop_front();
            if (code == pelco::GoToPreset && next.sequence < motionRequest)
                fail("a recall asked for before a newer velocity went out after it: " + hex(frame));
        } else if (code == pelco::AutoFocus) {
            if (quint8(frame[5]) != (autoFocus ? 1 : 2) || frame[4] != 0)
                fail("auto focus not as requested: " + hex(frame));
        } else if (code == pelco::AutoIris) {
            if (quint8(frame[5]) != 1 || frame[4] != 0)
                fail("auto iris other than 01: " + hex(frame));
        } else if (code != pelco::QueryPanPosition && code != pelco::QueryTiltPosition
                   && code != pelco::QueryZoomPosition) {
            fail("an extended command nobody asked for: " + hex(frame));
        }
    }

    // Every frame on the line reaches the camera, its answers the controller.
    void healthy(int slices)
    {
        if (wire) {
            wire->refusing = false;
            if (!wire->opened)
                wire->reconnect();
            wire->recovered();
            settle();
        }
        for (int i = 0; i < slices; ++i) {
            for (int round = 0; round < 8; ++round) {
                if (wire)
                    wire->drain();
                settle();
                if (line.empty() && sim.link.answers.empty())
                    break;
                while (!line.empty())
                    deliverNext();
                while (!sim.link.answers.empty()) {
                    const QByteArray answer = sim.link.answers.front();
                    sim.link.answers.pop_front();
                    if (wire)
                        wire->deliver(answer);
                }
                settle();
            }
            tick(PelcoCameraController::HandbrakeIntervalMs);
        }
    }

    void deliverNext()
    {
        const QByteArray frame = line.front();
        line.pop_front();
        note("to camera " + hex(frame));
        if (quint8(frame[pelco::AddressByte]) == sim.pelco.address())
            expected.push_back(frame);
        const int refused = sim.pelco.refusedFrames();
        sim.link.deliver(frame);
        if (sim.pelco.refusedFrames() != refused && !disturbed)
            fail("the camera refused " + hex(sim.pelco.lastRefused()));
        checkHeard();
    }

    // The controller goes: the element changes protocol and back, or is
    // destroyed and made again. A camera that was asked to move is stopped.
    void controllerGoes(bool elementDestroyed)
    {
        note(elementDestroyed ? "element destroyed" : "protocol changed");
        const bool owed = stopOwed && wire && wire->opened && !wire->refusing && controller();
        const quint64 before = framesOnLine;
        goingAway = true;
        if (elementDestroyed)
            element.reset();
        else
            element->setProtocol(PTZCamera::VISCA);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        goingAway = false;
        if (owed) {
            bool stopped = false;
            // The frames written since, at the end of the line (a full line
            // lost its oldest ones meanwhile).
            const size_t written = size_t(std::min<quint64>(line.size(), framesOnLine - before));
            for (size_t i = line.size() - written; i < line.size(); ++i) {
                const QByteArray &frame = line[i];
                if (quint8(frame[pelco::AddressByte]) == address && frame.mid(2, 4) == QByteArray(4, '\0'))
                    stopped = true;
            }
            if (!stopped)
                fail("a camera asked to move got no last stop");
            // The line is healthy while the controller goes.
            while (!line.empty())
                deliverNext();
            for (int axis = 0; axis < 3; ++axis)
                if (sim.camera.velocity(SimCamera::Axis(axis)) != 0 && !disturbed)
                    fail(std::string("the camera still moves ") + "ptz"[axis] + " after its controller went");
        }
        line.clear(); // what was still on a destroyed element's line is gone
        expected.clear();
        if (elementDestroyed) {
            wire = nullptr;
            makeElement();
        } else {
            element->setProtocol(PTZCamera::PelcoD);
        }
    }

    void finish()
    {
        note("healthy from here");
        healthy(40);
        checkHeld();
        // The element goes last: its camera must be left stopped.
        controllerGoes(true);
    }

    void checkHeld()
    {
        if (!waiting.empty())
            fail(std::string("preset ") + presetName(waiting.front().code) + " "
                 + std::to_string(waiting.front().slot) + " never went out");
        if (!lastRequestWritten)
            fail("the motion requested last never went out");
        if (disturbed || recallRequest > motionRequest || recallHeard)
            return;
        for (int axis = 0; axis < 3; ++axis) {
            if (heardDirection[axis] != requested[axis]) {
                if (dropSinceRequest)
                    return; // the frame that said it was lost; Pelco-D cameras never answer
                fail(std::string("the camera never heard the ") + "ptz"[axis] + " motion requested last");
            }
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double v = sim.camera.velocity(SimCamera::Axis(axis));
            const int held = v > 0 ? 1 : v < 0 ? -1 : 0;
            if (held != requested[axis])
                fail(std::string("the camera holds ") + "ptz"[axis] + " direction " + std::to_string(held)
                     + ", requested " + std::to_string(requested[axis]));
        }
    }

    struct Sim
    {
        explicit Sim(bool stream) : link(stream) {}
        SimCamera camera;
        PelcoSim pelco{&camera};
        ScriptedLink link;
    };
    // The camera on the line, and one that judges every frame written.
    Sim sim{true};
    Sim shadow{false};

    struct Waiting
    {
        int code;
        int slot;
        quint64 sequence;
    };

    std::unique_ptr<PTZCamera> element;
    QPointer<ScriptedWire> wire;
    std::deque<QByteArray> line;
    quint64 framesOnLine = 0; // ever written onto it
    std::deque<QByteArray> expected;
    EventTrace trace{"pelco controller fuzz"};

    int cameraID = 1;
    int address = 1;
    int leftBehind = -1;
    bool autoFocus = false;
    int requested[3] = {};
    quint64 sequence = 0, motionRequest = 0, recallRequest = 0;
    std::deque<Waiting> waiting;
    bool stopOwed = false;
    bool lastRequestWritten = false;
    bool dropSinceRequest = false;
    bool goingAway = false;
    bool disturbed = false;
    bool recallHeard = false;
    int heardDirection[3] = {};
    int writtenInStep = 0;
};

bool ScriptedWire::writePacket(QByteArray packet)
{
    const bool taken = current && current->writeFrame(this, packet);
    if (!taken && opened)
        emit error(QStringLiteral("scripted write failure"));
    return taken;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    qInstallMessageHandler(&countingLogHandler);
    CameraFactoryHooks hooks;
    hooks.connection = [](PTZCamera::ConnectionType type, PTZCamera::Protocol, QObject *parent) {
        return current ? current->makeWire(type, parent) : nullptr;
    };
    hooks.controller = [](PTZCamera::Protocol protocol, PTZCamera *camera) {
        return current ? current->makeController(protocol, camera) : nullptr;
    };
    setCameraFactoryHooksForTesting(hooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return playScript<Run>(data, size);
}
