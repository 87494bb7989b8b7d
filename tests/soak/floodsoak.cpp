/*
 * Checks that a camera can still be steered and stopped while a virtual one floods its controller
 * with traffic. runFloodSoak hands the chosen transports one after another to runOne, which sets
 * up the camera pair, sees it move, starts the flood, drives changing velocities and finally asks
 * for a stop. Meanwhile countMessage, installed as Qt's message handler, adds up the log in the
 * shared logCount, which runOne clears when the flood begins and copies into its Result at the
 * end. A transport passes when requests kept flowing, the log stayed within its budget, and the
 * stop arrived and held.
 */
#include "floodsoak.h"

#include "simcontrol.h"
#include "simflood.h"
#include "simfrontend.h"
#include "soakcamera.h"
#include "viscasim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <cstdio>

namespace {

struct Transport
{
    const char *name;
    bool serial;
    ViscaSim::IpForm form;
};

const Transport transports[] = {
    {"visca-udp-header", false, ViscaSim::IpForm::HeaderOnly},
    {"visca-udp-plain", false, ViscaSim::IpForm::PlainOnly},
    {"visca-serial", true, ViscaSim::IpForm::Both},
};

constexpr qint64 LogBudgetPerMinute = 1000 * 1000;
// Requests are asked for every 200 ms; a longer silence than this means the
// controller stopped sending.
constexpr qint64 LongestAllowedGapMs = 2000;
constexpr int StopWithinMs = 3000;

// What the process logs, as the default message handler would print it.
struct LogCount
{
    qint64 bytes = 0;
    qint64 lines = 0;
    int echoed = 0;
    QHash<QString, qint64> bytesBySource; // a line's first words, digits masked

    void clear() { *this = LogCount(); }
};
// Shared by the message handler and runOne, since a handler is a plain function and cannot carry
// state of its own.
LogCount logCount;
QtMessageHandler previousHandler = nullptr;
constexpr int EchoedLines = 10;
FILE *logFile = nullptr; // every line, when asked for

// Stands in for the previous handler, so apart from the first ten messages after each clear()
// nothing is passed on to it. The size is that of the formatted line in UTF-8 plus one byte for
// the newline.
void countMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = qFormatLogMessage(type, context, message);
    const qint64 size = line.toUtf8().size() + 1;
    logCount.bytes += size;
    ++logCount.lines;
    // Masks two-digit hex bytes and decimal numbers, so that lines differing only in their values
    // count as one source: "got 81 0A from 52381" becomes "got # # from #".
    static const QRegularExpression digits(QStringLiteral("\\b[0-9A-F]{2}\\b|[0-9]+"));
    QString source = line.left(60);
    source.replace(digits, QStringLiteral("#"));
    logCount.bytesBySource[source] += size;
    if (logFile)
        std::fprintf(logFile, "%s\n", line.toUtf8().constData());
    // The first few lines of a run are shown, so a failure can be read.
    if (logCount.echoed < EchoedLines && previousHandler) {
        ++logCount.echoed;
        previousHandler(type, context, message);
    }
}

