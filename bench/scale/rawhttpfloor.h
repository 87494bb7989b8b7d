#pragma once

#include "latencyboard.h"

#include <cstdint>
#include <string>
#include <vector>

// The floor of the Panasonic run: one keep-alive TCP connection per camera on
// plain POSIX sockets, the same discipline as the library (the latest speed,
// one request in flight, at most one request per 130 ms per camera) and the
// same request text.
class RawHttpFloor
{
public:
    RawHttpFloor(int cameras, std::uint16_t port, LatencyBoard *board);
    ~RawHttpFloor();

    bool open(std::string *error);
    // Updates as the library run makes them (see tickCameras); returns the
    // rounds of 40 ms that ran.
    int run(double seconds, bool burst, std::uint64_t *updates);
    void stopAll(double drainSeconds);
    void drain(double seconds)
    {
        int ticks = 0;
        serve(seconds, false, &ticks);
    }

private:
    struct Camera
    {
        int fd = -1;
        std::string wanted; // speed text not yet sent
        std::string sent;
        bool inFlight = false;
        std::int64_t lastSendNs = 0;
        std::string input;
    };
    void trySend(int camera, std::int64_t now);
    void readReplies(int camera);
    void serve(double seconds, bool ticking, int *ticks, int slotCount = 1, std::uint64_t *updates = nullptr);

    std::vector<Camera> cameras;
    const std::uint16_t port;
    LatencyBoard *const board;
    int epollFd = -1, timerFd = -1;
};
