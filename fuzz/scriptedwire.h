#pragma once

// What the VISCA-family controller fuzz targets share: the scripted ends of
// the wire, the velocities they ask for, and the record of what the operator
// asked for, kept from the requests alone (never from the controller).
#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"

#include "fuzzscript.h"

#include "simcamera.h"
#include "simlink.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The longest a packet spends on its way to the camera, or an answer (or a
// copy of one) on its way back: late, but no serial line or network holds one
// for longer (the controller forgets what it gave up after
// ViscaFamilyController::lateDeliveryWindowMs, which covers both ways).
constexpr int maxTransitMs = 2000; // each way: a packet, then its answer

// Packets a controller wrote of its own accord (resends, probes, polls: while
// only the clock moved) that may still reach the camera. An older one is lost
// however long the script leaves it queued. A request, a connect, a
// connection replaced or an answer writes its own few packets, which the
// script's length bounds and the flood rule of each step holds to a few:
// only these, written with nothing to prompt them, can pile up without end
// while nothing answers.
class UnpromptedWrites
{
public:
    // More than this on the way at once is writing without bound. What a
    // controller writes by itself while nothing answers (a probe or an idle
    // inquiry about once a second, a resend after each acknowledge time-out,
    // an owed motion once a second) came to 8 at most in 2 s over the grown
    // corpora; one packet on every 50 ms step of the clock makes 40.
    static constexpr size_t bound = 32;

    void written()
    {
        if (active)
            at.push_back(tickCount());
    }
    size_t inTransit()
    {
        while (!at.empty() && ticksSince(at.front()) > quint32(maxTransitMs))
            at.pop_front();
        return at.size();
    }
    bool pileUp() { return inTransit() > bound; }

    bool active = false; // set while the clock steps

private:
    std::deque<quint32> at;
};

// The controller's transport: always open, every packet kept for the script
// to deliver or drop.
class ScriptedWire : public PTZCameraConnection
{
public:
    bool isOpen() override { return true; }
    bool isConnected() override { return false; } // the script says when it connects
    bool open() override { return false; }
    bool close() override { return false; }
    bool isReadyToWrite() override { return true; }
    // A network link: the script hands the controller copies of answers
    // (stale answers), as an IP network may duplicate a datagram.
    bool mayDeliverCopies() const override { return true; }
    bool writePacket(QByteArray packet) override
    {
        if (onWrite)
            onWrite(packet);
        written.push_back(packet);
        writtenAt.push_back(tickCount());
        unprompted.written();
        return true;
    }
    // The next packet on its way, and whether it took longer than a packet
    // can: lost then, whatever the script says.
    std::optional<QByteArray> takeWritten(bool *tooLate)
    {
        if (written.empty())
            return std::nullopt;
        const QByteArray packet = written.front();
        *tooLate = ticksSince(writtenAt.front()) > quint32(maxTransitMs);
        written.pop_front();
        writtenAt.pop_front();
        return packet;
    }
    void deliver(const QByteArray &packet) { deliverPacket(packet); }
    void fail(const QString &message) { emit error(message); }
    void reconnect()
    {
        emit disconnected();
        emit connected();
    }
    std::deque<QByteArray> written;
    std::deque<quint32> writtenAt;
    UnpromptedWrites unprompted;
    std::function<void(const QByteArray &)> onWrite;
};

// The camera's end: answers are kept for the script as well.
class ScriptedLink : public SimLink
{
public:
    bool isStream() const override { return false; }
    bool send(const QByteArray &bytes, const SimPeer &) override
    {
        alignTimes();
        answers.push_back(bytes);
        answersAt.push_back(tickCount());
        return true;
    }
    // When each answer in `answers` was sent; those taken from the front of
    // `answers` directly take their times with them here.
    void alignTimes()
    {
        while (answersAt.size() > answers.size())
            answersAt.pop_front();
    }
    QString where() const override { return QStringLiteral("script"); }
    void deliver(const QByteArray &bytes) { emit received(bytes, SimPeer{QHostAddress::LocalHost, 52381}); }
    std::deque<QByteArray> answers;
    std::deque<quint32> answersAt;
};

// The camera's answers on their way to the controller, and a bounded few of
// those that went, for stale answers.
class AnswerRecord
{
public:
    // The next answer, to reach the controller `copies` times (0: lost);
    // none when the camera has nothing more to say.
    std::optional<QByteArray> next(ScriptedLink &link, int copies, EventTrace &trace)
    {
        if (link.answers.empty())
            return std::nullopt;
        link.alignTimes();
        const QByteArray answer = link.answers.front();
        const quint32 sentAt = link.answersAt.front();
        link.answers.pop_front();
        link.answersAt.pop_front();
        if (ticksSince(sentAt) > quint32(maxTransitMs)) {
            trace.note("lost answer (too late) " + hex(answer));
            return std::nullopt;
        }
        trace.note((copies ? "answer x" + std::to_string(copies) + " " : std::string("lost answer ")) + hex(answer));
        const Seen entry{answer, sentAt};
        if (seen.size() < 64)
            seen.push_back(entry);
        else
            seen[size_t(answer.size() + seen.size()) % seen.size()] = entry;
        return answer;
    }
    bool empty() const { return seen.empty(); }
    // An answer again, as a network may deliver a copy: no later than any
    // answer can come.
    std::optional<QByteArray> stale(uint8_t which) const
    {
        const Seen &entry = seen[which % seen.size()];
        if (ticksSince(entry.sentAt) > quint32(maxTransitMs))
            return std::nullopt;
        return entry.answer;
    }

private:
    struct Seen
    {
        QByteArray answer;
        quint32 sentAt;
    };
    std::vector<Seen> seen;
};

