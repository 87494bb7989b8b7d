// Studio scale: N cameras in one process, 25 velocity updates a second each,
// for VISCA (plain and header form), Pelco-D and FreeD on one UDP port and for
// Panasonic over HTTP, against raw-socket cameras (udpcamerapeer,
// httpcamerapeer) on threads of their own. Beside each run the same sends and
// reads on raw sockets (rawudpfloor, rawhttpfloor) against the same kind of
// peer, in the same process. Prints the library's CPU time and its ratio to
// the floor, the updates that reached the cameras, write-to-wire p50/p99 and
// their ratios to the floor, memory per idle camera and threads. Over UDP,
// an update is on the wire when the kernel queues its datagram for the
// camera's socket (its receive time stamp), not when the peer's thread gets
// round to reading it; over HTTP, when the peer reads the request.
//
//   bench_scale [--seconds=10] [--cameras=100,300,1000] [--panasonic=200]
//               [--protocols=visca,visca-header,pelco,freed,panasonic]
//               [--connect-timeout=5] [--burst] [--receive-buffer=BYTES]
//
// --receive-buffer sets the receive buffer of the library's shared UDP
// socket from outside, right after the first camera opened it.
// By default each camera is updated in its own millisecond of every 40 ms;
// --burst updates all of them in the same millisecond.
//
// Run it in a network namespace of its own (unshare -n, lo up): it binds the
// VISCA port and a thousand loopback addresses.
#include "httpcamerapeer.h"
#include "latencyboard.h"
#include "rawhttpfloor.h"
#include "rawudpfloor.h"
#include "udpcamerapeer.h"

#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr std::uint16_t viscaPort = 52381;
constexpr int ticksPerSecond = 25;
constexpr int PeerShards = 4;
constexpr int RoundMs = 1000 / ticksPerSecond;

struct Options
{
    double seconds = 10;
    std::vector<int> cameras{100, 300, 1000};
    int panasonicCameras = 200;
    std::vector<std::string> protocols{"visca", "visca-header", "pelco", "freed", "panasonic"};
    double connectTimeout = 5;
    bool burst = false;
    int receiveBuffer = 0; // > 0: the library's UDP socket gets this by hand
};

// The receive buffer of the library's shared UDP socket (bound to every
// address on `port`), set from outside as a user could: found among the
// process's descriptors. Returns the size the kernel reports, 0 if not found.
int raiseReceiveBuffer(std::uint16_t port, int bytes)
{
    int granted = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return 0;
    while (dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t length = sizeof type;
        if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            continue;
        bool wildcard = false;
        std::uint16_t bound = 0;
        if (address.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
            bound = ntohs(v6->sin6_port);
        } else if (address.ss_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
            wildcard = v4->sin_addr.s_addr == htonl(INADDR_ANY);
            bound = ntohs(v4->sin_port);
        }
        if (!wildcard || bound != port)
            continue;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        length = sizeof granted;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    }
    closedir(fds);
    return granted;
}

struct Percentiles
{
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles result;
    if (values.empty())
        return result;
    std::sort(values.begin(), values.end());
    result.p50 = values[values.size() / 2];
    result.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return result;
}

struct Phase
{
    int ticks = 0;
    double seconds = 0;
    double cpu = 0; // process CPU minus the peer's thread, seconds
    std::uint64_t requested = 0;
    std::uint64_t delivered = 0;
    Percentiles latency;
    int stopped = 0;
    std::uint64_t rcvbufErrors = 0;
    std::uint64_t refused = 0;
    std::uint64_t sequenceGaps = 0;
    std::uint64_t datagramsAtPeer = 0;
    std::uint64_t busy = 0;
    int receiveBuffer = 0; // as the kernel reports it: the floor's, the library's when set by hand
};

struct LibrarySetup
{
    int connected = -1; // -1: the protocol has no connect (Pelco-D)
    double connectMs = 0;
    double heapPerCameraKiB = 0;
    double rssPerCameraKiB = 0;
    double heapPerCameraAfterRunKiB = 0; // with what the run taught it (sender lists, buffers)
    int threadsBefore = 0, threadsAfter = 0;
};

std::uint64_t rcvbufErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.compare(0, 4, "Udp:") != 0)
            continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "RcvbufErrors")
                return std::stoull(number);
    }
    return 0;
}

long statusField(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0)
            return std::stol(line.substr(length + 1));
    return 0;
}

double heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

void serveFor(double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

PTZCamera::Protocol cameraProtocol(UdpCameraPeer::Protocol protocol)
{
    switch (protocol) {
    case UdpCameraPeer::PelcoD:
        return PTZCamera::PelcoD;
    case UdpCameraPeer::FreeD:
        return PTZCamera::FreeD;
    default:
        return PTZCamera::VISCA;
    }
}

// What an application does for a camera: configure, complete, then point the
// transport at the camera, without returning to the event loop in between.
std::vector<std::unique_ptr<PTZCamera>> createCameras(PTZCamera::Protocol protocol, int n, std::uint16_t port,
                                                      std::vector<char> *connected, int receiveBuffer = 0,
                                                      int *grantedBuffer = nullptr)
{
    PTZCameraLimits limits;
    if (protocol == PTZCamera::VISCA || protocol == PTZCamera::FreeD) {
        limits.maxPanSpeed = 0x18; // the VISCA ranges: pan 01-18h, tilt 01-14h
        limits.maxTiltSpeed = 0x14;
    }
    std::vector<std::unique_ptr<PTZCamera>> cameras;
    cameras.reserve(size_t(n));
    connected->assign(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        auto camera = std::make_unique<PTZCamera>();
        camera->classBegin();
        camera->setProtocol(protocol);
        camera->setConnectionType(PTZCamera::Network);
        camera->setCameraID(1);
        camera->setLimits(limits);
        camera->setEnabled(true);
        camera->componentComplete();
        PTZCameraConnection *connection = camera->getConnection();
        const QString address = QString::fromStdString(UdpCameraPeer::cameraAddress(i));
        if (protocol != PTZCamera::Panasonic)
            connection->setProperty("senderAddress", address);
        connection->setProperty("address", address + QLatin1Char(':') + QString::number(port));
        QObject::connect(connection, &PTZCameraConnection::connected, connection,
                         [connected, i] { (*connected)[size_t(i)] = 1; });
        cameras.push_back(std::move(camera));
        // The shared socket exists once the first camera has opened.
        if (i == 0 && receiveBuffer > 0 && grantedBuffer)
            *grantedBuffer = raiseReceiveBuffer(port, receiveBuffer);
    }
    return cameras;
}

template<typename Peer>
void waitForConnects(const std::vector<char> &connected, double timeout, LibrarySetup *setup)
{
    QElapsedTimer timer;
    timer.start();
    int count = 0;
    while (timer.elapsed() < timeout * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        count = int(std::count(connected.begin(), connected.end(), 1));
        if (count == int(connected.size()))
            break;
    }
    setup->connected = count;
    setup->connectMs = double(timer.elapsed());
}

// 25 updates a second to every camera for `seconds`, through the event loop:
// all cameras at once every 40 ms (burst), or each camera in its own
// millisecond of the 40 (spread), as independent operators would. Returns the
// rounds of 40 ms that ran; `updates` counts the updates made.
int tickCameras(std::vector<std::unique_ptr<PTZCamera>> &cameras, LatencyBoard &board, double seconds,
                bool burst, std::uint64_t *updates)
{
    const int slotCount = burst ? 1 : RoundMs;
    const std::int64_t slotNs = std::int64_t(RoundMs) * 1000000 / slotCount;
    const std::int64_t start = monotonicNs();
    int ticks = 0;
    *updates = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(RoundMs / slotCount);
    // Slots are taken from the clock, not from the timer's count: a late timer
    // catches up, so every camera gets its 25 updates a second.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const std::int64_t due = (monotonicNs() - start) / slotNs;
        for (; ticks <= due; ++ticks) {
            const int slot = ticks % slotCount;
            const double velocity = ((ticks / slotCount) % 2) ? 0.5 : -0.5;
            for (size_t i = size_t(slot); i < cameras.size(); i += size_t(slotCount)) {
                board.requested(int(i));
                cameras[i]->setPanVelocity(velocity);
                ++*updates;
            }
        }
    });
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    tick.start();
    loop.exec();
    tick.stop();
    return ticks / slotCount;
}

void stopCameras(std::vector<std::unique_ptr<PTZCamera>> &cameras, LatencyBoard &board)
{
    board.recording = false;
    for (size_t i = 0; i < cameras.size(); ++i) {
        board.requested(int(i));
        cameras[i]->setPanVelocity(0);
    }
}

