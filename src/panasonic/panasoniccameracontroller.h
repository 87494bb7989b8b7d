#pragma once

#include "camera/ptzcameracontroller.h"
#include "common/sharedtimer.h"
#include "connection/tickcounttimer.h"
#include "panasonic/panasoniccommand.h"

#include <array>

// Drives a Panasonic camera through its HTTP command interface.
//
// Velocities, auto focus and presets rewrite long-lived command objects and
// mark them pending; only the latest value of each is ever sent. Commands go
// out strictly one at a time, in the priority order pan-tilt speed, zoom
// speed, preset save, preset load, auto focus, except that a command passed
// over twice goes next, so that a joystick that keeps the pan-tilt speed
// pending cannot hold back the others: the next is sent when the previous one
// was answered (or given up). An outstanding command is given up after
// 1000 ms without a matching answer, once the transport no longer holds its
// request (the HTTP transport ends each request itself, at the latest after
// its own time-out, and a late answer still counts); the controller wakes
// itself for that.
//
// Pacing: a camera takes at most one command per 130 ms, counted where the
// requests arrive. A request arrives at the camera after it was sent (later
// still when it needed a new connection) and before its answer leaves, so the
// gap is counted from the later of the send and the end of the request (its
// answer, its failure, its time-out), with a margin for the timer: the next
// request leaves at least pacingInterval + pacingMargin ms after both.
//
// A recall that has not gone out when a newer velocity is asked for is
// dropped: sent after the drive or the stop, it would take the camera away
// from what the operator asked for last; one that went out took every axis,
// so every speed goes out again. The other way round, a speed asked
// for before a recall that goes out after it (resent when busy or lost, or
// on a new connection) is followed by the recall again.
//
// Errors: "busy" (eR2) means the camera did not execute the command, which is
// then sent again by the resend rule below, whatever the command. An
// unsupported command (eR1) is dropped: the camera lacks it, and it is sent
// again only when a new value is set; it is warned about once per command.
// Out of range (eR3) and other errors are dropped with a warning.
//
// Resend rule: a command answered "busy", and a speed command or a recall
// whose request failed or timed out (a lost stop leaves a camera moving, a
// lost recall one driving where it was), is made pending
// again with its latest value, at most three times in a row. A command that
// is still not taken then stays owed and is tried again once a second until
// the camera takes it or a newer value replaces it, so that a camera that was
// away gets its last stop when it comes back. Preset numbers outside 0 to 99
// cannot be expressed and are refused.
class PanasonicCameraController : public PTZCameraController
{
    Q_OBJECT

public:
    static constexpr int pacingInterval = 130;
    // A precise timer fires up to 2 ms late here, never early; the margin
    // keeps the gap above 130 ms at the camera whatever the clocks read.
    static constexpr int pacingMargin = 5;
    static constexpr int maxResends = 3;
    static constexpr quint32 owedRetryInterval = 1000;
    static constexpr int maxPassedOver = 2;

    explicit PanasonicCameraController(PTZCamera *camera);

    bool isBusy() const override;

public slots:
    void setConnection(PTZCameraConnection *connection) override;
    void setPanPosition(double) override {}
    void setTiltPosition(double) override {}
    void setZoomPosition(double) override {}
    void savePreset(int slot) override;
    void loadPreset(int slot) override;
    void clearPreset(int) override {}

    // Sends the first pending command if the connection is ready, the pacing
    // time is over and no command awaits its reply; false when it could not.
    bool sendNextCommand();

protected slots:
    void onPanVelocityChanged(double velocity);
    void onTiltVelocityChanged(double velocity);
    void onZoomVelocityChanged(double velocity);
    void onAutoFocusChanged(bool on);
    void applyCameraState();
    void onPacketRead(QByteArray packet);
    void onConnectionError(QString msg);
    void onAddressChanged();
    void dropCurrentCommand();

protected:
    // PTZCameraController: an idle camera is asked its power state (changes
    // nothing); the last stop is queued and this controller kept until it went.
    void askWhenIdle() override;
    bool writeLastStop() override;
    void packetReceived(const QByteArray &packet) override { onPacketRead(packet); }
    // A stop asked for before a target (which this protocol does not send)
    // may still be pending, or owed to a camera that was away: it goes out too.
    bool finishPending() override;

private:
    // "#O": the power state, answered "p1" or "p0".
    class PowerQuery final : public panasonic::Command
    {
    public:
        PowerQuery() : Command("#O", "p", "O") {}
        QByteArray &commandText() override { return text; }
    };

    void onReplyOverdue();
    // Gives up the current command after its time-out, with the resend rule.
    void expireCurrentCommand();
    panasonic::Command *takeCurrentCommand();
    // The resend rule for a command whose request was lost (any command when
    // the camera said it was busy, else speed commands only).
    void resendLost(panasonic::Command *command, bool busy = false);
    void onErrorReply(panasonic::Command *command, const QByteArray &reply);
    void warnFailed(const QByteArray &reply);
    void retryOwed();
    void settled(panasonic::Command *command);
    // The end of a request: the camera may have had it until now.
    void requestEnded();
    // Another camera may lack other commands.
    void forgetCameraModel();
    bool acceptPreset(int slot);
    // A recall not sent yet gives way to a newer drive or stop.
    void supersedeRecall();
    // After `sent` went out: a recall sent before an older speed that went
    // out again is sent once more, so that the camera ends at the preset.
    void keepRecallLast(panasonic::Command *sent);

    struct ResendState
    {
        int count = 0;
        // Given up after its resends, retried by owedRetry.
        bool owed = false;
        bool busyWarned = false;
        bool unsupportedWarned = false;
        // Its last value was refused (not busy): sent again only when asked.
        bool refused = false;
    };
    ResendState &resendState(panasonic::Command *command);
    static bool isSpeedCommand(int index) { return index <= 1; }

    panasonic::PTSpeedCommand ptSpeedCommand;
    panasonic::ZoomSpeedCommand zoomSpeedCommand;
    panasonic::PresetSaveCommand presetSaveCommand;
    panasonic::PresetLoadCommand presetLoadCommand;
    panasonic::AutoFocusCommand autoFocusCommand;
    PowerQuery powerQuery;
    static constexpr std::size_t commandCount = 6;
    const std::array<panasonic::Command *, commandCount> commands;
    // Precise, since a coarse timer may fire some milliseconds early and the
    // camera wants its 130 ms between commands; shared, since it starts for
    // every command and every answer.
    SharedTimer pacingTimer;
    TickCountTimer replyWatch;
    panasonic::Command *currentCommand = nullptr;
    // How many sends each pending command has waited through.
    std::array<int, commandCount> passedOver{};
    // One per command, in the order of `commands`.
    std::array<ResendState, commandCount> resends;
    TickCountTimer owedRetry;
    // The order of the requests, for a recall and the speeds around it:
    // when each speed (pan-tilt, zoom) and the recall were last asked for,
    // and which recall request went out last (0 once it was refused).
    quint64 requestSequence = 0;
    std::array<quint64, 2> speedAsked{};
    quint64 recallAsked = 0;
    quint64 recallSent = 0;
    // A copy of the recall went out since the last velocity request, and may
    // have run even if a later copy was refused or lost.
    bool recallMayHaveRun = false;
};