constexpr double velocities[] = {0, 0.1, -0.1, 0.5, -0.5, 1, -1, 0.001, -0.001, 2, -7, NAN, 0, 0, 0, 0};

// What the operator asked for last, and in what order, kept from the
// requests alone (never from the controller).
struct Requests
{
    quint64 sequence = 0;
    double pan = 0, tilt = 0, zoom = 0;
    bool unknownVelocity = false; // a NaN: no direction to hold
    quint64 panTiltStop = 0, panTiltMove = 0, panTiltDrive = 0;
    quint64 zoomStop = 0, zoomMove = 0, zoomDrive = 0;
    int cameraID = 1; // the last valid one
    // The controller keeps one preset request: a save after a recall that has
    // not gone out yet replaces it, so whether that recall ran is not known.
    quint64 recall = 0, recallMaybeReplaced = 0;

    // Follows the element's velocities through its signals, connected before
    // the controller's: a drive may go out inside the element's setter, and
    // is checked against the request it carries. Declare it before the
    // controller.
    explicit Requests(PTZCamera &camera)
    {
        const auto follow = [this, &camera](int axis) {
            return [this, &camera, axis] {
                noteVelocities(axis, camera.getPanVelocity(), camera.getTiltVelocity(), camera.getZoomVelocity());
            };
        };
        QObject::connect(&camera, &PTZCamera::panVelocityChanged, follow(0));
        QObject::connect(&camera, &PTZCamera::tiltVelocityChanged, follow(1));
        QObject::connect(&camera, &PTZCamera::zoomVelocityChanged, follow(2));
    }
    Requests(const Requests &) = delete;
    Requests &operator=(const Requests &) = delete;

    // The element is asked for `value` on `axis` (0 pan, 1 tilt, 2 zoom).
    static void askVelocity(PTZCamera &camera, int axis, double value)
    {
        if (axis == 0) camera.setPanVelocity(value);
        if (axis == 1) camera.setTiltVelocity(value);
        if (axis == 2) camera.setZoomVelocity(value);
    }

    // A velocity request on `axis` (0 pan, 1 tilt, 2 zoom), recorded from the
    // element's own view of the velocities after it (clamped, NaN refused, ...).
    void noteVelocities(int axis, double newPan, double newTilt, double newZoom)
    {
        const bool wasPanTiltStopped = pan == 0 && tilt == 0;
        const bool wasZoomStopped = zoom == 0;
        unknownVelocity = std::isnan(newPan) || std::isnan(newTilt) || std::isnan(newZoom);
        if (axis < 2 && (newPan != pan || newTilt != tilt)) {
            if (newPan == 0 && newTilt == 0) {
                if (!wasPanTiltStopped)
                    panTiltStop = ++sequence;
            } else {
                panTiltDrive = ++sequence;
            }
        }
        if (axis == 2 && newZoom != zoom) {
            if (newZoom == 0) {
                if (!wasZoomStopped)
                    zoomStop = ++sequence;
            } else {
                zoomDrive = ++sequence;
            }
        }
        pan = newPan;
        tilt = newTilt;
        zoom = newZoom;
    }
};

// Once every packet and answer has got through for long enough for any move,
// the camera holds the motion requested last: the broken rule's text, or
// nothing. `checkMoves` and `checkDrives` keep the rules that a move ends and
// a drive drives (a target may leave them off while their faults are open).
inline std::string motionHeldFault(const SimCamera &head, const Requests &req, bool checkMoves, bool checkDrives)
{
    const auto holds = [&](int axis, double requested, quint64 drive, quint64 move, quint64 stop) -> std::string {
        const double v = head.velocity(SimCamera::Axis(axis));
        const char *name = axis == 0 ? "pan" : axis == 1 ? "tilt" : "zoom";
        if (move > drive && move > stop) {
            if (move == req.recallMaybeReplaced)
                return {}; // the camera holds the recall or what came before it
            // A drive given up and owed must not go out again after a
            // newer move or recall of the same axes, and a recall dropped
            // for a newer request of some of its axes leaves the others
            // at rest.
            if (checkMoves && v != 0)
                return std::string(name) + " still moving 30 s after its move";
            return {};
        }
        if (requested == 0 && v != 0)
            return std::string(name) + " moving after the stop";
        // VISCA tilt: up is 01, pan right is 02; the sim keeps the sign of
        // the physical direction, which the test of each protocol pins.
        // A target or a recall asked for before a newer drive of the
        // same axes must not go out after the drive, nor end it when its
        // packets, given up, reach the camera late.
        if (checkDrives && requested != 0 && v == 0)
            return std::string(name) + " not driving as asked";
        return {};
    };
    std::string broken = holds(0, req.pan, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
    if (broken.empty())
        broken = holds(1, req.tilt, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
    if (broken.empty())
        broken = holds(2, req.zoom, req.zoomDrive, req.zoomMove, req.zoomStop);
    return broken;
}