// Deleted from inside the event loop, as an application deletes its
// elements: a camera that was asked to move then finishes its last stop in
// the background instead of waiting for it here, one camera after the other.
// `settleSeconds` lets those stops go out before the caller moves on.
void destroyCameras(std::vector<std::unique_ptr<PTZCamera>> &cameras, double settleSeconds = 0.2)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        cameras.clear();
        loop.quit();
    });
    loop.exec();
    serveFor(settleSeconds);
}

// --- UDP protocols -----------------------------------------------------------

bool runLibraryUdp(UdpCameraPeer::Protocol protocol, int n, const Options &options, Phase *phase,
                   LibrarySetup *setup)
{
    LatencyBoard board(n, PeerShards);
    UdpCameraPeer peer(protocol, n, viscaPort, &board, PeerShards);
    std::string error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const double heapBefore = heapInUse();
    const long rssBefore = statusField("VmRSS:");
    setup->threadsBefore = int(statusField("Threads:"));
    std::vector<char> connected;
    auto cameras = createCameras(cameraProtocol(protocol), n, viscaPort, &connected, options.receiveBuffer,
                                 &phase->receiveBuffer);
    if (protocol == UdpCameraPeer::PelcoD)
        serveFor(0.5);
    else
        waitForConnects<UdpCameraPeer>(connected, options.connectTimeout, setup);
    serveFor(0.5); // the first polls after the connect settle
    setup->heapPerCameraKiB = (heapInUse() - heapBefore) / n / 1024.0;
    setup->rssPerCameraKiB = double(statusField("VmRSS:") - rssBefore) / n;
    setup->threadsAfter = int(statusField("Threads:"));
    if (protocol == UdpCameraPeer::PelcoD)
        setup->connected = -1;

    const UdpCameraPeer::Counts before = peer.counts();
    const std::uint64_t dropsBefore = rcvbufErrors();
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double peerBefore = peer.cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    phase->ticks = tickCameras(cameras, board, options.seconds, options.burst, &phase->requested);
    phase->seconds = wall.elapsed() / 1000.0;
    phase->cpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (peer.cpuSeconds() - peerBefore);
    serveFor(0.3); // updates still in flight arrive or are given up
    setup->heapPerCameraAfterRunKiB = (heapInUse() - heapBefore) / n / 1024.0;
    const UdpCameraPeer::Counts after = peer.counts();
    phase->rcvbufErrors = rcvbufErrors() - dropsBefore;
    phase->delivered = after.changes - before.changes;
    phase->refused = after.refused - before.refused;
    phase->sequenceGaps = after.sequenceGaps - before.sequenceGaps;
    phase->datagramsAtPeer = after.datagrams - before.datagrams;

    stopCameras(cameras, board);
    serveFor(1.0);
    peer.stop();
    phase->stopped = peer.counts().stoppedCameras;
    phase->latency = percentiles(board.latenciesUs());
    destroyCameras(cameras);
    return true;
}

