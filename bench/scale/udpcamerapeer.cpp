/*
 * Simulated cameras receive control datagrams on loopback, check them, answer as their protocol
 * asks and report changed drives to the latency board. start() binds one socket per camera and
 * gives each shard thread its own epoll set, so a camera's state is touched by a single thread and
 * needs no lock. Within a shard, run() reads datagrams and passes them to handle(), which strips
 * and checks the framing before handleVisca() or drive() acts on them. In FreeD mode the same loop
 * also sends position messages on a fixed period. stop() joins the threads, and only then are the
 * per-camera fields read by counts().
 */
#include "udpcamerapeer.h"

#include "receivetime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// The kernel's receive time stamp of the datagram being handled, on the
// clock of the latency board: an update reached the camera when it arrived,
// however long the peer's thread took to read it (a thread of a busy machine
// may wait milliseconds for a core, and its delay is no one's write-to-wire).
thread_local std::int64_t arrivalNs = 0;

// CLOCK_REALTIME (the stamps') minus CLOCK_MONOTONIC (the board's).
std::int64_t realtimeOffsetNs()
{
    // The two clocks are read back to back, so the result is off by no more than the time between
    // the reads.
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t monotonic = monotonicNs();
    return std::int64_t(real.tv_sec) * 1000000000 + real.tv_nsec - monotonic;
}

} // namespace

namespace {

constexpr int HeaderSize = 8;
constexpr std::int64_t positionPeriodNs = 40 * 1000000;

std::uint32_t bigEndian32(const unsigned char *p)
{
    // The casts come before the shifts because a byte of 80h or more shifted left by 24 would not
    // fit a signed int. The caller guarantees four readable bytes.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool isStopDrive(const unsigned char *p, int size)
{
    // 8x 01 06 01 VV WW 03 03 FF
    return size == 9 && p[6] == 0x03 && p[7] == 0x03;
}

bool validDrive(const unsigned char *p)
{
    // Reads up to p[7], so the caller checks the size of nine first. Direction 3 means the axis
    // stands still.
    const unsigned pan = p[4], tilt = p[5], panDir = p[6], tiltDir = p[7];
    if (panDir < 1 || panDir > 3 || tiltDir < 1 || tiltDir > 3)
        return false;
    // A moving axis needs a speed of at least 1: pan speed 00 passes with direction 3 but is
    // refused with 1 or 2.
    if (panDir != 3 && (pan < 0x01 || pan > 0x18))
        return false;
    if (tiltDir != 3 && (tilt < 0x01 || tilt > 0x14))
        return false;
    // The upper bounds hold for a standing axis too: pan speed 19h is refused even with direction
    // 3.
    return pan <= 0x18 && tilt <= 0x14;
}

} // namespace

std::string UdpCameraPeer::cameraAddress(int index)
{
    char text[32];
    std::snprintf(text, sizeof text, "127.10.%d.%d", index / 250, 1 + index % 250);
    return text;
}

in_addr UdpCameraPeer::cameraInAddr(int index)
{
    in_addr address{};
    inet_pton(AF_INET, cameraAddress(index).c_str(), &address);
    return address;
}

// The vectors get their final size here, before a thread exists, and are not resized later, so the
// shards can index them without a lock. shards must be at least 1, since shardOf() divides by it.
UdpCameraPeer::UdpCameraPeer(Protocol protocol, int count, std::uint16_t port, LatencyBoard *board,
                             int shards)
    : protocol(protocol), port(port), board(board), cameras(size_t(count)), shardCount(shards),
      epollFds(size_t(shards), -1), threadCpu(size_t(shards))
{
}

UdpCameraPeer::~UdpCameraPeer()
{
    // The threads must be joined before the descriptors they use are closed. After a failed
    // start() this does nothing, and the loops below close whatever was opened.
    stop();
    for (Camera &camera : cameras)
        if (camera.fd >= 0)
            close(camera.fd);
    for (int fd : epollFds)
        if (fd >= 0)
            close(fd);
    if (wakeFd >= 0)
        close(wakeFd);
}

bool UdpCameraPeer::start(std::string *error)
{
    // One eventfd is registered in all the epoll sets, so a single write wakes every shard.
    wakeFd = eventfd(0, EFD_NONBLOCK);
    for (int &epollFd : epollFds) {
        epollFd = epoll_create1(0);
        epoll_event wake{};
        wake.events = EPOLLIN;
        // No camera index reaches this value, which lets run() tell the wake-up from a camera's
        // socket.
        wake.data.u32 = ~0u;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake);
    }
    for (size_t i = 0; i < cameras.size(); ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        // On Linux this lets the camera's address be bound beside a socket that holds the same
        // port on all addresses, provided that socket sets the option too.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr = cameraInAddr(int(i));
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            *error = "cannot bind " + cameraAddress(int(i)) + ": " + std::strerror(errno);
            // This descriptor is not in cameras yet, so the destructor would not find it; those of
            // earlier cameras are closed there.
            close(fd);
            return false;
        }
        cameras[i].fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = std::uint32_t(i);
        epoll_ctl(epollFds[size_t(shardOf(int(i)))], EPOLL_CTL_ADD, fd, &event);
    }
    // Set before the threads start, as run() leaves its loop as soon as it reads false.
    running = true;
    for (int shard = 0; shard < shardCount; ++shard)
        threads.emplace_back([this, shard] { run(shard); });
    return true;
}

