#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

// Mechanical ranges and speeds of the virtual head. Pan and tilt are in raw
// units (hundredths of a degree by default, the plugin's default limits), zoom
// in raw lens units (0 wide to 65535 tele).
struct SimCameraConfig
{
    double panMin = 0;
    double panMax = 35999;
    double tiltMin = 0;
    double tiltMax = 35999;
    double zoomMin = 0;
    double zoomMax = 65535;
    double unitsPerDegree = 100;
    // Protocol speed value that means full speed (VISCA and Pelco-D speed bytes).
    int maxSpeed = 63;
    // Pan and tilt rate at full speed, degrees per second.
    double maxDegreesPerSecond = 100;
    // Time from wide to tele at full zoom speed, seconds.
    double zoomFullRangeSeconds = 3;
};

// The motion model shared by every protocol front end: positions follow
// velocities, absolute moves and preset recalls run at a rate and end when
// every axis of the move has arrived. Every position stays within the limits.
//
// A move is a job with an id; starting any other motion on one of its axes
// aborts the whole job (jobAborted), arriving ends it (jobFinished). The front
// ends turn these into the protocol's completions and errors.
class SimCamera : public QObject
{
    Q_OBJECT

public:
    enum Axis { Pan = 0, Tilt = 1, Zoom = 2 };
    static constexpr int AxisCount = 3;

    struct Preset
    {
        double pan = 0;
        double tilt = 0;
        double zoom = 0;
    };

    explicit SimCamera(const SimCameraConfig &config = SimCameraConfig(), QObject *parent = nullptr);

    const SimCameraConfig &config() const { return m_config; }
    void setConfig(const SimCameraConfig &config);

    // Rate in raw units per second for a protocol speed value, sign dropped;
    // values above maxSpeed count as full speed.
    double panTiltRate(int speed) const;
    // Rate in raw zoom units per second for a fraction of full zoom speed.
    double zoomRate(double fraction) const;

    // Drives an axis at a signed rate (raw units per second); 0 stops it.
    void drive(Axis axis, double unitsPerSecond);
    void stopAll();

    // Absolute moves; targets are clamped to the limits, rates are raw units
    // per second (0 means full speed). Each returns the id of the new job.
    int movePanTilt(double pan, double tilt, double panRate, double tiltRate);
    int moveZoom(double zoom, double rate);
    int recallPreset(int slot);

    void savePreset(int slot);
    void clearPreset(int slot);
    bool hasPreset(int slot) const { return m_presets.contains(slot); }
    Preset preset(int slot) const { return m_presets.value(slot); }

    // Stops the axes of a running job where they are; false if it is not running.
    bool cancelJob(int id);
    bool isJobRunning(int id) const;

    double position(Axis axis) const { return m_axes[axis].position; }
    double velocity(Axis axis) const;
    void setPosition(Axis axis, double value);
    bool isMoving() const;

    double panDegrees() const { return m_axes[Pan].position / m_config.unitsPerDegree; }
    double tiltDegrees() const { return m_axes[Tilt].position / m_config.unitsPerDegree; }

    // Settings the protocols switch and inquire.
    bool autoFocus = true;
    double focus = 1000;
    int tallyLevel = 0;
    bool power = true;

    // Advances the model by `seconds`; the internal timer calls it while
    // anything moves. Public so that tests can drive the model step by step.
    void advance(double seconds);
    // Stops the internal timer; the model then moves only through advance().
    void setManualTime(bool manual);

signals:
    void jobFinished(int id);
    void jobAborted(int id);
    void moved();

private:
    enum class Mode { Idle, Velocity, Target };
    struct AxisState
    {
        double position = 0;
        Mode mode = Mode::Idle;
        double rate = 0;   // signed for Velocity, magnitude for Target
        double target = 0;
        int job = 0;
    };

    double minOf(Axis axis) const;
    double maxOf(Axis axis) const;
    double clampTo(Axis axis, double value) const;
    // Releases the axis from its job; the job is aborted when it had one.
    void takeOver(Axis axis);
    void abortJob(int id);
    void startTarget(Axis axis, double target, double rate, int job);
    bool jobHasAxes(int id) const;
    void ensureTicking();
    void onTick();

    SimCameraConfig m_config;
    AxisState m_axes[AxisCount];
    QHash<int, Preset> m_presets;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_manualTime = false;
    QList<int> m_runningJobs;
    int m_nextJob = 1;
};
