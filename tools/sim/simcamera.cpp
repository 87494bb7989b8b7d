/*
 * Moves the pan, tilt and zoom axes of a virtual camera over time. Motion commands first release
 * the axes they need, then set a mode and a rate; advance() turns these into new positions, called
 * by a timer while something moves or by the caller in manual time. Axes of one move share a job
 * id. The job finishes when its last axis arrives, and is aborted when another command takes one
 * of its axes.
 */
#include "simcamera.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace {
constexpr int TickMs = 10;
}

SimCamera::SimCamera(const SimCameraConfig &config, QObject *parent)
    : QObject(parent), m_config(config)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, &SimCamera::onTick);
    // Zero may lie outside the configured limits, so each axis starts at the allowed position
    // nearest to it.
    for (int a = 0; a < AxisCount; ++a)
        m_axes[a].position = clampTo(Axis(a), 0);
}

void SimCamera::setConfig(const SimCameraConfig &config)
{
    m_config = config;
    for (int a = 0; a < AxisCount; ++a)
        m_axes[a].position = clampTo(Axis(a), m_axes[a].position);
}

double SimCamera::panTiltRate(int speed) const
{
    // At least 1, so that the division below is defined. With the defaults, speed 21 of 63 gives
    // 1/3 * 100 * 100, about 3333 units per second.
    const int maxSpeed = std::max(1, m_config.maxSpeed);
    const double fraction = std::min(1.0, std::abs(speed) / double(maxSpeed));
    return fraction * m_config.maxDegreesPerSecond * m_config.unitsPerDegree;
}

double SimCamera::zoomRate(double fraction) const
{
    // With the defaults a fraction of 1 gives 65535 / 3 = 21845 units per second.
    const double range = m_config.zoomMax - m_config.zoomMin;
    const double seconds = m_config.zoomFullRangeSeconds > 0 ? m_config.zoomFullRangeSeconds : 1;
    return std::min(1.0, std::abs(fraction)) * range / seconds;
}

double SimCamera::minOf(Axis axis) const
{
    switch (axis) {
    case Pan: return m_config.panMin;
    case Tilt: return m_config.tiltMin;
    case Zoom: return m_config.zoomMin;
    }
    return 0;
}

double SimCamera::maxOf(Axis axis) const
{
    switch (axis) {
    case Pan: return m_config.panMax;
    case Tilt: return m_config.tiltMax;
    case Zoom: return m_config.zoomMax;
    }
    return 0;
}

double SimCamera::clampTo(Axis axis, double value) const
{
    if (std::isnan(value))
        return minOf(axis);
    // std::clamp needs a lower bound no greater than the upper one; a range configured the wrong
    // way round shrinks to its minimum.
    return std::clamp(value, minOf(axis), std::max(minOf(axis), maxOf(axis)));
}

bool SimCamera::jobHasAxes(int id) const
{
    for (const AxisState &axis : m_axes) {
        // An axis that has arrived is Idle but still carries the id, so the mode has to be checked
        // too.
        if (axis.mode == Mode::Target && axis.job == id)
            return true;
    }
    return false;
}

void SimCamera::abortJob(int id)
{
    // The id leaves the list and the axes go idle before the signal, so a slot already sees the
    // job as ended.
    if (!m_runningJobs.removeOne(id))
        return;
    for (AxisState &axis : m_axes) {
        if (axis.job == id) {
            axis.mode = Mode::Idle;
            axis.job = 0;
            axis.rate = 0;
        }
    }
    emit jobAborted(id);
}

void SimCamera::takeOver(Axis axis)
{
    // An axis that arrived before its partner still has the job id, so taking it over also stops
    // the partner.
    const int job = m_axes[axis].job;
    if (job != 0)
        abortJob(job);
    // Needed for an axis under a plain velocity drive, which has no job for abortJob() to clear.
    m_axes[axis].job = 0;
    m_axes[axis].mode = Mode::Idle;
    m_axes[axis].rate = 0;
}

void SimCamera::drive(Axis axis, double unitsPerSecond)
{
    takeOver(axis);
    // A rate of zero or NaN leaves the axis idle after the takeover, so stopping an axis also
    // aborts its job.
    if (unitsPerSecond != 0 && !std::isnan(unitsPerSecond)) {
        m_axes[axis].mode = Mode::Velocity;
        m_axes[axis].rate = unitsPerSecond;
        ensureTicking();
    }
}

void SimCamera::stopAll()
{
    for (int a = 0; a < AxisCount; ++a)
        drive(Axis(a), 0);
}

void SimCamera::startTarget(Axis axis, double target, double rate, int job)
{
    // Overwrites the axis without telling an earlier job, so callers must run takeOver() first.
    AxisState &state = m_axes[axis];
    state.mode = Mode::Target;
    state.target = clampTo(axis, target);
    state.rate = std::abs(rate);
    state.job = job;
}

int SimCamera::movePanTilt(double pan, double tilt, double panRate, double tiltRate)
{
    // If both axes belong to the same old job, the first call aborts it and clears both, so
    // jobAborted is emitted once.
    takeOver(Pan);
    takeOver(Tilt);
    const int job = m_nextJob++;
    m_runningJobs.append(job);
    startTarget(Pan, pan, panRate > 0 ? panRate : panTiltRate(m_config.maxSpeed), job);
    startTarget(Tilt, tilt, tiltRate > 0 ? tiltRate : panTiltRate(m_config.maxSpeed), job);
    // Even a move to the current position ends only in advance(), so the caller has the id before
    // jobFinished comes.
    ensureTicking();
    return job;
}

