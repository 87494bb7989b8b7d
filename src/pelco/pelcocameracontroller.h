#pragma once

#include "camera/ptzcameracontroller.h"
#include "pelco/pelcocommands.h"

#include <QTimer>

#include <array>
#include <memory>
#include <vector>

// Drives a Pelco-D camera over a serial line or UDP with velocity commands:
// the camera's pan, tilt and zoom velocities, its ID and auto focus become
// Pelco-D frames, preset requests become extended commands. Absolute
// positioning does not exist in Pelco-D and is ignored.
//
// Every pending frame is written in one pass whenever the connection is ready
// to write; a request that arrives while it is not (a serial port still
// writing) waits and goes out with the next readyToWrite(). Motion coalesces
// (only the latest motion frame matters), preset requests do not: each save,
// recall and clear waits in order and goes out once, so that a save asked for
// between a clear and a recall is not lost. At most maxWaitingPresets wait.
// A velocity asked for while a recall still waits supersedes the recall,
// which is dropped: sent after the motion frame, it would override it.
//
// Pelco-D addresses are 0 to 255 and preset numbers 0 to 255 here: a camera
// ID or a preset outside is refused with one warning (frames keep their last
// valid address, 1 until one is set) rather than cut to 8 or 16 bits, which
// would reach another camera or another preset.
//
// Handbrake: once all motion has ended, the stop frame is repeated 11 times,
// 100 ms apart, so that a camera that missed a frame does not keep moving. A
// new velocity interrupts it, and so does a preset recall, which the stop
// frames would abort. If an open transport refuses the last stop frame, it is
// retried every 100 ms until it is taken.
//
// A newly adopted connection, and one that opens or changes its address later,
// gets the camera's current state.
//
// Position feedback: the pan, tilt and zoom position queries are written on
// every new connection and when the handbrake has finished, each at
// most once a second; the answers are reported as raw 16-bit values in the
// camera's panPosition, tiltPosition and zoomRatio.
class PelcoCameraController : public PTZCameraController
{
    Q_OBJECT

public:
    explicit PelcoCameraController(PTZCamera *camera);
    ~PelcoCameraController() override;

    void setConnection(PTZCameraConnection *connection) override;
    void setPanPosition(double value) override;
    void setTiltPosition(double value) override;
    void setZoomPosition(double value) override;
    void savePreset(int slot) override;
    void loadPreset(int slot) override;
    void clearPreset(int slot) override;

    static constexpr int HandbrakeIntervalMs = 100;
    // Stop frames written after motion ends.
    static constexpr int HandbrakeStopFrames = 11;
    static constexpr quint32 QueryIntervalMs = 1000;
    static constexpr int maxWaitingPresets = 16;
    // Auto iris data: 01 automatic, 02 manual.
    static constexpr quint16 AutoIrisOn = 1;

protected:
    // PTZCameraController: the stop frame goes out when the controller goes.
    bool writeLastStop() override;
    void packetReceived(const QByteArray &packet) override { onPacketRead(packet); }

private:
    struct PositionQuery
    {
        std::unique_ptr<pelco::CommandQuery> command;
        quint32 lastSent = 0;
        bool sentBefore = false;
    };

    // The camera's state and the position queries for a new connection.
    void adoptState();
    void onCameraIDChanged(int id);
    // Set the axis in the motion frame without writing it.
    void applyPan(double velocity);
    void applyTilt(double velocity);
    void applyZoom(double velocity);
    void onPanVelocityChanged(double velocity);
    void onTiltVelocityChanged(double velocity);
    void onZoomVelocityChanged(double velocity);
    void onAutoFocusChanged(bool on);
    void onPacketRead(const QByteArray &packet);
    void onHandbrakeTimeout();

    bool sendPendingCommands();
    // Writes the waiting preset requests in order; false when one is refused.
    bool sendWaitingPresets();
    void sendPendingQueries();
    void requestPositions();
    void requestPreset(int code, int slot);
    // A velocity asked for after a recall supersedes it.
    void dropWaitingRecalls();
    void armHandbrake();
    void finishHandbrake();
    bool isMotionRequested() const;
    void stopCameraLeftBehind();
    // Lets go of the current connection before `next` is adopted.
    void releaseConnection(PTZCameraConnection *next);

    pelco::CommandPTZ motion;
    pelco::CommandExtended preset;
    pelco::CommandExtended autoFocus;
    pelco::CommandExtended autoIris;
    pelco::CommandStop stop;
    // The order in which pending frames are written.
    std::array<pelco::Command *, 5> commands;

    struct PresetRequest
    {
        int code;
        quint16 slot;
    };
    // Preset requests not yet written, oldest first; `preset` is pending while
    // any wait and builds each frame in turn.
    std::vector<PresetRequest> waitingPresets;

    std::array<PositionQuery, 3> queries;
    // Writes queries held back by their once-a-second limit. The timers are
    // children, named, so that tests can see whether they run.
    QTimer queryTimer;

    QTimer handbrakeTimer;
    bool handbrakeArmed = false;
    int handbrakeTicks = 0;
    bool handbrakeRetryLogged = false;
};
