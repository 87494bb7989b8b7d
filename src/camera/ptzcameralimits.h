#pragma once

#include <QMetaType>
#include <QObject>

// Mechanical range of one camera model and the raw ranges its protocol uses.
// Converts user units (degrees, zoom ratio, velocity -1..1) to raw 16-bit
// positions and 8-bit speeds. Angles map piecewise linearly through zero:
// positive angles scale against the maximum, negative ones against the minimum.
// Results are delivered modulo 2^16 (positions) or 2^8 (speeds), so negative raw
// values arrive in two's complement.
class PTZCameraLimits
{
    Q_GADGET
    Q_PROPERTY(double minPanAngle MEMBER minPanAngle)
    Q_PROPERTY(double maxPanAngle MEMBER maxPanAngle)
    Q_PROPERTY(int minPanValue MEMBER minPanValue)
    Q_PROPERTY(int maxPanValue MEMBER maxPanValue)
    Q_PROPERTY(int maxPanSpeed MEMBER maxPanSpeed)
    Q_PROPERTY(double minTiltAngle MEMBER minTiltAngle)
    Q_PROPERTY(double maxTiltAngle MEMBER maxTiltAngle)
    Q_PROPERTY(int minTiltValue MEMBER minTiltValue)
    Q_PROPERTY(int maxTiltValue MEMBER maxTiltValue)
    Q_PROPERTY(int maxTiltSpeed MEMBER maxTiltSpeed)
    Q_PROPERTY(double maxZoomRatio MEMBER maxZoomRatio)
    Q_PROPERTY(int minZoomValue MEMBER minZoomValue)
    Q_PROPERTY(int maxZoomValue MEMBER maxZoomValue)

public:
    double minPanAngle = 0;
    double maxPanAngle = 360;
    int minPanValue = 0;
    int maxPanValue = 35999;
    int maxPanSpeed = 63;
    double minTiltAngle = 0;
    double maxTiltAngle = 360;
    int minTiltValue = 0;
    int maxTiltValue = 35999;
    int maxTiltSpeed = 63;
    double maxZoomRatio = 12;
    int minZoomValue = 0; // raw zoom at ratio 1; no conversion reads it
    int maxZoomValue = 65535;

    // A NaN angle or ratio gives 0; infinities clamp like any other value.
    quint16 panValue(double angle) const;
    quint16 tiltValue(double angle) const;
    quint16 zoomValue(double ratio) const;

    // |velocity| scaled to the maximum speed; the sign is the caller's. NaN gives 0.
    quint8 panSpeed(double velocity) const;
    quint8 tiltSpeed(double velocity) const;

    // 0 inside the dead band of the double epsilon, otherwise the sign (+1/-1).
    static int direction(double velocity);
};

// A 16-bit value as four bytes of one nibble each, most significant first
// (0x1234 -> 01 02 03 04), the position field form of VISCA and FreeD.
void writeNibbles(quint16 value, char *bytes);

Q_DECLARE_METATYPE(PTZCameraLimits)
