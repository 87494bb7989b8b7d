#pragma once

#include "connection/ptzcameraconnection.h"

#include <cstdlib>

// A transport for fuzz targets: always open and ready, takes every packet and
// aborts on one whose size the protocol never writes (VISCA form by default).
class SinkConnection : public PTZCameraConnection
{
public:
    explicit SinkConnection(int minPacketSize = 3, int maxPacketSize = 16)
        : minPacketSize(minPacketSize), maxPacketSize(maxPacketSize) {}

    bool isOpen() override { return true; }
    bool open() override { return false; }
    bool close() override { return false; }
    bool isReadyToWrite() override { return true; }
    bool writePacket(QByteArray packet) override
    {
        if (packet.size() < minPacketSize || packet.size() > maxPacketSize)
            std::abort();
        ++written;
        return true;
    }
    void deliver(const QByteArray &packet) { deliverPacket(packet); }

    const int minPacketSize;
    const int maxPacketSize;
    int written = 0;
};

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}
