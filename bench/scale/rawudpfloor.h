#pragma once

#include "latencyboard.h"
#include "udpcamerapeer.h"

#include <cstdint>
#include <string>
#include <vector>

// The floor of a UDP run: the same velocity updates, position inquiries and
// reads as the library does for N cameras, on one plain POSIX socket bound to
// the cameras' port, driven by a timerfd and epoll.
class RawUdpFloor
{
public:
    RawUdpFloor(UdpCameraPeer::Protocol protocol, int cameras, std::uint16_t port, LatencyBoard *board);
    ~RawUdpFloor();

    bool open(std::string *error);
    // Updates as the library run makes them (see tickCameras); returns the
    // rounds of 40 ms that ran.
    int run(double seconds, bool burst, std::uint64_t *updates);
    // Reads only, for `seconds`.
    void drain(double seconds)
    {
        int ticks = 0;
        serve(seconds, false, &ticks);
    }
    // Every camera stopped, then `drainSeconds` of reading.
    void stopAll(double drainSeconds);
    std::uint64_t datagramsRead() const { return received; }
    int receiveBufferBytes() const { return grantedBuffer; }

private:
    void send(int camera, const unsigned char *packet, int size);
    void update(int camera, int direction); // -1, +1, or 0 for a stop
    void readPending();
    void serve(double seconds, bool ticking, int *ticks, int slotCount = 1, std::uint64_t *updates = nullptr);

    const UdpCameraPeer::Protocol protocol;
    const int cameras;
    const std::uint16_t port;
    LatencyBoard *const board;
    int fd = -1;
    int epollFd = -1;
    int timerFd = -1;
    std::vector<std::uint32_t> sequence;
    std::uint64_t received = 0;
    int grantedBuffer = 0;
};
