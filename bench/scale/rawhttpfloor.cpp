/*
 * Sends speed commands to many cameras over blocking TCP sockets and one epoll loop, and reads the
 * replies. open() has to succeed first; run() and stopAll() then both work through serve(). Timer
 * ticks only write the latest text into a camera's `wanted`; trySend() turns it into a request
 * when the camera is free, and readReplies() frees the camera again. A value overwritten before
 * its turn is never sent. There is no locking, so one thread at a time may use the object.
 */
#include "rawhttpfloor.h"

#include "udpcamerapeer.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr std::int64_t pacingNs = 130 * 1000000;
}

RawHttpFloor::RawHttpFloor(int count, std::uint16_t port, LatencyBoard *board)
    : cameras(size_t(count)), port(port), board(board)
{
}

RawHttpFloor::~RawHttpFloor()
{
    for (Camera &camera : cameras)
        if (camera.fd >= 0)
            close(camera.fd);
    for (int f : {epollFd, timerFd})
        if (f >= 0)
            close(f);
}

bool RawHttpFloor::open(std::string *error)
{
    epollFd = epoll_create1(0);
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    // Marks the timer; the sockets carry their camera index in the same field.
    event.data.u32 = ~0u;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &event);
    for (size_t i = 0; i < cameras.size(); ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr = UdpCameraPeer::cameraInAddr(int(i));
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            *error = std::string("raw HTTP floor cannot connect: ") + std::strerror(errno);
            // This descriptor is not yet in `cameras`, so the destructor would miss it; those
            // connected earlier are closed there.
            close(fd);
            return false;
        }
        const int one = 1;
        // Without this, Nagle's algorithm could hold back a small request while earlier data is
        // unacknowledged, which would show up as latency.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        cameras[i].fd = fd;
        event.data.u32 = std::uint32_t(i);
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
    return true;
}

void RawHttpFloor::trySend(int index, std::int64_t now)
{
    Camera &camera = cameras[size_t(index)];
    // Nothing is lost by returning here: `wanted` stays, and serve() tries again after a reply and
    // at each timer tick. Equality with `sent` means the camera already has this value.
    if (camera.inFlight || camera.wanted.empty() || camera.wanted == camera.sent
        || (camera.lastSendNs && now - camera.lastSendNs < pacingNs))
        return;
    const std::string request = "GET /cgi-bin/aw_ptz?cmd=%23" + camera.wanted
                                + "&res=1 HTTP/1.1\r\nHost: camera\r\nConnection: Keep-Alive\r\n\r\n";
    if (send(camera.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        camera.sent = camera.wanted;
        camera.inFlight = true;
        camera.lastSendNs = now;
    }
}

void RawHttpFloor::readReplies(int index)
{
    Camera &camera = cameras[size_t(index)];
    char buffer[4096];
    // One read per event is enough, as level-triggered epoll reports the socket again while data
    // remains. MSG_DONTWAIT is needed because the socket itself blocks.
    const ssize_t got = recv(camera.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0)
        return;
    camera.input.append(buffer, size_t(got));
    for (;;) {
        const size_t headerEnd = camera.input.find("\r\n\r\n");
        if (headerEnd == std::string::npos)
            return;
        const size_t lengthAt = camera.input.find("Content-Length: ");
        // The number starts 16 characters after the header name. A missing header gives npos,
        // which is not below headerEnd, so the length becomes 0. With "Content-Length: 7" the
        // reply is complete at headerEnd + 4 + 7 bytes.
        const size_t length = lengthAt < headerEnd ? std::stoul(camera.input.substr(lengthAt + 16)) : 0;
        if (camera.input.size() < headerEnd + 4 + length)
            return;
        camera.input.erase(0, headerEnd + 4 + length);
        camera.inFlight = false;
    }
}

void RawHttpFloor::serve(double seconds, bool ticking, int *ticks, int slotCount, std::uint64_t *updates)
{
    const std::int64_t start = monotonicNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    itimerspec period{};
    // With 40 slots the timer fires every 1 ms, with one slot every 40 ms. Without ticking it
    // still fires every 10 ms, so that requests held back by pacing get their turn.
    period.it_interval.tv_nsec = ticking ? 40 * 1000000 / slotCount : 10 * 1000000;
    period.it_value.tv_nsec = period.it_interval.tv_nsec;
    timerfd_settime(timerFd, 0, &period, nullptr);
    epoll_event events[256];
    while (monotonicNs() < end) {
        const int ready = epoll_wait(epollFd, events, 256, 10);
        const std::int64_t now = monotonicNs();
        for (int e = 0; e < ready; ++e) {
            const std::uint32_t index = events[e].data.u32;
            if (index != ~0u) {
                readReplies(int(index));
                trySend(int(index), now);
                continue;
            }
            std::uint64_t expirations = 0;
            // Slots come from the clock, as in the library run; late ones catch up.
            const std::int64_t slotNs = std::int64_t(40) * 1000000 / slotCount;
            if (read(timerFd, &expirations, sizeof expirations) != sizeof expirations)
                continue;
            // Runs each slot that is due: 3.5 ms after the start with 1 ms slots, ticks 0 to 3 are
            // done by then. *ticks has to start at 0, as `start` is new in each call.
            for (; ticking && *ticks <= (now - start) / slotNs; ++*ticks) {
                // Tick 85 with 40 slots is slot 5 of round 2: cameras 5, 45, 85 and so on get
                // "PTS2550". The value alternates by round, so each update is a change.
                const int slot = *ticks % slotCount, round = *ticks / slotCount;
                for (int camera = slot; camera < int(cameras.size()); camera += slotCount) {
                    if (board)
                        board->requested(camera);
                    cameras[size_t(camera)].wanted = (round % 2) ? "PTS7550" : "PTS2550";
                    // Counts values asked for, not requests sent; pacing makes the latter fewer.
                    if (updates)
                        ++*updates;
                }
            }
            // All cameras are tried, not just this slot's, because the end of a pacing period
            // raises no event of its own.
            for (int camera = 0; camera < int(cameras.size()); ++camera)
                trySend(camera, now);
        }
    }
    // A zero it_value disarms the timer until the next serve() sets it.
    itimerspec off{};
    timerfd_settime(timerFd, 0, &off, nullptr);
}

int RawHttpFloor::run(double seconds, bool burst, std::uint64_t *updates)
{
    int ticks = 0;
    const int slotCount = burst ? 1 : 40;
    *updates = 0;
    serve(seconds, true, &ticks, slotCount, updates);
    // Whole rounds only: 100 ticks of 40 slots return 2.
    return ticks / slotCount;
}

void RawHttpFloor::stopAll(double drainSeconds)
{
    for (int camera = 0; camera < int(cameras.size()); ++camera) {
        if (board)
            board->requested(camera);
        cameras[size_t(camera)].wanted = "PTS5050";
    }
    int ticks = 0;
    // Without ticking nothing overwrites the stop text. The drain has to last long enough for an
    // outstanding reply and the rest of the pacing period, or some stops stay unsent.
    serve(drainSeconds, false, &ticks);
}
