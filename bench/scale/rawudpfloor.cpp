/*
 * Sends camera commands as datagrams from one UDP socket and counts what comes back. After open(),
 * run() lets serve() work through time slots: update() builds the drive packet for the chosen
 * protocol, and send() adds the header if there is one and addresses the camera. Nothing waits for
 * a reply, so there is no pacing or in-flight state; readPending() merely empties the socket. The
 * only state kept per camera is the sequence number of the header protocol.
 */
#include "rawudpfloor.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr int ReceiveBuffer = 4 * 1024 * 1024;
constexpr int PollEveryTicks = 5; // the library polls positions every 200 ms while moving
} // namespace

RawUdpFloor::RawUdpFloor(UdpCameraPeer::Protocol protocol, int cameras, std::uint16_t port,
                         LatencyBoard *board)
    : protocol(protocol), cameras(cameras), port(port), board(board), sequence(size_t(cameras), 0)
{
}

RawUdpFloor::~RawUdpFloor()
{
    for (int f : {fd, epollFd, timerFd})
        if (f >= 0)
            close(f);
}

bool RawUdpFloor::open(std::string *error)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The floor is what a socket can do: given the buffer a studio needs.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    // Linux caps the request at net.core.rmem_max and reports twice the size.
    socklen_t length = sizeof grantedBuffer;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &grantedBuffer, &length);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = std::string("raw floor cannot bind: ") + std::strerror(errno);
        return false;
    }
    epollFd = epoll_create1(0);
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    event.data.fd = timerFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &event);
    return true;
}

