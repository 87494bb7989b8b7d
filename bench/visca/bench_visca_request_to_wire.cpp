// From PTZCamera::setPanVelocity to the datagram's arrival at a loopback peer
// (controller, its send step, UDP transport, kernel), against a raw QUdpSocket write to the same peer in the same run.
// Reports p50 and p99 of each and their ratios.
//
// Each run of the library path measures its own floor, in blocks that take
// turns with its own samples: on a shared machine the round trip drifts by
// tens of percent within a process, and a floor measured once before three
// runs in a row made the later runs look slower than the earlier ones (debug
// off, the same code as the default rules, came out slower). The floor
// measured alone first is still reported, with the ratios against it.
//
// The peer, the camera's end, is a plain POSIX socket that both sides read
// the same way. A QUdpSocket there would be watched by the event loop the
// library runs on, and every library sample would pay for dispatching its
// notifier, which no application has: the camera's socket is in the camera.
// A datagram's arrival is the kernel's receive time stamp of it, so that
// neither side is charged for the time its reader takes to notice: the floor
// reads at once, the library's samples only once the event loop's pass that
// wrote the datagram has ended.
//
// The samples follow each other directly on both sides, with warm caches.
// One more run puts the thread to sleep for a millisecond before every
// sample, the floor's too: that is how a request comes in an application,
// whose event loop waits between a joystick's values.
#include "camera/ptzcamera.h"
#include "connection/ptzudpconnection.h"
#include "visca/viscacameracontroller.h"

#include "receivetime.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int samples = 5000;
// Floor and library samples take turns in blocks of this many; which of the
// two comes first alternates from one pair of blocks to the next.
constexpr int blockSize = 100;
const QHostAddress peerAddress(QStringLiteral("127.0.0.2"));

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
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

// By the argument of BM_SetPanVelocityToPeer: the log rules it runs under,
// and whether each sample (the floor's too) comes after the thread slept.
enum Run { DefaultRules = 0, DebugOff = 1, DebugOn = 2, DefaultRulesAfterSleep = 3 };
constexpr int runCount = 4;
const char *const runNames[runCount] = {"default log rules", "debug off", "debug on", "default, after 1 ms asleep"};
Percentiles controllerResult[runCount];
Percentiles interleavedFloor[runCount]; // measured in turns with controllerResult

// A joystick's next value comes after the event loop waited for it, with
// caches and branch predictors cooled by whatever else ran meanwhile: both
// sides pay for that the same way.
void sleepOneMillisecond()
{
    const timespec t = {0, 1000000};
    nanosleep(&t, nullptr);
}
Percentiles rawResult;

// Nanoseconds on the clock of the kernel's receive time stamps.
qint64 now()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The camera's end of the link, bound to 127.0.0.2 with address reuse (the
// transport binds the same port on every local address).
class Peer
{
public:
    Peer()
        : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int one = 1;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        socklen_t length = sizeof address;
        // A blocking read gives up after 100 ms, as the floor's wait did.
        const timeval timeout = {0, 100000};
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
            || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0
            || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
            || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            std::perror("cannot bind the peer");
            std::abort();
        }
        port = ntohs(address.sin_port);
    }
    ~Peer() { ::close(fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    quint16 localPort() const { return port; }

    // Takes the next datagram, waiting for it or not; false if none came.
    bool take(bool wait)
    {
        senderLength = sizeof sender;
        const ssize_t n = receiveWithTime(fd, buffer, sizeof buffer, &sender, &senderLength,
                                          wait ? 0 : MSG_DONTWAIT, &arrival);
        size = n > 0 ? int(n) : 0;
        if (n <= 0)
            arrival = 0;
        return n > 0;
    }
    const char *data() const { return buffer; }
    int dataSize() const { return size; }
    // When the kernel queued the datagram taken last for this socket, on
    // the clock of now(): its arrival, without the time it took to notice.
    qint64 arrivalTime() const { return arrival; }

    // To the sender of the datagram taken last.
    void reply(const QByteArray &bytes)
    {
        ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&sender),
                 senderLength);
    }

private:
    int fd;
    quint16 port = 0;
    char buffer[2048];
    int size = 0;
    std::int64_t arrival = 0;
    sockaddr_in sender = {};
    socklen_t senderLength = sizeof sender;
};