void UdpCameraPeer::stop()
{
    // The exchange lets one call through, so the destructor may follow an explicit stop().
    if (!running.exchange(false))
        return;
    // The eventfd is never read, so it stays readable and the level-triggered epoll_wait of every
    // shard returns, not just the first one's.
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    for (std::thread &thread : threads)
        thread.join();
    // Set only after the joins: from here on counts() may read the cameras' plain fields and
    // cpuSeconds() takes the stored times.
    stopped = true;
}

double UdpCameraPeer::cpuSeconds() const
{
    double total = 0;
    for (size_t shard = 0; shard < threads.size(); ++shard) {
        clockid_t clock;
        // A joined thread has no handle to ask for its clock, so the value it stored as it ended
        // is used instead.
        if (stopped)
            total += threadCpu[shard].load();
        else if (pthread_getcpuclockid(const_cast<std::thread &>(threads[shard]).native_handle(), &clock) == 0)
            total += ::cpuSeconds(clock);
    }
    return total;
}

UdpCameraPeer::Counts UdpCameraPeer::counts() const
{
    Counts result;
    result.datagrams = stats.datagrams;
    result.drives = stats.drives;
    result.changes = stats.changes;
    result.refused = stats.refused;
    result.sequenceGaps = stats.sequenceGaps;
    result.answers = stats.answers;
    result.positionMessages = stats.positionMessages;
    if (!stopped)
        return result;
    // These fields are not atomic and belong to the shard threads, hence the early return above
    // while those still run.
    for (const Camera &camera : cameras) {
        result.greetedCameras += camera.seen ? 1 : 0;
        const auto &last = camera.lastDrive;
        const bool stopped = protocol == PelcoD
                                 ? (last.size() == 7 && last[2] == 0 && last[3] == 0)
                                 : isStopDrive(last.data(), int(last.size()));
        result.stoppedCameras += stopped ? 1 : 0;
    }
    return result;
}