// The packet needs at least 2 bytes, as packet[1] is examined, and at most 56, as 8 of the 64
// bytes may go to the header. The longest one passed here has 9.
void RawUdpFloor::send(int camera, const unsigned char *packet, int size)
{
    unsigned char datagram[64];
    int length = 0;
    if (protocol == UdpCameraPeer::ViscaHeader) {
        // Each camera counts its own datagrams, commands and inquiries alike, and the number goes
        // out high byte first: 258 becomes 00 00 01 02. The second header byte is 0x10 for an
        // inquiry (packet[1] is 0x09) and 0x00 for a command.
        const std::uint32_t number = sequence[size_t(camera)]++;
        const unsigned char header[8] = {0x01, std::uint8_t(packet[1] == 0x09 ? 0x10 : 0x00), 0x00,
                                         std::uint8_t(size), std::uint8_t(number >> 24),
                                         std::uint8_t(number >> 16), std::uint8_t(number >> 8),
                                         std::uint8_t(number)};
        std::memcpy(datagram, header, 8);
        length = 8;
    }
    // Without the header, length is still 0 and the packet goes out bare.
    std::memcpy(datagram + length, packet, size_t(size));
    length += size;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = UdpCameraPeer::cameraInAddr(camera);
    sendto(fd, datagram, size_t(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void RawUdpFloor::update(int camera, int direction)
{
    // Noted before the packet leaves; afterwards, the peer could receive it first and find no new
    // request to time.
    if (board)
        board->requested(camera);
    if (protocol == UdpCameraPeer::PelcoD) {
        unsigned char frame[7] = {0xFF, 0x01, 0x00, std::uint8_t(direction > 0 ? 0x02 : direction < 0 ? 0x04 : 0x00),
                                  std::uint8_t(direction ? 0x1F : 0x00), 0x00, 0x00};
        // The checksum is the sum of bytes 1 to 5 modulo 256, without the leading 0xFF. For a
        // positive direction: 0x01 + 0x00 + 0x02 + 0x1F + 0x00 = 0x22.
        frame[6] = std::uint8_t(frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
        send(camera, frame, 7);
        return;
    }
    // Pan only: the tilt byte stays 0x03, which means stop. Direction 0 sets the pan byte to 0x03
    // as well, with speed 0.
    const unsigned char drive[9] = {0x81, 0x01, 0x06, 0x01, std::uint8_t(direction ? 0x0C : 0x00), 0x00,
                                    std::uint8_t(direction > 0 ? 0x02 : direction < 0 ? 0x01 : 0x03), 0x03,
                                    0xFF};
    send(camera, drive, 9);
}

void RawUdpFloor::readPending()
{
    unsigned char buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        // The socket is non-blocking, so an empty queue ends the loop with an error. An empty
        // datagram returns 0 and is still counted.
        if (got < 0)
            return;
        ++received;
    }
}

void RawUdpFloor::serve(double seconds, bool ticking, int *ticks, int slotCount, std::uint64_t *updates)
{
    static const unsigned char panTiltInquiry[] = {0x81, 0x09, 0x06, 0x12, 0xFF};
    static const unsigned char zoomInquiry[] = {0x81, 0x09, 0x04, 0x47, 0xFF};
    const std::int64_t start = monotonicNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    // When not ticking the timer stays off; socket events and the 10 ms timeout of epoll_wait are
    // enough to collect replies until the end.
    if (ticking) {
        itimerspec period{};
        period.it_interval.tv_nsec = 40 * 1000000 / slotCount;
        period.it_value.tv_nsec = period.it_interval.tv_nsec;
        timerfd_settime(timerFd, 0, &period, nullptr);
    }
    epoll_event events[4];
    while (monotonicNs() < end) {
        const int ready = epoll_wait(epollFd, events, 4, 10);
        for (int e = 0; e < ready; ++e) {
            if (events[e].data.fd == fd) {
                readPending();
                continue;
            }
            std::uint64_t expirations = 0;
            // Slots come from the clock, as in the library run; late ones catch up.
            const std::int64_t slotNs = std::int64_t(40) * 1000000 / slotCount;
            // Reading the count clears the timer's readiness; otherwise epoll would report it
            // again at once.
            if (read(timerFd, &expirations, sizeof expirations) != sizeof expirations || !ticking)
                continue;
            // The clock is read anew for each slot, so slots that fall due while packets are being
            // sent are caught up in the same pass. *ticks must be 0 on entry, because the time is
            // measured from this call's start.
            for (; *ticks <= (monotonicNs() - start) / slotNs; ++*ticks) {
            const int tick = *ticks;
            // Tick 45 with 40 slots is slot 5 of round 1 and moves cameras 5, 45, 85 and so on in
            // the positive direction. In burst mode there is one slot, so each tick is a round for
            // all cameras.
            const int slot = tick % slotCount, round = tick / slotCount;
            // Polling counts rounds of 40 ms, not slots: rounds 0, 5, 10 and so on. Pelco-D
            // cameras are not polled.
            const bool polls = (protocol == UdpCameraPeer::ViscaPlain || protocol == UdpCameraPeer::ViscaHeader)
                               && round % PollEveryTicks == 0;
            for (int camera = slot; camera < cameras; camera += slotCount) {
                // The direction flips each round, so that each update carries a changed value for
                // the peer to time.
                update(camera, (round % 2) ? 1 : -1);
                if (updates)
                    ++*updates;
                if (polls) {
                    send(camera, panTiltInquiry, sizeof panTiltInquiry);
                    send(camera, zoomInquiry, sizeof zoomInquiry);
                }
            }
            }
            // Replies that came in during the sends are taken out now, before they pile up in the
            // receive buffer.
            readPending();
        }
    }
    itimerspec off{};
    timerfd_settime(timerFd, 0, &off, nullptr);
}

int RawUdpFloor::run(double seconds, bool burst, std::uint64_t *updates)
{
    int ticks = 0;
    const int slotCount = burst ? 1 : 40;
    *updates = 0;
    serve(seconds, true, &ticks, slotCount, updates);
    // A round cut short by the end of the run is not counted.
    return ticks / slotCount;
}

void RawUdpFloor::stopAll(double drainSeconds)
{
    // The stops go out at once, one datagram per camera, and are not repeated; the serve() call
    // below only gathers replies.
    for (int camera = 0; camera < cameras; ++camera)
        update(camera, 0);
    int ticks = 0;
    serve(drainSeconds, false, &ticks);
}
