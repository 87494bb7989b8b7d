/*
 * Plays a set of cameras over HTTP from one epoll thread and counts what reaches them. start()
 * opens the listener and launches run(), which passes new connections to accept() and readable
 * ones to serve(); serve() cuts the byte stream into requests, and answer() updates the camera's
 * state and chooses the reply. The connection map and camera state belong to that thread while it
 * runs and carry no lock. Other threads work through atomics, and counts() looks at camera state
 * only after stop() has joined the thread.
 */
#include "httpcamerapeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr std::int64_t pacingNs = 130 * 1000000;
}

HttpCameraPeer::HttpCameraPeer(int count, LatencyBoard *board)
    : board(board), cameras(size_t(count))
{
}

HttpCameraPeer::~HttpCameraPeer()
{
    // The thread must be joined before anything is closed, because run() still uses the
    // descriptors and the connection map.
    stop();
    for (auto &entry : connections)
        close(entry.first);
    for (int f : {listenFd, epollFd, wakeFd})
        if (f >= 0)
            close(f);
}

bool HttpCameraPeer::start(std::string *error)
{
    // Non-blocking, so that the loop in accept() ends when no connection is waiting instead of
    // stalling the whole thread.
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listenFd, 4096) != 0) {
        *error = std::string("HTTP peer cannot listen: ") + std::strerror(errno);
        return false;
    }
    // The port was left at 0, so the kernel picked a free one at bind; it is read back here for
    // port().
    socklen_t size = sizeof address;
    getsockname(listenFd, reinterpret_cast<sockaddr *>(&address), &size);
    listenPort = ntohs(address.sin_port);
    epollFd = epoll_create1(0);
    wakeFd = eventfd(0, EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    event.data.fd = wakeFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    // Set before the thread exists: run() tests it first and would otherwise return at once.
    running = true;
    thread = std::thread([this] { run(); });
    return true;
}

void HttpCameraPeer::stop()
{
    // The exchange lets one caller through, so a second stop(), or one without a start(), never
    // joins a thread that is not joinable.
    if (!running.exchange(false))
        return;
    // An eventfd takes an 8-byte value; the write ends epoll_wait at once rather than after its
    // 100 ms timeout.
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    thread.join();
    // Set only after the join: from here on counts() may read the lastPts strings, which no thread
    // changes any more.
    stopped = true;
}

HttpCameraPeer::Counts HttpCameraPeer::counts() const
{
    Counts result;
    result.requests = requests;
    result.changes = changes;
    result.busy = busy;
    result.connections = accepted;
    if (stopped)
        for (const Camera &camera : cameras)
            result.stoppedCameras += camera.lastPts == "PTS5050" ? 1 : 0;
    return result;
}

double HttpCameraPeer::cpuSeconds() const
{
    // The clock of a finished thread cannot be asked for, so run() leaves its final reading in
    // threadCpu before it returns.
    if (stopped)
        return threadCpu;
    clockid_t clock;
    if (pthread_getcpuclockid(const_cast<std::thread &>(thread).native_handle(), &clock) != 0)
        return 0;
    return ::cpuSeconds(clock);
}

void HttpCameraPeer::run()
{
    epoll_event events[256];
    while (running.load(std::memory_order_relaxed)) {
        // Zeroing happens on this thread, between two batches of events, so no batch is split by a
        // reset. The count of accepted connections is kept.
        if (resetRequested.exchange(false))
            for (auto *counter : {&requests, &changes, &busy})
                counter->store(0);
        const int ready = epoll_wait(epollFd, events, 256, 100);
        for (int e = 0; e < ready; ++e) {
            const int fd = events[e].data.fd;
            if (fd == wakeFd)
                continue;
            if (fd == listenFd) {
                accept();
                continue;
            }
            auto it = connections.find(fd);
            // When serve() returns false the connection is over: it leaves epoll while the
            // descriptor is still valid, then is closed and forgotten before the number can be
            // reused by accept().
            if (it != connections.end() && !serve(fd, it->second)) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                connections.erase(it);
            }
        }
    }
    threadCpu = ::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void HttpCameraPeer::accept()
{
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0)
            return;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // The local end of the connection is the address the client dialled, which is what
        // identifies the camera.
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
        const std::uint32_t host = ntohl(local.sin_addr.s_addr);
        Connection connection;
        if ((host >> 16) == ((127u << 8) | 10u))
            connection.camera = int(((host >> 8) & 0xFF) * 250 + (host & 0xFF) - 1);
        if (connection.camera < 0 || connection.camera >= int(cameras.size()))
            connection.camera = -1;
        connections[fd] = connection;
        ++accepted;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

// Reads until the socket is empty, then answers each complete request in order. An unfinished one
// stays in connection.input for the next call. False asks run() to drop the connection: end of
// stream, a socket error, more than 65536 buffered bytes or an incomplete send.
bool HttpCameraPeer::serve(int fd, Connection &connection)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        connection.input.append(buffer, size_t(got));
        if (connection.input.size() > 65536)
            return false;
    }
    for (;;) {
        const size_t end = connection.input.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        const std::string request = connection.input.substr(0, end);
        connection.input.erase(0, end + 4);
        ++requests;
        std::string body = "eR1:";
        const size_t cmd = request.find("cmd=%23");
        if (request.compare(0, 4, "GET ") == 0 && cmd != std::string::npos && connection.camera >= 0) {
            // "cmd=%23" is 7 characters long, so for "cmd=%23PTS5050&res=1" the command runs from
            // cmd + 7 up to the "&" and is "PTS5050".
            const size_t stopAt = request.find_first_of("& ", cmd + 7);
            body = answer(connection.camera, request.substr(cmd + 7, stopAt - cmd - 7));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                                     + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(fd, response.data(), response.size(), MSG_NOSIGNAL) != ssize_t(response.size()))
            return false;
    }
}

std::string HttpCameraPeer::answer(int index, const std::string &command)
{
    Camera &camera = cameras[size_t(index)];
    const std::int64_t now = monotonicNs();
    // Zero means no command yet. A refused command does not move lastCommandNs: with commands at
    // 0, 100 and 140 ms after the first, the one at 100 is busy and the one at 140 is accepted.
    if (camera.lastCommandNs && now - camera.lastCommandNs < pacingNs) {
        ++busy;
        return "eR2:" + command;
    }
    camera.lastCommandNs = now;
    if (command.compare(0, 3, "PTS") == 0 && command.size() == 7) {
        // A repeated value is acknowledged like a new one but neither counted nor timed.
        if (command != camera.lastPts) {
            camera.lastPts = command;
            ++changes;
            if (board)
                board->arrived(index, now);
        }
        return "pTS" + command.substr(3);
    }
    if (command == "O")
        return "p1"; // the power query of an idle camera: on
    if (command.compare(0, 3, "APC") == 0)
        return "aPC" + command.substr(3);
    if (command.compare(0, 1, "Z") == 0)
        return "zS" + command.substr(1);
    if (command.compare(0, 1, "M") == 0 || command.compare(0, 1, "R") == 0)
        return "s" + command.substr(1);
    if (command.compare(0, 2, "D1") == 0)
        return "d1" + command.substr(2);
    // Unknown commands also start a new pacing period, since lastCommandNs was set above.
    return "eR1:" + command;
}
