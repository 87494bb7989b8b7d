#pragma once

#include "latencyboard.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

// N cameras on loopback, each on a socket of its own bound to its own address
// (127.10.x.y) and the cameras' port, answering from a thread of their own with
// plain POSIX sockets, as cameras on a studio network would:
//
// - VISCA, plain or behind the VISCA-over-IP header: a command is acknowledged
//   and completed at once (`90 41 FF`, `90 51 FF`); a pan-tilt drive with a
//   speed out of range (pan 01-18h, tilt 01-14h, 00 on a moving axis) is a
//   syntax error (`90 60 02 FF`); the position inquiries are answered, others
//   refused with a syntax error; IF_Clear is answered as broadcast. A camera
//   of the header form ignores plain datagrams and the other way round. The
//   reply carries the number of the message it answers; numbers out of order
//   are counted (as a strict camera would refuse them) but still answered.
// - Pelco-D: frames are checked (sync, checksum) and never answered.
// - FreeD: VISCA commands as above, and a D1 position message to the
//   controller's port 25 times a second.
//
// Each changed pan-tilt drive (or Pelco-D frame) counts as a delivered update
// and is timed against the latest request on the LatencyBoard.
class UdpCameraPeer
{
public:
    enum Protocol { ViscaPlain, ViscaHeader, PelcoD, FreeD };

    // The cameras are served by `shards` threads, so that the peer keeps up
    // with a thousand cameras; the LatencyBoard must have as many shards.
    UdpCameraPeer(Protocol protocol, int cameras, std::uint16_t port, LatencyBoard *board, int shards);
    ~UdpCameraPeer();

    bool start(std::string *error);
    void stop();

    static std::string cameraAddress(int index);
    static in_addr cameraInAddr(int index);

    // Counters may be read at any time; the per-camera fields only after stop().
    struct Counts
    {
        std::uint64_t datagrams = 0;
        std::uint64_t drives = 0;        // pan-tilt drives / Pelco-D frames
        std::uint64_t changes = 0;       // of those, with a value different from the last
        std::uint64_t refused = 0;       // syntax errors sent / bad frames
        std::uint64_t sequenceGaps = 0;  // header form: numbers out of order
        std::uint64_t answers = 0;
        std::uint64_t positionMessages = 0;
        int greetedCameras = 0;          // cameras that received anything at all
        int stoppedCameras = 0;          // whose latest drive is a stop
    };
    Counts counts() const;
    // CPU time of the peer's thread so far.
    double cpuSeconds() const;

private:
    struct Camera
    {
        int fd = -1;
        std::vector<unsigned char> lastDrive;
        std::uint32_t expectedSequence = 0;
        bool sequenceKnown = false;
        bool seen = false;
    };

    void run(int shard);
    void handle(int index, const unsigned char *data, int size, const sockaddr_in &from);
    void handleVisca(int index, const unsigned char *packet, int size, const sockaddr_in &from,
                     bool header, std::uint32_t sequence);
    void reply(int index, const sockaddr_in &to, const unsigned char *packet, int size, bool header,
               std::uint32_t sequence, std::uint16_t type = 0x0111);
    void drive(int index, const unsigned char *packet, int size, bool stop);
    void sendPositions(int shard);
    int shardOf(int index) const { return index % shardCount; }

    const Protocol protocol;
    const std::uint16_t port;
    LatencyBoard *const board;
    std::vector<Camera> cameras;
    const int shardCount;
    std::vector<int> epollFds;
    int wakeFd = -1;
    std::vector<std::thread> threads;
    std::vector<std::atomic<double>> threadCpu;
    std::atomic<bool> running{false};
    struct LiveCounts
    {
        std::atomic<std::uint64_t> datagrams{0}, drives{0}, changes{0}, refused{0}, sequenceGaps{0},
            answers{0}, positionMessages{0};
    } stats;
    std::atomic<bool> stopped{false};
};
