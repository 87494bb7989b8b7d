#pragma once

#include "latencyboard.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Panasonic AW cameras behind one raw-socket HTTP/1.1 server on a thread of
// its own: one listening socket on every local address, the camera told apart
// by the address a connection was made to (127.10.x.y, as for the UDP peer).
// GET /cgi-bin/aw_ptz?cmd=%23<command>&res=1 is answered with the camera's
// reply text (#PTS5050 -> pTS5050, #Z50 -> zS50, #O -> p1, ...); a command
// sooner than 130 ms after the previous one to the same camera is refused with
// eR2: (busy), as the cameras do. Each changed #PTS counts as a delivered update.
class HttpCameraPeer
{
public:
    HttpCameraPeer(int cameras, LatencyBoard *board);
    ~HttpCameraPeer();

    bool start(std::string *error);
    void stop();
    std::uint16_t port() const { return listenPort; }

    struct Counts
    {
        std::uint64_t requests = 0, changes = 0, busy = 0, connections = 0;
        int stoppedCameras = 0; // read after stop()
    };
    Counts counts() const;
    double cpuSeconds() const;
    void resetCounts() { resetRequested = true; }

private:
    struct Connection
    {
        int camera = -1;
        std::string input;
    };
    struct Camera
    {
        std::string lastPts;
        std::int64_t lastCommandNs = 0;
    };

    void run();
    void accept();
    bool serve(int fd, Connection &connection);
    std::string answer(int camera, const std::string &command);

    LatencyBoard *const board;
    std::vector<Camera> cameras;
    std::map<int, Connection> connections;
    int listenFd = -1, epollFd = -1, wakeFd = -1;
    std::uint16_t listenPort = 0;
    std::thread thread;
    std::atomic<bool> running{false}, stopped{false}, resetRequested{false};
    std::atomic<double> threadCpu{0};
    std::atomic<std::uint64_t> requests{0}, changes{0}, busy{0}, accepted{0};
};
