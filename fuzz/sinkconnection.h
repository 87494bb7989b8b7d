#pragma once

#include "connection/ptzcameraconnection.h"

#include <cstdlib>

// A transport for fuzz targets: always open and ready, takes every packet and
// aborts on one that no VISCA-form controller may write.
class SinkConnection : public PTZCameraConnection
{
public:
    bool isOpen() override { return true; }
    bool open() override { return false; }
    bool close() override { return false; }
    bool isReadyToWrite() override { return true; }
    bool writePacket(QByteArray packet) override
    {
        if (packet.size() < 3 || packet.size() > 16)
            std::abort();
        ++written;
        return true;
    }
    void deliver(const QByteArray &packet) { emit packetRead(packet); }

    int written = 0;
};

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}
