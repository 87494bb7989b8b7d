#pragma once

#include "simfrontend.h"

#include <QHash>

// The camera side of Pelco-D: 7-byte frames FF, address, command 1,
// command 2, data 1, data 2, checksum (sum of bytes 1 to 5 modulo 256), on a
// serial line or one or more frames per UDP datagram. Frames with a wrong
// checksum or for another address are ignored, as a receiver on a shared
// RS-485 bus does. Motion and preset commands are not answered; the position
// queries 0x51, 0x53 and 0x55 are answered with 0x59, 0x5B and 0x5D carrying
// the position as 16 bits (hundredths of a degree, raw zoom).
//
// Data outside the ranges of the Pelco-D command list is refused (ignored, and
// counted): pan speed 00-3F or FF (turbo), tilt speed 00-3F, preset numbers
// 00-FF (data 1 zero), auto focus 00-02 and auto iris 01 (auto) or 02 (manual).
class PelcoSim : public SimFrontEnd
{
    Q_OBJECT

public:
    explicit PelcoSim(SimCamera *camera, QObject *parent = nullptr);

    void setAddress(int address) { m_address = address & 0xFF; }
    int address() const { return m_address; }

    bool autoIris() const { return m_autoIris; }
    // Well-framed frames for this camera refused for their data, and the last one.
    int refusedFrames() const { return m_refused; }
    QByteArray lastRefused() const { return m_lastRefused; }

protected:
    void handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from) override;
    void resetState() override { m_streams.clear(); }

private:
    void handleFrame(const QByteArray &frame, SimLink *link, const SimPeer &from);
    bool isValidData(quint8 command1, quint8 command2, quint8 data1, quint8 data2) const;
    void handleMotion(quint8 command1, quint8 command2, quint8 panSpeed, quint8 tiltSpeed);
    void handleExtended(int code, int data, SimLink *link, const SimPeer &from);
    void sendResponse(int code, int value, SimLink *link, const SimPeer &from);

    int m_address = 1;
    double m_zoomFraction = 0.5;
    bool m_autoIris = true;
    int m_refused = 0;
    QByteArray m_lastRefused;
    QHash<SimLink *, QByteArray> m_streams;
};

quint8 pelcoSimChecksum(const char *frame);

// Pelco-D framing as a receiver does it: a frame starts at FF and is taken
// when its checksum holds; otherwise the scan moves on by one byte. Consumes
// what it framed or skipped and keeps at most the start of one frame.
QByteArrayList pelcoSimFrame(QByteArray &buffer);