// Runs the event loop until the condition holds or the time is up. The condition is tested before
// the clock, so one that comes true during the last round still counts.
bool waitFor(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

void spin(int ms)
{
    waitFor([] { return false; }, ms);
}

void setVelocity(QObject *camera, double pan, double tilt, double zoom)
{
    camera->setProperty("panVelocity", pan);
    camera->setProperty("tiltVelocity", tilt);
    camera->setProperty("zoomVelocity", zoom);
}

struct Result
{
    qint64 logBytes = 0;
    qint64 logLines = 0;
    qint64 budget = 0;
    SimFlood::Counters flood;
    int requests = 0;
    qint64 longestGapMs = 0;
    bool movedBeforeStop = false;
    qint64 stopMs = -1; // -1: the stop never reached the camera
    bool stillStopped = false;
    QList<QPair<qint64, QString>> topSources;
};

// One transport: 2 = could not start.
int runOne(QQmlEngine &engine, const Transport &transport, const FloodSoakOptions &options, const QString &host,
           Result &result)
{
    // Lives on the stack for the whole run, and its address differs from one transport to the
    // next.
    SimControl sim(SimControl::Protocol::Visca, host, 0);
    if (!sim.isListening()) {
        std::fprintf(stderr, "ptz-soak: the virtual camera for %s cannot listen on %s\n", transport.name,
                     qPrintable(host));
        return 2;
    }
    sim.visca()->setIpForm(transport.form);
    QElapsedTimer clock;
    clock.start();
    qint64 lastHeard = -1;
    bool counting = false;
    for (SimFrontEnd *frontEnd : sim.findChildren<SimFrontEnd *>()) {
        QObject::connect(frontEnd, &SimFrontEnd::requestHeard, &sim, [&] {
            const qint64 now = clock.elapsed();
            // Gaps are measured between neighbouring requests: heard at 1000 ms and again at 1210
            // ms, the gap is 210 ms. lastHeard is kept up to date even while nothing is counted.
            if (counting) {
                ++result.requests;
                result.longestGapMs = qMax(result.longestGapMs, now - lastHeard);
            }
            lastHeard = now;
        });
    }
    QString error;
    QPointer<QObject> camera = createSoakCamera(engine, transport.name, "VISCA", transport.serial, sim, host,
                                                int(options.seed), &error);
    if (!camera) {
        std::fprintf(stderr, "ptz-soak: %s\n", qPrintable(error));
        return 2;
    }
    camera->setProperty("driving", false);
    // Served before the flood: it moves when asked.
    setVelocity(camera, 0.5, 0.3, 0);
    // Without this check, a camera that never worked would look like one overwhelmed by the flood.
    // It is reported as a failed start instead.
    if (!waitFor([&] { return sim.panVelocity() != 0 && sim.tiltVelocity() != 0; }, 5000)) {
        std::fprintf(stderr, "ptz-soak: %s: the camera never moved, before any flood\n", transport.name);
        delete camera.data();
        return 2;
    }

    // Whatever was logged while connecting is left out, so the budget applies to the flood alone.
    logCount.clear();
    if (transport.serial)
        sim.floodSerial(options.chunksPerSecond);
    else
        sim.floodUdp(options.datagramsPerSecond);
    SimFlood *flood = transport.serial ? sim.serialFlood() : sim.udpFlood();
    // The flood learns its target from what the camera hears; the camera has
    // heard the controller already.
    counting = true;
    // Starts the first gap now, so that time spent before the flood is not held against the
    // controller.
    lastHeard = clock.elapsed();

    // Driven: a new velocity every 200 ms until the stop, which leaves the
    // last quarter of the run (at least 2 s, at most 15 s) to the flood alone.
    const qint64 floodStart = clock.elapsed();
    const qint64 runMs = qint64(options.seconds) * 1000;
    // A run of 60 s is driven for 45 s, since a quarter is 15 s. One of 4 s is driven for 2 s,
    // because its quarter of 1 s is raised to the minimum. One of 100 s is driven for 85 s, its
    // quarter of 25 s being cut to 15 s.
    const qint64 stopAt = runMs - qBound(qint64(2000), runMs / 4, qint64(15000));
    static const double pans[] = {0.5, -0.3, 0.8, -0.6, 0.2, -0.9};
    static const double tilts[] = {-0.4, 0.6, 0.3, -0.2, 0.9, -0.7};
    int step = 0;
    QTimer driver;
    driver.setInterval(200);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // Zoom runs through 0, 0.5, -0.5, 0, -0.5, 0.5 and then repeats, in step with the six pan
        // and tilt values.
        setVelocity(camera, pans[step % 6], tilts[step % 6], step % 3 == 0 ? 0.0 : (step % 2 ? 0.5 : -0.5));
        ++step;
    });
    driver.start();
    while (clock.elapsed() - floodStart < stopAt)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    driver.stop();
    // The gap check covers the driven part; a stopped camera needs no requests.
    counting = false;
    // Counts the silence still open when driving ends. Without it, a controller that stopped
    // sending for good would show no long gap, as gaps are otherwise closed only by the next
    // request.
    result.longestGapMs = qMax(result.longestGapMs, clock.elapsed() - lastHeard);

    // A last motion, then the stop, into the flood.
    setVelocity(camera, 0.5, 0.3, 0.5);
    // A stop proves something only if the camera was moving, so the motion must be seen first.
    result.movedBeforeStop = waitFor([&] { return sim.panVelocity() > 0 && sim.tiltVelocity() > 0; }, StopWithinMs);
    const qint64 stopAsked = clock.elapsed();
    setVelocity(camera, 0, 0, 0);
    auto still = [&] { return sim.panVelocity() == 0 && sim.tiltVelocity() == 0 && sim.zoomVelocity() == 0; };
    // On a timeout stopMs keeps its -1, which the caller takes as a stop that never arrived. The
    // run still goes on to its end.
    if (waitFor(still, StopWithinMs))
        result.stopMs = clock.elapsed() - stopAsked;
    while (clock.elapsed() - floodStart < runMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // And it holds the stop while the flood goes on.
    result.stillStopped = still();

    sim.floodUdp(0);
    sim.floodSerial(0);
    // Read before the function returns, while the virtual camera still exists.
    if (flood)
        result.flood = flood->counters();
    result.logBytes = logCount.bytes;
    result.logLines = logCount.lines;
    // The allowance grows with the length of the run: 30 s may log 500000 bytes.
    result.budget = LogBudgetPerMinute * options.seconds / 60;
    // A hash has no useful order, so its entries are turned into pairs with the size first and
    // sorted, largest first.
    for (auto it = logCount.bytesBySource.cbegin(); it != logCount.bytesBySource.cend(); ++it)
        result.topSources.append({it.value(), it.key()});
    std::sort(result.topSources.begin(), result.topSources.end(),
              [](const QPair<qint64, QString> &a, const QPair<qint64, QString> &b) { return a.first > b.first; });
    delete camera.data();
    spin(100); // the transport lets go of its port before the next run binds it
    return 0;
}

} // namespace

