// Heap allocations per request and per answer, in steady state, for one
// camera of each protocol against the raw-socket cameras of bench/scale.
// A counting allocator records the callers of every allocation; each one is
// put down to
//   - the library's own: library code asked for it, directly or through a
//     Qt container, string, timer or signal it chose to use;
//   - Qt's socket calls: made inside QUdpSocket/QAbstractSocket/network
//     access code that the library called (the floor: a raw QUdpSocket pays
//     the same, measured below);
//   - Qt's event loop: made by the event dispatcher itself.
// Only the main thread is counted: the HTTP thread of a network access manager
// is not.
// The sites of the library's own allocations are listed (library function ->
// the Qt function it called).
#include "countingallocator.h"
#include "httpcamerapeer.h"
#include "udpcamerapeer.h"

#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QUdpSocket>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr int Requests = 400;
constexpr std::uint16_t viscaPort = 52381;

// Each count in own also has an entry in sites, so the site counts add up to own; socket and loop
// keep no sites.
struct Tally
{
    std::size_t own = 0, socket = 0, loop = 0;
    std::map<std::string, std::size_t> sites;
    void add(const Tally &other)
    {
        own += other.own;
        socket += other.socket;
        loop += other.loop;
        for (const auto &site : other.sites)
            sites[site.first] += site.second;
    }
};

// dladdr() gives a null name for an address without a known symbol, which becomes "?" here. A name
// that does not demangle, such as the C symbol main, is kept as it is, and classify() relies on
// that to recognise main.
static std::string demangled(const char *name)
{
    if (!name)
        return "?";
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && text ? text : name;
    std::free(text);
    // Keep the function, not its parameter list.
    const size_t paren = result.find('(');
    // "QObject::event(QEvent*)" becomes "QObject::event". A name that begins with "(anonymous
    // namespace)" has its first parenthesis at 0 and stays whole instead of being cut to nothing.
    if (paren != std::string::npos && paren > 0 && result.compare(0, 11, "(anonymous ") != 0)
        result.resize(paren);
    return result;
}

// Matches on parts of the name. classify() asks this only about frames outside the executable, so
// a function inside it with Socket in its name is not taken for Qt's.
static bool isQtNetworkInternal(const std::string &name)
{
    return name.find("Socket") != std::string::npos || name.find("QNetwork") != std::string::npos
           || name.find("QHttp") != std::string::npos || name.find("QSsl") != std::string::npos;
}

// Walks each recorded stack from the innermost frame outwards and stops at the first frame that
// lies in this executable. That frame tells who asked; the frames passed on the way tell whether
// the request went through Qt's network code. The function allocates too, so it must run with the
// window closed, and before the next open() discards the records.
static Tally classify()
{
    Dl_info self{};
    dladdr(reinterpret_cast<void *>(&classify), &self);
    Tally tally;
    std::size_t count = 0;
    const counting::Allocation *records = counting::recorded(&count);
    for (std::size_t r = 0; r < count; ++r) {
        const counting::Allocation &record = records[r];
        bool throughSocket = false;
        std::string callee = "malloc";
        bool placed = false;
        // Frame 0 is the recorder, frame 1 the replaced allocation function.
        for (int f = 2; f < record.depth && !placed; ++f) {
            Dl_info info{};
            if (!dladdr(record.frames[f], &info))
                continue;
            const bool inExecutable = info.dli_fname && self.dli_fname && std::strcmp(info.dli_fname, self.dli_fname) == 0;
            const std::string name = demangled(info.dli_sname);
            if (!inExecutable) {
                if (isQtNetworkInternal(name))
                    throughSocket = true;
                // Overwritten at each Qt frame on the way out, so callee ends as the outermost Qt
                // function, the one the executable called. Without a Qt frame in between it stays
                // "malloc".
                if (std::strstr(info.dli_fname, "libQt5") || std::strstr(info.dli_fname, "libQt6"))
                    callee = name;
                continue;
            }
            placed = true;
            // With a harness function or main as the nearest executable frame, no library code
            // lies between it and the allocation, so own is ruled out. Any other executable frame
            // counts as the library's, unless a socket frame was passed first.
            if (name.compare(0, 7, "harness") == 0 || name == "main")
                ++(throughSocket ? tally.socket : tally.loop);
            else if (throughSocket)
                ++tally.socket;
            else {
                ++tally.own;
                ++tally.sites[name + " -> " + callee];
            }
        }
        // No executable frame was found, for instance because the stack is deeper than the
        // MaxFrames recorded.
        if (!placed)
            ++tally.loop;
    }
    return tally;
}