// A plain-VISCA camera: every command is acknowledged and completed at once,
// inquiries get an answer of the length they ask for.
void answer(Peer &peer)
{
    const QByteArray packet = QByteArray::fromRawData(peer.data(), peer.dataSize());
    if (packet.size() < 3 || (quint8(packet[0]) & 0xF0) != 0x80 || packet[0] == char(0x88))
        return;
    QByteArrayList answers;
    if (packet[1] == 0x01) {
        answers << QByteArray::fromHex("9041ff") << QByteArray::fromHex("9051ff");
    } else if (packet[1] == 0x09) {
        if (packet.mid(2, 2) == QByteArray::fromHex("0612"))
            answers << QByteArray::fromHex("90500000000000000000ff");
        else if (packet.mid(2, 2) == QByteArray::fromHex("0447"))
            answers << QByteArray::fromHex("905000000000ff");
        else if (packet.mid(2, 2) == QByteArray::fromHex("0002"))
            answers << QByteArray::fromHex("905000010513010002ff");
    }
    for (const QByteArray &bytes : answers)
        peer.reply(bytes);
}

// The floor: a datagram written by a QUdpSocket on loopback and read by the
// peer, with a blocking wait for it.
class RawRoundTrip
{
public:
    explicit RawRoundTrip(Peer &peer)
        : peer(peer)
    {
        sender.bind(QHostAddress::LocalHost, 0);
        measure(); // untimed: the first trip of a new socket, as the library's is done before
    }

    // Microseconds.
    double measure()
    {
        const qint64 start = now();
        sender.writeDatagram(packet, peerAddress, peer.localPort());
        if (!peer.take(true))
            return 100000;
        return (peer.arrivalTime() - start) / 1e3;
    }

private:
    Peer &peer;
    QUdpSocket sender;
    const QByteArray packet = QByteArray::fromHex("8101060118140203ff");
};

void serve(Peer &peer, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        while (peer.take(false))
            answer(peer);
    }
}

void BM_SetPanVelocityToPeer(benchmark::State &state)
{
    const int run = int(state.range(0));
    const int rules = run == DefaultRulesAfterSleep ? DefaultRules : run;
    const bool sleepFirst = run == DefaultRulesAfterSleep;
    // What users get; debug output off; debug output on (what every user got
    // while the categories had no default level).
    QLoggingCategory::setFilterRules(rules == DefaultRules ? QString()
                                     : rules == DebugOff  ? QStringLiteral("PTZCameraControl*.debug=false")
                                                          : QStringLiteral("PTZCameraControl*.debug=true"));
    Peer peer;
    PTZCamera camera;
    camera.setCameraID(1);
    camera.setConnectionType(PTZCamera::Network);
    camera.setEnabled(true);
    camera.componentComplete();
    auto *udp = qobject_cast<PTZUdpConnection *>(camera.getConnection());
    auto *controller = dynamic_cast<ViscaCameraController *>(camera.controller());
    if (!udp || !controller) {
        state.SkipWithError("no UDP transport or VISCA controller");
        return;
    }
    udp->setSenderAddress(peerAddress.toString());
    udp->setAddress(QStringLiteral("127.0.0.2:%1").arg(peer.localPort()));
    serve(peer, 500); // greeting, connect, tally, first poll

    // The floor's socket exists during its own blocks only: the event loop
    // would watch it too, and each socket it watches costs the library's
    // samples time in every pass.
    QScopedPointer<RawRoundTrip> floor;
    std::vector<double> latencies;
    std::vector<double> floorLatencies;
    latencies.reserve(samples);
    floorLatencies.reserve(samples);
    const QByteArray velocityCommand = QByteArray::fromHex("81010601");
    double velocity = 0.5;
    QElapsedTimer clock;
    int iteration = 0;
    for (auto _ : state) {
        const int pair = iteration / (2 * blockSize);
        const bool firstBlock = iteration % (2 * blockSize) < blockSize;
        ++iteration;
        if (firstBlock == (pair % 2 == 0)) {
            if (!floor)
                floor.reset(new RawRoundTrip(peer));
            if (sleepFirst)
                sleepOneMillisecond();
            const double microseconds = floor->measure();
            state.SetIterationTime(microseconds / 1e6);
            floorLatencies.push_back(microseconds);
            continue;
        }
        floor.reset();
        // Nothing waits for its answer, nothing is queued at the peer. The
        // answers are taken in single passes of the event loop, so that a
        // sample follows the one before it as closely as the floor's do.
        // serve() would spin for a whole millisecond first, and a sample
        // right after a millisecond of spinning through the loop's passes
        // ran about three times slower throughout, in the request handler,
        // the send step and the kernel's write alike (p99 4-6x the floor's,
        // 1.6x once the spin was gone).
        for (;;) {
            if (peer.take(false)) {
                answer(peer);
                continue;
            }
            if (!controller->commandInPlace(0) && !controller->commandInPlace(1)
                && !controller->awaitsFirstAnswer())
                break;
            QCoreApplication::processEvents();
        }
        velocity = -velocity;
        if (sleepFirst)
            sleepOneMillisecond();
        clock.start();
        const qint64 start = now();
        camera.setPanVelocity(velocity);
        // A drive goes out inside the request; one that waits (behind a
        // packet awaiting its answer) goes from a later pass of the loop.
        double microseconds = 100000;
        while (clock.elapsed() < 100) {
            QCoreApplication::processEvents();
            if (!peer.take(false))
                continue;
            if (peer.dataSize() >= velocityCommand.size()
                && memcmp(peer.data(), velocityCommand.constData(), size_t(velocityCommand.size())) == 0) {
                microseconds = (peer.arrivalTime() - start) / 1e3;
                break;
            }
            answer(peer); // a position poll
        }
        state.SetIterationTime(microseconds / 1e6);
        latencies.push_back(microseconds);
        answer(peer);
    }
    controllerResult[run] = percentiles(latencies);
    interleavedFloor[run] = percentiles(floorLatencies);
    state.counters["p50_us"] = controllerResult[run].p50;
    state.counters["p99_us"] = controllerResult[run].p99;
    state.counters["floor_p50_us"] = interleavedFloor[run].p50;
    state.counters["floor_p99_us"] = interleavedFloor[run].p99;
    camera.setPanVelocity(0);
    serve(peer, 50);
    QLoggingCategory::setFilterRules(QString());
}