// Returns 0 when the transports that ran have passed, 1 when one of them failed, and 2 when the
// log file could not be opened or a run could not start. A failed check does not end the loop, so
// the remaining transports are still measured; a failed start does.
int runFloodSoak(QQmlEngine &engine, const FloodSoakOptions &options)
{
    if (!options.logPath.isEmpty() && !(logFile = std::fopen(qPrintable(options.logPath), "w"))) {
        std::fprintf(stderr, "ptz-soak: cannot write %s\n", qPrintable(options.logPath));
        return 2;
    }
    previousHandler = qInstallMessageHandler(countMessage);
    std::printf("ptz-soak: flood, %d s per transport, %d datagrams/s (UDP), %d chunks/s (serial), seed %u\n",
                options.seconds, options.datagramsPerSecond, options.chunksPerSecond, options.seed);
    std::fflush(stdout);
    bool ok = true;
    int hostByte = 90;
    for (const Transport &transport : transports) {
        if (!options.only.isEmpty() && !options.only.contains(QLatin1String(transport.name)))
            continue;
        Result result;
        const int started = runOne(engine, transport, options, QStringLiteral("127.0.0.%1").arg(hostByte++), result);
        if (started != 0) {
            // The old handler goes back before the file is closed, here as at the end, because
            // countMessage writes to that file.
            qInstallMessageHandler(previousHandler);
            if (logFile)
                std::fclose(logFile);
            return started;
        }
        const bool logOk = result.logBytes <= result.budget;
        // The gap alone is not enough in a short run: one of 3 s is driven for only 1 s, so total
        // silence would stay under the 2 s limit. Hence at least one request is required.
        const bool flowed = result.longestGapMs <= LongestAllowedGapMs && result.requests > 0;
        const bool stopped = result.movedBeforeStop && result.stopMs >= 0 && result.stillStopped;
        std::printf("%-17s flood %lld items (%lld look-alikes, %lld empty, %.1f MB, %lld refused)\n"
                    "%-17s requests %d, longest gap %lld ms: %s  moved: %s, stop reached in %lld ms, held: %s  "
                    "log %lld bytes in %lld lines (budget %lld): %s\n",
                    transport.name, result.flood.sent, result.flood.lookalikes, result.flood.empty,
                    result.flood.bytes / 1048576.0, result.flood.refused, "", result.requests,
                    result.longestGapMs, flowed ? "flowing" : "STALLED", result.movedBeforeStop ? "yes" : "NO", result.stopMs,
                    stopped ? "yes" : "NO", result.logBytes, result.logLines, result.budget,
                    logOk ? "ok" : "OVER");
        for (int i = 0; i < qMin(3, int(result.topSources.size())); ++i)
            std::printf("%-17s   %8lld bytes  %s\n", "", result.topSources[i].first,
                        qPrintable(result.topSources[i].second));
        std::fflush(stdout);
        ok = ok && logOk && flowed && stopped;
    }
    qInstallMessageHandler(previousHandler);
    if (logFile)
        std::fclose(logFile);
    std::printf("ptz-soak: flood %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