// Pumps the event loop; the harness frame that marks Qt's own loop work.
__attribute__((noinline)) void harnessPump(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // processEvents() with a time limit does not wait for events, so this loop spins until the
    // time is up, even when nothing arrives.
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// classify() recognises the call by the harness prefix of this frame. noinline keeps the frame on
// the stack; inlined, the allocation would appear under the surrounding function.
__attribute__((noinline)) void harnessRawWrite(QUdpSocket &socket, const char *data, int size,
                                               const QHostAddress &to, quint16 port)
{
    socket.writeDatagram(data, size, to, port);
}

// Reads until the socket is empty and returns the number of datagrams that held data, not bytes.
// An empty or failed read adds 0.
__attribute__((noinline)) qint64 harnessRawRead(QUdpSocket &socket, char *buffer, int size, QHostAddress *from)
{
    qint64 total = 0;
    while (socket.hasPendingDatagrams()) {
        // The size is not used; the call is made so that its allocations are part of the floor.
        const qint64 pending = socket.pendingDatagramSize();
        (void)pending;
        total += socket.readDatagram(buffer, size, from) > 0 ? 1 : 0;
    }
    return total;
}

static void printTally(const char *what, const Tally &tally, double per)
{
    // The divisor is 0 when no datagram arrived; dividing by 1 then prints the plain totals.
    if (per <= 0)
        per = 1;
    std::printf("  %-14s %6.2f allocations: library's own %.2f, Qt's socket calls %.2f, Qt's event loop %.2f\n",
                what, double(tally.own + tally.socket + tally.loop) / per, double(tally.own) / per,
                double(tally.socket) / per, double(tally.loop) / per);
    std::vector<std::pair<std::size_t, std::string>> sites;
    for (const auto &site : tally.sites)
        sites.push_back({site.second, site.first});
    std::sort(sites.rbegin(), sites.rend());
    for (size_t i = 0; i < sites.size() && i < 8; ++i)
        std::printf("      %6.2f  %s\n", double(sites[i].first) / per, sites[i].second.c_str());
}

// Configures the camera between classBegin() and componentComplete(), and only then gives its
// connection an address. The connected signal writes through the pointer, so the caller's bool
// must outlive the connection.
static std::unique_ptr<PTZCamera> makeCamera(PTZCamera::Protocol protocol, const QString &address, quint16 port,
                                             bool *connected)
{
    auto camera = std::make_unique<PTZCamera>();
    PTZCameraLimits limits;
    if (protocol == PTZCamera::VISCA || protocol == PTZCamera::FreeD) {
        limits.maxPanSpeed = 0x18;
        limits.maxTiltSpeed = 0x14;
    }
    camera->classBegin();
    camera->setProtocol(protocol);
    camera->setConnectionType(PTZCamera::Network);
    camera->setCameraID(1);
    camera->setLimits(limits);
    camera->setEnabled(true);
    camera->componentComplete();
    PTZCameraConnection *connection = camera->getConnection();
    if (protocol != PTZCamera::Panasonic)
        connection->setProperty("senderAddress", address);
    connection->setProperty("address", address + QLatin1Char(':') + QString::number(port));
    QObject::connect(connection, &PTZCameraConnection::connected, connection, [connected] { *connected = true; });
    return camera;
}

// `answers` reads how many datagrams or replies the camera has sent so far.
template<typename Answers>
static void measure(const char *name, PTZCamera::Protocol protocol, const QString &address, quint16 port,
                    int pumpMs, Answers answers)
{
    bool connected = false;
    auto camera = makeCamera(protocol, address, port, &connected);
    harnessPump(500);
    // Warm-up: every buffer, timer and hash has reached its steady size.
    for (int i = 0; i < 100; ++i) {
        // The sign flips on each pass, so each call asks for a new velocity. The warm-up ends at i
        // = 99 with 0.5 and the measured loop starts at i = 0 with -0.5, so the alternation
        // carries on unbroken.
        camera->setPanVelocity(i % 2 ? 0.5 : -0.5);
        harnessPump(pumpMs);
    }
    Tally request, answer;
    const std::uint64_t answersBefore = answers();
    for (int i = 0; i < Requests; ++i) {
        // Each pass has two windows: the first holds only setPanVelocity(), the second whatever
        // the event loop does in the next pumpMs, answers and timers alike. classify() runs
        // outside both.
        counting::open();
        camera->setPanVelocity(i % 2 ? 0.5 : -0.5);
        counting::close();
        request.add(classify());
        counting::open();
        harnessPump(pumpMs);
        counting::close();
        answer.add(classify());
    }
    const std::uint64_t answered = answers() - answersBefore;
    std::printf("%s (%s%d requests, %llu answers from the camera):\n", name,
                protocol == PTZCamera::PelcoD || protocol == PTZCamera::Panasonic
                    ? ""
                    : (connected ? "connected, " : "NOT connected, "),
                Requests, (unsigned long long)answered);
    printTally("per request", request, Requests);
    if (answered)
        printTally("per answer", answer, double(answered));
    else
        printTally("between requests, per request", answer, Requests);
    // The loop is pumped after the stop while the peer still runs, so the stop can go out; the
    // pump after reset() lets work left over from the deletion run.
    camera->setPanVelocity(0);
    harnessPump(100);
    camera.reset();
    harnessPump(50);
}

static void measureUdp(const char *name, UdpCameraPeer::Protocol peerProtocol, PTZCamera::Protocol protocol)
{
    UdpCameraPeer peer(peerProtocol, 1, viscaPort, nullptr, 1);
    std::string error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    measure(name, protocol, QString::fromStdString(UdpCameraPeer::cameraAddress(0)), viscaPort, 3, [&peer] {
        const UdpCameraPeer::Counts counts = peer.counts();
        return counts.answers + counts.positionMessages;
    });
    peer.stop();
}

static void measureFloor()
{
    UdpCameraPeer peer(UdpCameraPeer::ViscaPlain, 1, viscaPort, nullptr, 1);
    std::string error;
    if (!peer.start(&error))
        std::exit(1);
    QUdpSocket socket;
    socket.bind(QHostAddress::Any, viscaPort, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    const QHostAddress camera(QString::fromStdString(UdpCameraPeer::cameraAddress(0)));
    // The two packets differ only in their seventh byte, and i % 2 takes them in turn, like the
    // alternating velocity in measure().
    static const char drive[][9] = {{'\x81', 1, 6, 1, 0x0C, 0, 1, 3, '\xFF'}, {'\x81', 1, 6, 1, 0x0C, 0, 2, 3, '\xFF'}};
    char buffer[2048];
    QHostAddress from;
    for (int i = 0; i < 100; ++i) { // warm-up
        harnessRawWrite(socket, drive[i % 2], 9, camera, viscaPort);
        socket.waitForReadyRead(50);
        harnessRawRead(socket, buffer, sizeof buffer, &from);
    }
    Tally writes, reads;
    std::uint64_t datagrams = 0;
    for (int i = 0; i < Requests; ++i) {
        counting::open();
        harnessRawWrite(socket, drive[i % 2], 9, camera, viscaPort);
        counting::close();
        writes.add(classify());
        QElapsedTimer timer;
        timer.start();
        std::uint64_t got = 0;
        // VISCA answers a command with an acknowledgement and a completion, hence two datagrams;
        // after 50 ms the pass gives up, and a late one can still be read in a later pass.
        // waitForReadyRead() stays outside the window, so its allocations are not in the floor.
        while (got < 2 && timer.elapsed() < 50) {
            socket.waitForReadyRead(5);
            counting::open();
            got += std::uint64_t(harnessRawRead(socket, buffer, sizeof buffer, &from));
            counting::close();
            reads.add(classify());
        }
        datagrams += got;
    }
    std::printf("Floor, a raw QUdpSocket (writeDatagram of a packet; hasPendingDatagrams, pendingDatagramSize,"
                " readDatagram into a buffer of the caller's):\n");
    printTally("per write", writes, Requests);
    printTally("per read", reads, double(datagrams));
    peer.stop();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    measureFloor();
    measureUdp("VISCA plain", UdpCameraPeer::ViscaPlain, PTZCamera::VISCA);
    measureUdp("VISCA over IP header", UdpCameraPeer::ViscaHeader, PTZCamera::VISCA);
    measureUdp("Pelco-D over UDP", UdpCameraPeer::PelcoD, PTZCamera::PelcoD);
    measureUdp("FreeD", UdpCameraPeer::FreeD, PTZCamera::FreeD);
    {
        // The peer's request count serves as the answer count here. With 100 warm-up and 400
        // measured pumps of 140 ms, this run takes at least 70 s.
        HttpCameraPeer peer(1, nullptr);
        std::string error;
        if (!peer.start(&error))
            return 1;
        // One request per 130 ms at most: each pump covers one.
        measure("Panasonic HTTP", PTZCamera::Panasonic, QString::fromStdString(UdpCameraPeer::cameraAddress(0)),
                peer.port(), 140, [&peer] { return peer.counts().requests; });
        peer.stop();
    }
    return 0;
}