void BM_RawUdpFloor(benchmark::State &state)
{
    Peer peer;
    RawRoundTrip floor(peer);
    std::vector<double> latencies;
    latencies.reserve(samples);
    for (auto _ : state) {
        const double microseconds = floor.measure();
        state.SetIterationTime(microseconds / 1e6);
        latencies.push_back(microseconds);
    }
    rawResult = percentiles(latencies);
    state.counters["p50_us"] = rawResult.p50;
    state.counters["p99_us"] = rawResult.p99;
}

} // namespace

BENCHMARK(BM_RawUdpFloor)->UseManualTime()->Iterations(samples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetPanVelocityToPeer)
    ->Arg(DefaultRules)
    ->Arg(DebugOff)
    ->Arg(DebugOn)
    ->Arg(DefaultRulesAfterSleep)
    ->UseManualTime()
    ->Iterations(2 * samples) // half of them the floor's
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Log lines go where the application's go (stderr); run with 2>/dev/null
    // to leave the terminal out of the figure.
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        std::fprintf(stderr, "note: QT_LOGGING_RULES is set and overrides the rules of each run\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (rawResult.p50 > 0 && rawResult.p99 > 0)
        std::printf("\nraw UDP alone, first: p50 %.1f us, p99 %.1f us\n", rawResult.p50, rawResult.p99);
    for (int run = 0; run < runCount; ++run) {
        const Percentiles &library = controllerResult[run];
        const Percentiles &floor = interleavedFloor[run];
        if (library.p50 <= 0 || floor.p50 <= 0 || floor.p99 <= 0)
            continue;
        std::printf("setPanVelocity to peer, %-26s: p50 %.1f us, p99 %.1f us; raw UDP in turns p50 %.1f us, "
                    "p99 %.1f us; ratio p50 %.2f, p99 %.2f",
                    runNames[run], library.p50, library.p99, floor.p50, floor.p99,
                    library.p50 / floor.p50, library.p99 / floor.p99);
        if (rawResult.p50 > 0 && rawResult.p99 > 0)
            std::printf(" (to raw UDP alone: p50 %.2f, p99 %.2f)", library.p50 / rawResult.p50,
                        library.p99 / rawResult.p99);
        std::printf("\n");
    }
    return 0;
}
