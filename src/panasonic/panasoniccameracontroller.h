#pragma once

#include "camera/ptzcameracontroller.h"
#include "connection/tickcounttimer.h"
#include "panasonic/panasoniccommand.h"

#include <QTimer>

#include <array>

// Drives a Panasonic camera through its HTTP command interface.
//
// Velocities, auto focus and presets rewrite long-lived command objects and
// mark them pending; only the latest value of each is ever sent. Commands go
// out strictly one at a time, in the priority order pan-tilt speed, zoom speed,
// preset save, preset load, auto focus: the next is sent when the previous one
// was answered (or given up) and at least 130 ms after the previous send. An
// outstanding command is given up after 1000 ms without a matching answer; the
// controller wakes itself for that.
//
// Speed commands carry motion, and a lost stop leaves a camera moving: when
// the request of a pan-tilt or zoom speed command fails, times out or is
// answered "busy" (ER2), the command is made pending again with its latest
// value, at most three times in a row. A speed command that is still not
// taken then stays owed and is tried again once a second until the camera
// takes it or a newer value replaces it, so that a camera that was away gets
// its last stop when it comes back. Preset numbers outside 0 to 99 cannot be
// expressed and are refused.
class PanasonicCameraController : public PTZCameraController
{
    Q_OBJECT

public:
    static constexpr int pacingInterval = 130;
    static constexpr int maxResends = 3;
    static constexpr quint32 owedRetryInterval = 1000;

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

private:
    // "#O": the power state, answered "p1" or "p0".
    class PowerQuery final : public panasonic::Command
    {
    public:
        PowerQuery() : Command("#O", "p") {}
        QByteArray &commandText() override { return text; }
    };

    void onReplyOverdue();
    // Gives up the current command after its time-out, with the resend rule.
    void expireCurrentCommand();
    panasonic::Command *takeCurrentCommand();
    // The resend rule for a command whose request was lost.
    void resendLost(panasonic::Command *command);
    void retryOwed();
    void settled(panasonic::Command *command);
    int *resendCount(panasonic::Command *command);
    bool *owedFlag(panasonic::Command *command);
    bool acceptPreset(int slot);

    panasonic::PTSpeedCommand ptSpeedCommand;
    panasonic::ZoomSpeedCommand zoomSpeedCommand;
    panasonic::PresetSaveCommand presetSaveCommand;
    panasonic::PresetLoadCommand presetLoadCommand;
    panasonic::AutoFocusCommand autoFocusCommand;
    PowerQuery powerQuery;
    const std::array<panasonic::Command *, 6> commands;
    QTimer pacingTimer;
    TickCountTimer replyWatch;
    panasonic::Command *currentCommand = nullptr;
    int ptSpeedResends = 0;
    int zoomSpeedResends = 0;
    // Speed commands given up after their resends, retried by owedRetry.
    bool ptSpeedOwed = false;
    bool zoomSpeedOwed = false;
    TickCountTimer owedRetry;
};