int SimCamera::moveZoom(double zoom, double rate)
{
    takeOver(Zoom);
    const int job = m_nextJob++;
    m_runningJobs.append(job);
    startTarget(Zoom, zoom, rate > 0 ? rate : zoomRate(1), job);
    ensureTicking();
    return job;
}

int SimCamera::recallPreset(int slot)
{
    for (int a = 0; a < AxisCount; ++a)
        takeOver(Axis(a));
    const int job = m_nextJob++;
    m_runningJobs.append(job);
    // An empty slot recalls nothing: the job ends at the next tick where it is.
    const Preset target = m_presets.value(slot, Preset{position(Pan), position(Tilt), position(Zoom)});
    // Each axis runs at its own full speed, so they may arrive at different times; the slowest
    // decides when the job ends.
    const double rate = panTiltRate(m_config.maxSpeed);
    startTarget(Pan, target.pan, rate, job);
    startTarget(Tilt, target.tilt, rate, job);
    startTarget(Zoom, target.zoom, zoomRate(1), job);
    ensureTicking();
    return job;
}

void SimCamera::savePreset(int slot)
{
    m_presets.insert(slot, Preset{position(Pan), position(Tilt), position(Zoom)});
}

void SimCamera::clearPreset(int slot)
{
    m_presets.remove(slot);
}

bool SimCamera::cancelJob(int id)
{
    // Unlike abortJob(), this emits no signal; the caller learns the outcome from the return
    // value.
    if (!m_runningJobs.removeOne(id))
        return false;
    for (AxisState &axis : m_axes) {
        if (axis.job == id) {
            axis.mode = Mode::Idle;
            axis.job = 0;
            axis.rate = 0;
        }
    }
    return true;
}

bool SimCamera::isJobRunning(int id) const
{
    return m_runningJobs.contains(id);
}

double SimCamera::velocity(Axis axis) const
{
    const AxisState &state = m_axes[axis];
    switch (state.mode) {
    case Mode::Idle: return 0;
    case Mode::Velocity: return state.rate;
    // The rate of a target move has no sign, so the direction comes from the side on which the
    // target lies.
    case Mode::Target: return state.target >= state.position ? state.rate : -state.rate;
    }
    return 0;
}

void SimCamera::setPosition(Axis axis, double value)
{
    // The mode and target stay as they are: an axis under way carries on from the new position.
    m_axes[axis].position = clampTo(axis, value);
    emit moved();
}

bool SimCamera::isMoving() const
{
    for (const AxisState &axis : m_axes) {
        // An axis driven against its limit still counts as moving, which keeps the timer running.
        if (axis.mode != Mode::Idle)
            return true;
    }
    return !m_runningJobs.isEmpty();
}

void SimCamera::advance(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    bool changed = false;
    for (int a = 0; a < AxisCount; ++a) {
        AxisState &state = m_axes[a];
        const double before = state.position;
        if (state.mode == Mode::Velocity) {
            // At a limit the head stays there while the drive goes on, as a
            // real head does against its end stop.
            state.position = clampTo(Axis(a), state.position + state.rate * seconds);
        } else if (state.mode == Mode::Target) {
            const double step = state.rate * seconds;
            const double distance = state.target - state.position;
            // Landing exactly on the target avoids overshoot. At 10000 units per second and 10 ms
            // the step is 100, so a distance of 250 is covered as 100, 100 and then the last 50.
            if (std::abs(distance) <= step) {
                state.position = state.target;
                state.mode = Mode::Idle;
                state.rate = 0;
                // the job id stays on the axis until the job is settled below
            } else {
                state.position += distance > 0 ? step : -step;
            }
        }
        changed = changed || state.position != before;
    }

    // Collected first, because removing ids while looping over m_runningJobs would disturb the
    // loop.
    QList<int> finished;
    for (int job : qAsConst(m_runningJobs)) {
        if (!jobHasAxes(job))
            finished.append(job);
    }
    // Clears every finished job before any signal goes out, so a slot that starts a new move does
    // not abort a job that has just arrived.
    for (int job : qAsConst(finished)) {
        m_runningJobs.removeOne(job);
        for (AxisState &axis : m_axes) {
            if (axis.job == job)
                axis.job = 0;
        }
    }
    if (changed)
        emit moved();
    for (int job : qAsConst(finished))
        emit jobFinished(job);
    // Checked after the signals, since a slot may have started the next move.
    if (!isMoving())
        m_timer.stop();
}

void SimCamera::setManualTime(bool manual)
{
    m_manualTime = manual;
    if (manual)
        m_timer.stop();
    else
        ensureTicking();
}

void SimCamera::ensureTicking()
{
    // A running clock must not be restarted here, or the time since the last tick would be lost.
    if (m_manualTime || m_timer.isActive() || !isMoving())
        return;
    m_clock.start();
    m_timer.start();
}

void SimCamera::onTick()
{
    // Uses the time really elapsed, not the nominal interval, so a late tick moves the axes
    // correspondingly further.
    const qint64 elapsedNs = m_clock.nsecsElapsed();
    m_clock.start();
    advance(elapsedNs / 1e9);
}