bool runFloorUdp(UdpCameraPeer::Protocol protocol, int n, const Options &options, Phase *phase)
{
    LatencyBoard board(n, PeerShards);
    UdpCameraPeer peer(protocol, n, viscaPort, &board, PeerShards);
    RawUdpFloor floor(protocol, n, viscaPort, &board);
    std::string error;
    if (!peer.start(&error) || !floor.open(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const UdpCameraPeer::Counts before = peer.counts();
    const std::uint64_t dropsBefore = rcvbufErrors();
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double peerBefore = peer.cpuSeconds();
    const std::int64_t start = monotonicNs();
    phase->ticks = floor.run(options.seconds, options.burst, &phase->requested);
    phase->seconds = double(monotonicNs() - start) / 1e9;
    phase->cpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (peer.cpuSeconds() - peerBefore);
    phase->receiveBuffer = floor.receiveBufferBytes();
    floor.drain(0.3);
    const UdpCameraPeer::Counts after = peer.counts();
    phase->rcvbufErrors = rcvbufErrors() - dropsBefore;
    phase->delivered = after.changes - before.changes;
    phase->refused = after.refused - before.refused;
    phase->datagramsAtPeer = after.datagrams - before.datagrams;
    board.recording = false;
    floor.stopAll(1.0);
    peer.stop();
    phase->stopped = peer.counts().stoppedCameras;
    phase->latency = percentiles(board.latenciesUs());
    return true;
}

// --- Panasonic over HTTP -----------------------------------------------------

bool runLibraryHttp(int n, const Options &options, Phase *phase, LibrarySetup *setup)
{
    LatencyBoard board(n);
    HttpCameraPeer peer(n, &board);
    std::string error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const double heapBefore = heapInUse();
    const long rssBefore = statusField("VmRSS:");
    setup->threadsBefore = int(statusField("Threads:"));
    std::vector<char> connected;
    auto cameras = createCameras(PTZCamera::Panasonic, n, peer.port(), &connected);
    serveFor(1.0); // the requests of the start-up (focus, position) go out
    setup->heapPerCameraKiB = (heapInUse() - heapBefore) / n / 1024.0;
    setup->rssPerCameraKiB = double(statusField("VmRSS:") - rssBefore) / n;
    setup->threadsAfter = int(statusField("Threads:"));

    const HttpCameraPeer::Counts before = peer.counts();
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double peerBefore = peer.cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    phase->ticks = tickCameras(cameras, board, options.seconds, options.burst, &phase->requested);
    phase->seconds = wall.elapsed() / 1000.0;
    phase->cpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (peer.cpuSeconds() - peerBefore);
    serveFor(0.3);
    setup->heapPerCameraAfterRunKiB = (heapInUse() - heapBefore) / n / 1024.0;
    const HttpCameraPeer::Counts after = peer.counts();
    phase->delivered = after.changes - before.changes;
    phase->busy = after.busy - before.busy;
    phase->datagramsAtPeer = after.requests - before.requests;
    stopCameras(cameras, board);
    serveFor(1.0);
    // Gone while the peer still answers their last stops, within the bound
    // a retired controller is kept for.
    destroyCameras(cameras, 3.5);
    peer.stop();
    phase->stopped = peer.counts().stoppedCameras;
    phase->latency = percentiles(board.latenciesUs());
    return true;
}

bool runFloorHttp(int n, const Options &options, Phase *phase)
{
    LatencyBoard board(n);
    HttpCameraPeer peer(n, &board);
    std::string error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    RawHttpFloor floor(n, peer.port(), &board);
    if (!floor.open(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const HttpCameraPeer::Counts before = peer.counts();
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double peerBefore = peer.cpuSeconds();
    const std::int64_t start = monotonicNs();
    phase->ticks = floor.run(options.seconds, options.burst, &phase->requested);
    phase->seconds = double(monotonicNs() - start) / 1e9;
    phase->cpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (peer.cpuSeconds() - peerBefore);
    floor.drain(0.3);
    const HttpCameraPeer::Counts after = peer.counts();
    phase->delivered = after.changes - before.changes;
    phase->busy = after.busy - before.busy;
    phase->datagramsAtPeer = after.requests - before.requests;
    board.recording = false;
    floor.stopAll(1.0);
    peer.stop();
    phase->stopped = peer.counts().stoppedCameras;
    phase->latency = percentiles(board.latenciesUs());
    return true;
}

// --- Report ------------------------------------------------------------------

double ratio(double value, double floor)
{
    return floor > 0 ? value / floor : 0;
}

void printPhase(const char *label, const Phase &phase, const Phase *floor, int n)
{
    const double cpuPerSecond = phase.seconds > 0 ? phase.cpu / phase.seconds : 0;
    std::printf("  %-8s CPU %.3f s/s", label, cpuPerSecond);
    if (floor)
        std::printf(" (%.2fx floor)", ratio(cpuPerSecond, floor->seconds > 0 ? floor->cpu / floor->seconds : 0));
    std::printf(", rounds %d/%d, delivered %.1f %% (%llu/%llu), write-to-wire p50 %.1f us", phase.ticks,
                int(phase.seconds * ticksPerSecond + 0.5),
                phase.requested ? 100.0 * double(phase.delivered) / double(phase.requested) : 0.0,
                (unsigned long long)phase.delivered, (unsigned long long)phase.requested, phase.latency.p50);
    if (floor)
        std::printf(" (%.2fx)", ratio(phase.latency.p50, floor->latency.p50));
    std::printf(" p99 %.1f us", phase.latency.p99);
    if (floor)
        std::printf(" (%.2fx)", ratio(phase.latency.p99, floor->latency.p99));
    std::printf(", stopped %d/%d, at the cameras %.1f datagrams or requests per update", phase.stopped, n,
                phase.requested ? double(phase.datagramsAtPeer) / double(phase.requested) : 0.0);
    if (phase.rcvbufErrors)
        std::printf(", RcvbufErrors %llu", (unsigned long long)phase.rcvbufErrors);
    if (phase.refused)
        std::printf(", refused %llu", (unsigned long long)phase.refused);
    if (phase.sequenceGaps)
        std::printf(", sequence numbers out of order %llu", (unsigned long long)phase.sequenceGaps);
    if (phase.busy)
        std::printf(", busy (eR2) %llu", (unsigned long long)phase.busy);
    if (phase.receiveBuffer)
        std::printf(", receive buffer %d bytes", phase.receiveBuffer);
    std::printf("\n");
}

void printRun(const char *name, int n, const LibrarySetup &setup, const Phase &library, const Phase &floor)
{
    std::printf("%s, %d cameras:", name, n);
    if (setup.connected >= 0)
        std::printf(" connected %d/%d after %.0f ms;", setup.connected, n, setup.connectMs);
    std::printf(" idle camera %.1f KiB heap (%.1f KiB after the run), %.1f KiB RSS; threads %d -> %d\n",
                setup.heapPerCameraKiB, setup.heapPerCameraAfterRunKiB, setup.rssPerCameraKiB,
                setup.threadsBefore, setup.threadsAfter);
    printPhase("library", library, &floor, n);
    printPhase("floor", floor, nullptr, n);
    std::fflush(stdout);
}

std::vector<int> parseList(const std::string &text)
{
    std::vector<int> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        values.push_back(std::stoi(item));
    return values;
}

bool parseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char *name) -> const char * {
            const size_t length = std::strlen(name);
            return arg.compare(0, length, name) == 0 ? arg.c_str() + length : nullptr;
        };
        if (const char *v = value("--seconds="))
            options->seconds = std::stod(v);
        else if (const char *v = value("--cameras="))
            options->cameras = parseList(v);
        else if (const char *v = value("--panasonic="))
            options->panasonicCameras = std::stoi(v);
        else if (const char *v = value("--receive-buffer="))
            options->receiveBuffer = std::stoi(v);
        else if (arg == "--burst")
            options->burst = true;
        else if (const char *v = value("--connect-timeout="))
            options->connectTimeout = std::stod(v);
        else if (const char *v = value("--protocols=")) {
            options->protocols.clear();
            std::istringstream in(v);
            std::string item;
            while (std::getline(in, item, ','))
                options->protocols.push_back(item);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds=S] [--cameras=N,N,...] [--panasonic=N]"
                         " [--protocols=visca,visca-header,pelco,freed,panasonic] [--connect-timeout=S] [--burst]"
                         " [--receive-buffer=BYTES]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
        return 2;
    // A thousand cameras and their peers need more descriptors than the default.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    QCoreApplication app(argc, argv);
    std::printf("%.0f s per run, %d updates a second per camera (%s); CPU is the process's minus the camera"
                " peer's thread, per second of the run; the floor is raw sockets doing the same in this"
                " process\n\n",
                options.seconds, ticksPerSecond, options.burst ? "all cameras together" : "spread over each 40 ms");
    const struct
    {
        const char *option;
        const char *name;
        UdpCameraPeer::Protocol protocol;
    } udpRuns[] = {
        {"visca", "VISCA plain", UdpCameraPeer::ViscaPlain},
        {"visca-header", "VISCA over IP header", UdpCameraPeer::ViscaHeader},
        {"pelco", "Pelco-D over UDP", UdpCameraPeer::PelcoD},
        {"freed", "FreeD", UdpCameraPeer::FreeD},
    };
    for (const std::string &wanted : options.protocols) {
        for (const auto &run : udpRuns) {
            if (wanted != run.option)
                continue;
            for (int n : options.cameras) {
                Phase library, floor;
                LibrarySetup setup;
                if (!runLibraryUdp(run.protocol, n, options, &library, &setup)
                    || !runFloorUdp(run.protocol, n, options, &floor))
                    return 1;
                printRun(run.name, n, setup, library, floor);
            }
        }
        if (wanted == "panasonic") {
            Phase library, floor;
            LibrarySetup setup;
            const int n = options.panasonicCameras;
            if (!runLibraryHttp(n, options, &library, &setup) || !runFloorHttp(n, options, &floor))
                return 1;
            printRun("Panasonic HTTP", n, setup, library, floor);
        }
    }
    return 0;
}
