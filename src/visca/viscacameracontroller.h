#pragma once

#include "visca/viscafamilycontroller.h"
#include "visca/viscaqueries.h"

// The command and inquiry objects of a VISCA controller. A base of the
// controller, so that they exist before the send discipline is built on them.
struct ViscaCommandSet
{
    visca::CommandPTVelocity ptVelocity;
    visca::CommandPTPosition ptPosition;
    visca::CommandZoomVelocity zoomVelocity;
    visca::CommandZoomPosition zoomPosition;
    visca::CommandPreset preset;
    visca::CommandAutoFocus autoFocus;
    visca::CommandTally tally;
    visca::CommandTallyLevel tallyLevel;
    visca::CommandCancelCommand cancel;
    visca::QueryPTPosition ptPositionQuery;
    visca::QueryZoomPosition zoomPositionQuery;
    visca::QueryTally tallyQuery;
    visca::QueryTallyLevel tallyLevelQuery;
    visca::QueryCamVersion versionQuery;
};

// Drives a VISCA camera: velocities, absolute pan/tilt and zoom, presets,
// focus mode and tally, with the send discipline of ViscaFamilyController.
//
// Positions are polled with the inquiries and reported through the camera's
// state and change signals in raw VISCA units (sign-extended from 16 bits when
// the limits' raw minimum of that axis is negative): once after each connect,
// every 200 ms while the camera is asked to move or a long command is under
// way, and once more when the motion ends. An inquiry goes out only while no
// command is dirty and nothing awaits its first answer, and it awaits its own
// answer like any packet, so its answer is never taken for a command's and a
// command's error never for its answer. A camera that does not know an
// inquiry refuses it (an error for socket 0); it is not polled again until
// the next connect. While commands follow each other (a joystick writes a
// velocity every few tens of milliseconds) a poll that falls due waits for
// the next command, PollHoldMs at most, and goes out behind it: sent just
// before a command, an inquiry would hold that command back for a round trip
// (nothing else goes out while it awaits its answer), and a 200 ms poll falls
// due in step with a 25 Hz stream of velocities. Answers with data that no
// inquiry in flight asked for are told apart by their length (7 bytes: the
// version answer to the transport's greeting, which reaches onCamVersion).
class ViscaCameraController : protected ViscaCommandSet, public ViscaFamilyController
{
public:
    static constexpr int pollInterval = 200;
    // A poll that falls due within this long of a command's write waits for
    // the next command that long at most.
    static constexpr int PollHoldMs = 50;

    explicit ViscaCameraController(PTZCamera *camera);
    ~ViscaCameraController() override;

    void onTallyLevelChanged(int level);
    void onCamVersion(int venderID, int modelID, int romRevision, int maxSocket);

    bool isModelMatched() const { return modelMatched; }
    bool isPolling() const { return pollTimer.isActive(); }

protected:
    void onConnected() override;
    void takeUnsolicitedData(const visca::Reply &reply) override;
    void inquiryAnswered(visca::Query *query) override;
    void inquiryRefused(visca::Query *query) override;
    void inquiryUnanswered(visca::Query *query) override;
    void reportIgnoredReply(const visca::Reply &reply, const QByteArray &packet,
                            const visca::Command *lastOffered) override;
    bool sendWhenIdle() override;
    void commandWritten(visca::Command *cmd) override;
    // An idle camera is asked for its positions, which keeps them current.
    void askWhenIdle() override;

private:
    // The tally lamp and level, without the rest of a request.
    void writeTally(int level);
    void requestPositionPoll();
    void onPollTick();
    bool isMoving() const;
    void reportPanTilt(double pan, double tilt);
    void reportZoom(double zoom);

    bool modelMatched = false;
    // Inquiries the camera refused since the connect; they are not polled again.
    bool panTiltRefused = false;
    bool zoomRefused = false;
    bool panTiltPollWanted = false;
    bool zoomPollWanted = false;
    bool pollHeld = false; // a due poll waits for the next command (PollHoldMs)
    bool commandWrittenOnce = false;
    quint32 lastCommandWrite = 0; // tick count
    SharedTimer pollTimer;
    SharedTimer pollHoldTimer;
};
