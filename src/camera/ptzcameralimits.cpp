/*
 * Turns angles, zoom ratios and velocities into raw protocol integers: scaled as doubles, cut to
 * 32 bits by truncateToInt32(), then narrowed to the field width. Angles and ratios are clamped to
 * the camera's limits before scaling, while velocities are scaled as given.
 */
#include "camera/ptzcameralimits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Truncation toward zero into 32 bits without the undefined behaviour of
// converting a NaN or out-of-range double: NaN gives 0, the rest saturates.
qint32 truncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    // Both 32-bit limits are exactly representable as doubles, so these comparisons are exact.
    constexpr double lowest = std::numeric_limits<qint32>::min();
    constexpr double highest = std::numeric_limits<qint32>::max();
    if (value <= lowest)
        return std::numeric_limits<qint32>::min();
    if (value >= highest)
        return std::numeric_limits<qint32>::max();
    return static_cast<qint32>(value);
}

quint16 angleValue(double angle, double minAngle, double maxAngle, int minValue, int maxValue)
{
    if (std::isnan(angle))
        return 0;
    const double a = std::max(std::min(angle, maxAngle), minAngle);
    double raw = 0;
    // A side whose limit is 0 gives 0 instead of dividing by it. With the default 360 degrees and
    // 35999, 90 degrees gives 8999.75, sent as 8999. With a minimum of -175 degrees and -17500,
    // -87.5 gives -8750, sent as 56786.
    if (a > 0)
        raw = maxAngle == 0 ? 0 : maxValue * (a / maxAngle);
    else
        raw = minAngle == 0 ? 0 : minValue * (a / minAngle);
    return static_cast<quint16>(truncateToInt32(raw));
}

quint8 speedValue(double velocity, int maxSpeed)
{
    // At a maximum of 63, velocities 0.5 and -0.5 both give 31.
    return static_cast<quint8>(truncateToInt32(std::fabs(velocity) * maxSpeed));
}

} // namespace

quint16 PTZCameraLimits::panValue(double angle) const
{
    return angleValue(angle, minPanAngle, maxPanAngle, minPanValue, maxPanValue);
}

quint16 PTZCameraLimits::tiltValue(double angle) const
{
    return angleValue(angle, minTiltAngle, maxTiltAngle, minTiltValue, maxTiltValue);
}

quint16 PTZCameraLimits::zoomValue(double ratio) const
{
    // Written as a negation so that a NaN maximum is caught too; past this point the divisor below
    // is positive.
    if (!(maxZoomRatio > 1) || std::isnan(ratio))
        return 0;
    const double r = std::max(std::min(ratio, maxZoomRatio), 1.0);
    // With the default maximum ratio of 12, ratio 6.5 is halfway: 5.5 / 11 * 65535 gives 32767.
    return static_cast<quint16>(truncateToInt32((r - 1) / (maxZoomRatio - 1) * maxZoomValue));
}

quint8 PTZCameraLimits::panSpeed(double velocity) const
{
    return speedValue(velocity, maxPanSpeed);
}

quint8 PTZCameraLimits::tiltSpeed(double velocity) const
{
    return speedValue(velocity, maxTiltSpeed);
}

int PTZCameraLimits::direction(double velocity)
{
    // NaN needs its own test: it fails both comparisons and would come out as -1.
    if (std::isnan(velocity) || std::fabs(velocity) <= std::numeric_limits<double>::epsilon())
        return 0;
    return velocity > 0 ? 1 : -1;
}

void writeNibbles(quint16 value, char *bytes)
{
    // The caller provides room for four bytes; no terminator is written.
    bytes[0] = static_cast<char>((value >> 12) & 0x0F);
    bytes[1] = static_cast<char>((value >> 8) & 0x0F);
    bytes[2] = static_cast<char>((value >> 4) & 0x0F);
    bytes[3] = static_cast<char>(value & 0x0F);
}
