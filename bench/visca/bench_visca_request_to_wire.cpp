// From PTZCamera::setPanVelocity to the datagram's arrival at a loopback peer
// (controller, its send step in the event loop's next pass, UDP transport,
// kernel), against a raw QUdpSocket write-to-receive between two loopback
// sockets in the same run. Reports p50 and p99 of each and their ratios.
//
// Each run of the library path measures its own floor, in blocks that take
// turns with its own samples: on a shared machine the round trip drifts by
// tens of percent within a process, and a floor measured once before three
// runs in a row made the later runs look slower than the earlier ones (debug
// off, the same code as the default rules, came out slower). The floor
// measured alone first is still reported, with the ratios against it.
#include "camera/ptzcamera.h"
#include "connection/ptzudpconnection.h"
#include "visca/viscacameracontroller.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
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

// By the argument of BM_SetPanVelocityToPeer: the log rules it runs under.
enum LogRules { DefaultRules = 0, DebugOff = 1, DebugOn = 2 };
const char *const logRuleNames[] = {"default log rules", "debug off", "debug on"};
Percentiles controllerResult[3];
Percentiles interleavedFloor[3]; // measured in turns with controllerResult
Percentiles rawResult;

QUdpSocket *bindPeer()
{
    auto *peer = new QUdpSocket;
    if (!peer->bind(peerAddress, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        std::fprintf(stderr, "cannot bind the peer: %s\n", qPrintable(peer->errorString()));
        std::abort();
    }
    return peer;
}

// A plain-VISCA camera: every command is acknowledged and completed at once,
// inquiries get an answer of the length they ask for.
void answer(QUdpSocket &peer, const QNetworkDatagram &datagram)
{
    const QByteArray packet = datagram.data();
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
        peer.writeDatagram(bytes, datagram.senderAddress(), quint16(datagram.senderPort()));
}

// The floor: a datagram written by one socket and read by another, both
// QUdpSockets on loopback, with a blocking wait for it.
class RawRoundTrip
{
public:
    RawRoundTrip()
        : peer(bindPeer())
    {
        sender.bind(QHostAddress::LocalHost, 0);
        measure(); // untimed: the first trip of new sockets, as the library's is done before
    }

    // Microseconds.
    double measure()
    {
        clock.start();
        sender.writeDatagram(packet, peerAddress, peer->localPort());
        peer->waitForReadyRead(100);
        const QNetworkDatagram datagram = peer->receiveDatagram();
        const double microseconds = clock.nsecsElapsed() / 1e3;
        benchmark::DoNotOptimize(datagram.data().size());
        return microseconds;
    }

private:
    QScopedPointer<QUdpSocket> peer;
    QUdpSocket sender;
    const QByteArray packet = QByteArray::fromHex("8101060118140203ff");
    QElapsedTimer clock;
};

void serve(QUdpSocket &peer, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        while (peer.hasPendingDatagrams())
            answer(peer, peer.receiveDatagram());
    }
}

void BM_SetPanVelocityToPeer(benchmark::State &state)
{
    const int rules = int(state.range(0));
    // What users get; debug output off; debug output on (what every user got
    // while the categories had no default level).
    QLoggingCategory::setFilterRules(rules == DefaultRules ? QString()
                                     : rules == DebugOff  ? QStringLiteral("PTZCameraControl*.debug=false")
                                                          : QStringLiteral("PTZCameraControl*.debug=true"));
    QScopedPointer<QUdpSocket> peer(bindPeer());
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
    udp->setAddress(QStringLiteral("127.0.0.2:%1").arg(peer->localPort()));
    serve(*peer, 500); // greeting, connect, tally, first poll

    // The floor's sockets exist during its own blocks only: the event loop
    // would watch them too, and each socket it watches costs the library's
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
                floor.reset(new RawRoundTrip);
            const double microseconds = floor->measure();
            state.SetIterationTime(microseconds / 1e6);
            floorLatencies.push_back(microseconds);
            continue;
        }
        floor.reset();
        // Nothing waits for its answer, nothing is queued at the peer.
        while (controller->commandInPlace(0) || controller->commandInPlace(1)
               || controller->awaitsFirstAnswer() || peer->hasPendingDatagrams())
            serve(*peer, 1);
        velocity = -velocity;
        // Made before the clock starts: the floor makes none (an empty one
        // allocates).
        QNetworkDatagram datagram;
        clock.start();
        camera.setPanVelocity(velocity);
        // The send step runs in the event loop's next pass, as it does in an
        // application that returns to its loop after setting the velocity.
        while (clock.elapsed() < 100) {
            QCoreApplication::processEvents();
            if (!peer->hasPendingDatagrams())
                continue;
            datagram = peer->receiveDatagram();
            if (datagram.data().startsWith(velocityCommand))
                break;
            answer(*peer, datagram); // a position poll
            datagram = QNetworkDatagram();
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
        answer(*peer, datagram);
    }
    controllerResult[rules] = percentiles(latencies);
    interleavedFloor[rules] = percentiles(floorLatencies);
    state.counters["p50_us"] = controllerResult[rules].p50;
    state.counters["p99_us"] = controllerResult[rules].p99;
    state.counters["floor_p50_us"] = interleavedFloor[rules].p50;
    state.counters["floor_p99_us"] = interleavedFloor[rules].p99;
    camera.setPanVelocity(0);
    serve(*peer, 50);
    QLoggingCategory::setFilterRules(QString());
}

void BM_RawUdpFloor(benchmark::State &state)
{
    RawRoundTrip floor;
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
    for (int rules : {DefaultRules, DebugOff, DebugOn}) {
        const Percentiles &library = controllerResult[rules];
        const Percentiles &floor = interleavedFloor[rules];
        if (library.p50 <= 0 || floor.p50 <= 0 || floor.p99 <= 0)
            continue;
        std::printf("setPanVelocity to peer, %-17s: p50 %.1f us, p99 %.1f us; raw UDP in turns p50 %.1f us, "
                    "p99 %.1f us; ratio p50 %.2f, p99 %.2f",
                    logRuleNames[rules], library.p50, library.p99, floor.p50, floor.p99,
                    library.p50 / floor.p50, library.p99 / floor.p99);
        if (rawResult.p50 > 0 && rawResult.p99 > 0)
            std::printf(" (to raw UDP alone: p50 %.2f, p99 %.2f)", library.p50 / rawResult.p50,
                        library.p99 / rawResult.p99);
        std::printf("\n");
    }
    return 0;
}