void UdpCameraPeer::run(int shard)
{
    const int epollFd = epollFds[size_t(shard)];
    std::vector<epoll_event> events(256);
    unsigned char buffer[2048];
    const std::int64_t offset = realtimeOffsetNs();
    std::int64_t nextPositions = monotonicNs() + positionPeriodNs;
    while (running.load(std::memory_order_relaxed)) {
        int timeout = 100;
        if (protocol == FreeD) {
            const std::int64_t now = monotonicNs();
            if (now >= nextPositions) {
                sendPositions(shard);
                nextPositions += positionPeriodNs;
                // A short delay keeps the 40 ms grid, but after a long one the missed rounds are
                // dropped rather than sent in a burst: 10 ms late, the next round is due in 30 ms;
                // 50 ms late, it is due 40 ms from now.
                if (nextPositions < now)
                    nextPositions = now + positionPeriodNs;
            }
            // The division rounds down, so the wait never overshoots: with 39.7 ms left it waits
            // 39 ms, and with 0.7 ms left it polls without waiting until the round is due.
            timeout = int((nextPositions - monotonicNs()) / 1000000);
            if (timeout < 0)
                timeout = 0;
        }
        const int ready = epoll_wait(epollFd, events.data(), int(events.size()), timeout);
        for (int e = 0; e < ready; ++e) {
            const std::uint32_t index = events[size_t(e)].data.u32;
            if (index == ~0u)
                continue;
            // Empties the socket before going on to the next event; the socket is non-blocking, so
            // a read with nothing queued fails and ends the loop.
            for (;;) {
                sockaddr_in from{};
                socklen_t fromSize = sizeof from;
                std::int64_t stamp = 0;
                const ssize_t got = receiveWithTime(cameras[index].fd, buffer, sizeof buffer, &from, &fromSize, 0,
                                                    &stamp);
                if (got < 0)
                    break;
                // Must be set before handle(), because drive() passes it to the board. Without a
                // kernel stamp the time of reading stands in.
                arrivalNs = stamp ? stamp - offset : monotonicNs();
                handle(int(index), buffer, int(got), from);
            }
        }
    }

    // Stored by the thread itself as its last act, since its CPU clock goes away with it.
    threadCpu[size_t(shard)] = ::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void UdpCameraPeer::handle(int index, const unsigned char *data, int size, const sockaddr_in &from)
{
    ++stats.datagrams;
    cameras[size_t(index)].seen = true;
    if (protocol == PelcoD) {
        int sum = 0;
        // The checksum is the sum of bytes 1 to 5 modulo 256: FF 01 00 02 20 00 needs 23h. The
        // bound on size keeps short frames from being read past their end, and the size test below
        // comes before data[6] for the same reason.
        for (int i = 1; i < 6 && i < size; ++i)
            sum += data[i];
        if (size != 7 || data[0] != 0xFF || (sum & 0xFF) != data[6]) {
            ++stats.refused;
            return;
        }
        drive(index, data, size, data[2] == 0 && data[3] == 0);
        return;
    }
    // Plain VISCA packets start with 81h or 88h here, so a first byte of 01 or 02 marks the header
    // form.
    const bool header = size >= HeaderSize && (data[0] == 0x01 || data[0] == 0x02);
    const bool wantHeader = protocol == ViscaHeader;
    if (header != wantHeader)
        return; // a camera of the other form does not understand it
    if (!header) {
        handleVisca(index, data, size, from, false, 0);
        return;
    }
    const std::uint16_t type = std::uint16_t((data[0] << 8) | data[1]);
    const int length = (data[2] << 8) | data[3];
    const std::uint32_t sequence = bigEndian32(data + 4);
    if (length != size - HeaderSize || length < 1)
        return;
    Camera &camera = cameras[size_t(index)];
    if (type == 0x0200) { // control command; 01 is RESET of the sequence number
        if (data[HeaderSize] == 0x01) {
            // The next message is expected to carry number 0, so a sender that goes on with its
            // old numbers counts as a gap.
            camera.expectedSequence = 0;
            camera.sequenceKnown = true;
        }
        const unsigned char ack = 0x01;
        reply(index, from, &ack, 1, true, sequence, 0x0201);
        return;
    }
    if (camera.sequenceKnown && sequence != camera.expectedSequence)
        ++stats.sequenceGaps;
    // Follows the number received, not the one expected, so one jump counts once: if 3 was
    // expected and 5 arrives, 6 is next. The unsigned value wraps to 0 after its maximum.
    camera.expectedSequence = sequence + 1;
    camera.sequenceKnown = true;
    handleVisca(index, data + HeaderSize, length, from, true, sequence);
}

void UdpCameraPeer::handleVisca(int index, const unsigned char *p, int size, const sockaddr_in &from,
                                bool header, std::uint32_t sequence)
{
    static const unsigned char ack[] = {0x90, 0x41, 0xFF};
    static const unsigned char done[] = {0x90, 0x51, 0xFF};
    static const unsigned char syntaxError[] = {0x90, 0x60, 0x02, 0xFF};
    static const unsigned char panTilt[] = {0x90, 0x50, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01, 0x02, 0xFF};
    static const unsigned char zoom[] = {0x90, 0x50, 0x00, 0x04, 0x00, 0x00, 0xFF};
    static const unsigned char version[] = {0x90, 0x50, 0x00, 0x20, 0x05, 0x04, 0x01, 0x00, 0x02, 0xFF};
    if (size < 3 || p[size - 1] != 0xFF)
        return;
    if (p[0] == 0x88) { // broadcast: IF_Clear is answered, the rest ignored
        if (size == 5 && p[1] == 0x01 && p[2] == 0x00 && p[3] == 0x01)
            reply(index, from, p, size, header, sequence);
        return;
    }
    if (p[0] != 0x81)
        return;
    if (p[1] == 0x01) {
        if (size == 9 && p[2] == 0x06 && p[3] == 0x01) {
            if (!validDrive(p)) {
                // A refused drive does not reach drive(), so it leaves lastDrive and the drive
                // counts alone.
                ++stats.refused;
                reply(index, from, syntaxError, sizeof syntaxError, header, sequence);
                return;
            }
            drive(index, p, size, isStopDrive(p, size));
        }
        // Other commands take this path too: they are acknowledged and completed without any
        // effect.
        reply(index, from, ack, sizeof ack, header, sequence);
        reply(index, from, done, sizeof done, header, sequence);
        return;
    }
    if ((p[1] & 0xF0) == 0x20 && size == 3) { // cancel: nothing runs for long here
        // "No socket", for the socket the cancel named (9z 6y 05 FF).
        const unsigned char noSocket[] = {0x90, std::uint8_t(0x60 | (p[1] & 0x0F)), 0x05, 0xFF};
        reply(index, from, noSocket, sizeof noSocket, header, sequence);
        return;
    }
    if (p[1] == 0x09 && size == 5) {
        if (p[2] == 0x06 && p[3] == 0x12)
            return reply(index, from, panTilt, sizeof panTilt, header, sequence);
        if (p[2] == 0x04 && p[3] == 0x47)
            return reply(index, from, zoom, sizeof zoom, header, sequence);
        if (p[2] == 0x00 && p[3] == 0x02)
            return reply(index, from, version, sizeof version, header, sequence);
    }
    ++stats.refused;
    reply(index, from, syntaxError, sizeof syntaxError, header, sequence);
}

void UdpCameraPeer::reply(int index, const sockaddr_in &to, const unsigned char *packet, int size,
                          bool header, std::uint32_t sequence, std::uint16_t type)
{
    // The longest packet sent is the 11-byte pan-tilt answer, 19 bytes with the header. A
    // broadcast echo has 5.
    unsigned char datagram[64];
    int length = 0;
    if (header) {
        datagram[0] = std::uint8_t(type >> 8);
        datagram[1] = std::uint8_t(type);
        datagram[2] = std::uint8_t(size >> 8);
        datagram[3] = std::uint8_t(size);
        datagram[4] = std::uint8_t(sequence >> 24);
        datagram[5] = std::uint8_t(sequence >> 16);
        datagram[6] = std::uint8_t(sequence >> 8);
        datagram[7] = std::uint8_t(sequence);
        length = HeaderSize;
    }
    std::memcpy(datagram + length, packet, size_t(size));
    length += size;
    if (sendto(cameras[size_t(index)].fd, datagram, size_t(length), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) == length)
        ++stats.answers;
}

void UdpCameraPeer::drive(int index, const unsigned char *packet, int size, bool)
{
    ++stats.drives;
    Camera &camera = cameras[size_t(index)];
    // A repeated drive is counted but not timed, as the board should see only changes. The first
    // one always differs, because lastDrive starts empty.
    if (camera.lastDrive.size() == size_t(size) && std::memcmp(camera.lastDrive.data(), packet, size_t(size)) == 0)
        return;
    camera.lastDrive.assign(packet, packet + size);
    ++stats.changes;
    if (board)
        board->arrived(index, arrivalNs, shardOf(index));
}

void UdpCameraPeer::sendPositions(int shard)
{
    // D1: type, camera, pan, tilt, roll (signed 24-bit, 1/32768 degree), X, Y,
    // height, zoom, focus (unsigned 24-bit), 2 spare bytes, checksum 0x40 minus
    // the sum of the other 28 bytes.
    unsigned char message[29] = {0xD1, 0x01};
    message[2] = 0x00; message[3] = 0x80; message[4] = 0x00; // pan 1 degree
    message[21] = 0x00; message[22] = 0x10; message[23] = 0x00;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Steps through the same cameras that shardOf() gives this shard, so seen is read by the
    // thread that writes it: shard 1 of 4 takes 1, 5, 9 and so on.
    for (size_t i = size_t(shard); i < cameras.size(); i += size_t(shardCount)) {
        if (!cameras[i].seen)
            continue; // a camera sends positions once it has been set up
        unsigned sum = 0;
        for (int b = 0; b < 28; ++b)
            sum += message[b];
        // The subtraction wraps and the cast keeps the low byte: the bytes here add up to 162h,
        // which gives DEh.
        message[28] = std::uint8_t(0x40 - sum);
        // Sent from the camera's own socket, so the source address tells the receiver which camera
        // it is; the camera number in the message is 1 for all of them.
        if (sendto(cameras[i].fd, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 29)
            ++stats.positionMessages;
    }
}
