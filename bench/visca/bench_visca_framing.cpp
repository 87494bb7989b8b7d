// Framing a 10 MB VISCA byte stream (answers, commands, garbage, overlong
// runs) through the transport base's framing with the VISCA parser, as a
// serial line delivers it in 4 KB reads, against memchr for 0xFF over the same
// bytes: the floor of any terminator search.
#include "connection/ptzcameraconnection.h"
#include "visca/viscaframing.h"

using ParseResult = PTZCameraConnection::ParseResult;

#include <benchmark/benchmark.h>

#include <QIODevice>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr int streamSize = 10 * 1024 * 1024;
constexpr int readSize = 4096;

QByteArray makeStream()
{
    static const QByteArray pieces[] = {
        QByteArray::fromHex("9041ff"), QByteArray::fromHex("9051ff"), QByteArray::fromHex("906104ff"),
        QByteArray::fromHex("905000010513010002ff"), QByteArray::fromHex("905000000001000000 02ff"),
        QByteArray::fromHex("8101060118140203ff"), QByteArray::fromHex("8101060200000203020700000000ff"),
    };
    QRandomGenerator random(42);
    QByteArray stream;
    stream.reserve(streamSize + 64);
    while (stream.size() < streamSize) {
        const quint32 pick = random.bounded(10);
        if (pick < 7) {
            stream.append(pieces[pick]);
        } else if (pick < 9) {
            const int n = int(random.bounded(1, 8)); // line noise
            for (int i = 0; i < n; ++i)
                stream.append(char(random.bounded(256)));
        } else {
            stream.append(char(0x81)); // a start byte that never terminates
            stream.append(QByteArray(20, '\x01'));
        }
    }
    stream.resize(streamSize);
    return stream;
}

const QByteArray &stream()
{
    static const QByteArray bytes = makeStream();
    return bytes;
}

enum class Receiver { Signal, None, DeviceOnly, Sink };

// A serial line's bytes as they arrive: a sequential device that hands out
// the part of the stream fed so far, straight from the stream's memory, so
// that what is measured is one copy out of the device and the framing, not
// an in-memory buffer growing by 10 MB every pass.
class LineDevice : public QIODevice
{
public:
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return fed - at + QIODevice::bytesAvailable(); }
    void feed(const char *bytes, int size)
    {
        if (!stream)
            stream = bytes;
        fed = bytes + size - stream;
    }
    void rewind() { stream = nullptr, at = fed = 0; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min(maxSize, fed - at);
        std::memcpy(data, stream + at, size_t(n));
        at += n;
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

private:
    const char *stream = nullptr;
    qint64 at = 0;
    qint64 fed = 0;
};

// The base class's stream transport over an in-memory device.
class StreamConnection : public PTZCameraConnection, private PTZCameraConnection::PacketSink
{
public:
    explicit StreamConnection(Receiver receiver)
    {
        const bool parse = receiver != Receiver::DeviceOnly;
        device.reset(new LineDevice);
        device->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        if (parse)
            setPackerParser(visca::parsePacket);
        else // every read is garbage: what the device and the buffer cost alone
            setPackerParser([](const char *data, int size) {
                ParseResult result;
                result.next = data + size;
                return result;
            });
        if (receiver == Receiver::Signal)
            connect(this, &PTZCameraConnection::packetRead, this, [this](const QByteArray &) { ++packets; });
        else if (receiver == Receiver::Sink)
            setPacketSink(this);
    }
    void packetReceived(const QByteArray &) override { ++packets; }
    void feed(const char *bytes, int size)
    {
        static_cast<LineDevice *>(device.data())->feed(bytes, size);
        onBytesRead();
    }
    void rewind() { static_cast<LineDevice *>(device.data())->rewind(); }
    qint64 packets = 0;
};

std::map<std::string, double> nsPerByte;

void recordRate(benchmark::State &state)
{
    state.SetBytesProcessed(state.iterations() * qint64(streamSize));
}

void BM_Framing(benchmark::State &state)
{
    const QByteArray &bytes = stream();
    StreamConnection connection(Receiver(state.range(0)));
    for (auto _ : state) {
        connection.rewind();
        connection.packets = 0;
        for (int at = 0; at < bytes.size(); at += readSize)
            connection.feed(bytes.constData() + at, qMin(readSize, bytes.size() - at));
        benchmark::DoNotOptimize(connection.packets);
    }
    state.counters["packets"] = double(connection.packets);
    recordRate(state);
}

void BM_MemchrFloor(benchmark::State &state)
{
    const QByteArray &bytes = stream();
    for (auto _ : state) {
        qint64 terminators = 0;
        const char *p = bytes.constData();
        const char *const end = p + bytes.size();
        while ((p = static_cast<const char *>(std::memchr(p, 0xFF, size_t(end - p))))) {
            ++terminators;
            ++p;
        }
        benchmark::DoNotOptimize(terminators);
        state.counters["terminators"] = double(terminators);
    }
    recordRate(state);
}

// Keeps the real time per iteration of each benchmark, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nsPerByte[run.benchmark_name().substr(0, run.benchmark_name().find("/min_time"))] =
                    run.real_accumulated_time / double(run.iterations) * 1e9 / streamSize;
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// Argument 3: the packets go to a packet sink, as they go to a controller;
// 0: a receiver is connected to packetRead (any other receiver), which adds
// Qt's signal emission per packet; 1: nobody takes them; 2: no parsing
// either, only the in-memory device and the receive buffer.
BENCHMARK(BM_Framing)->Arg(3)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemchrFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    stream();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double framing = nsPerByte["BM_Framing/3"];
    const double signal = nsPerByte["BM_Framing/0"];
    const double silent = nsPerByte["BM_Framing/1"];
    const double deviceOnly = nsPerByte["BM_Framing/2"];
    const double floor = nsPerByte["BM_MemchrFloor"];
    if (framing > 0 && signal > 0 && silent > 0 && floor > 0)
        std::printf("\nVISCA framing into a packet sink: %.3f ns/byte, memchr floor: %.3f ns/byte, ratio %.1f"
                    " (through packetRead: %.3f ns/byte, ratio %.1f; nobody taking the packets: %.3f ns/byte,"
                    " ratio %.1f; the device and buffer alone: %.3f ns/byte, ratio %.1f)\n",
                    framing, floor, framing / floor, signal, signal / floor, silent, silent / floor,
                    deviceOnly, deviceOnly / floor);
    return 0;
}
