#pragma once

#include "simfrontend.h"

#include <QList>
#include <QTimer>

// A FreeD tracking source: sends the camera's position as D1 messages, 50 a
// second by default, to every peer that has sent a datagram to its link (the
// controller's greeting) and to the fixed targets it is given. The VISCA
// commands of FreeD mode are answered by a ViscaSim on the same link.
class FreeDSim : public SimFrontEnd
{
    Q_OBJECT

public:
    explicit FreeDSim(SimCamera *camera, QObject *parent = nullptr);

    // The link the messages leave from (also the one whose senders are learnt).
    void setSourceLink(SimLink *link);
    void addTarget(const SimPeer &target);
    const QList<SimPeer> &targets() const { return m_targets; }

    void setCameraId(int id) { m_cameraId = id & 0xFF; }
    void setRate(int hz);
    void start();
    void stop();
    int sentCount() const { return m_sent; }
    // Every n-th message goes out corrupted: its pan field altered after the
    // checksum was computed, as a bit error on the way would (0: never).
    void setCorruptEvery(int n) { m_corruptEvery = n; }

    // The message for the camera's current position.
    QByteArray currentMessage() const;

protected:
    void handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from) override;

private:
    void sendPosition();

    SimLink *m_link = nullptr;
    QList<SimPeer> m_targets;
    QTimer m_timer;
    int m_cameraId = 1;
    int m_sent = 0;
    int m_corruptEvery = 0;
};

// A FreeD D1 message: 0xD1, camera ID, pan, tilt, roll (degrees × 32768),
// X, Y, height (1/64 mm), all signed, zoom, focus (raw encoder values,
// unsigned: 0 to 16777215), two spare bytes, every field 24-bit big-endian,
// then the checksum 0x40 minus the sum of the 28 bytes before it, modulo 256. Angles are wrapped into -180 to 180 degrees.
QByteArray freedSimD1(int cameraId, double panDegrees, double tiltDegrees, int zoom, int focus);
