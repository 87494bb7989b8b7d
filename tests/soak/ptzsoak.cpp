// ptz-soak: a PTZCamera per protocol and transport, created from QML and
// driven by a random driver in QML (velocities, stops, absolute targets,
// presets), each against a virtual camera of its own that drops, duplicates,
// garbles and delays answers and goes away now and then. At the end the
// driver stops every camera and the soak checks, by the virtual cameras' own
// heads: every camera stopped; after every outage requests reached the camera
// again, and (for protocols whose cameras answer) the head moved as the camera
// was asked to while it was away; the process's resident memory stayed flat.
//
//     ptz-soak [--seconds N] [--seed S] [--only visca-udp,pelco-serial,...]
//     ptz-soak --flood [--seconds N per transport] [--flood-rate N] [--flood-chunks N] (floodsoak.h)
#include "simcontrol.h"
#include "floodsoak.h"
#include "simfrontend.h"
#include "soakcamera.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QQmlEngine>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Kind
{
    const char *name;
    SimControl::Protocol simProtocol;
    const char *protocol;   // PTZCamera.<protocol>
    bool serial;
    // The camera answers every request, so the controller knows what did not
    // get through an outage. A Pelco-D camera answers nothing: a motion sent
    // while it is away is lost (only the stop frame is repeated, for a second).
    bool answers;
};

const Kind kinds[] = {
    {"visca-udp", SimControl::Protocol::Visca, "VISCA", false, true},
    {"visca-serial", SimControl::Protocol::Visca, "VISCA", true, true},
    {"freed-udp", SimControl::Protocol::FreeD, "FreeD", false, true},
    {"pelco-udp", SimControl::Protocol::Pelco, "PelcoD", false, false},
    {"pelco-serial", SimControl::Protocol::Pelco, "PelcoD", true, false},
    {"panasonic-http", SimControl::Protocol::Panasonic, "Panasonic", false, true},
};

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

struct Run
{
    const Kind *kind = nullptr;
    std::unique_ptr<SimControl> sim;
    QPointer<QObject> camera;
    int heard = 0; // every request the camera heard (its own list keeps the latest only)
    int outages = 0;
    int outagesFollowedByRequests = 0;
    // The motion asked for while the camera was away, which it must hold
    // once it is back; per outage whose check ended.
    double wanted[3] = {0, 0, 0};
    int holdChecks = 0;
    int motionsHeld = 0;
    bool watching = false; // from an outage's start to the end of its check
    bool ended = false;
    bool offline = false;
};

bool holds(const Run &run)
{
    const double head[3] = {run.sim->panVelocity(), run.sim->tiltVelocity(), run.sim->zoomVelocity()};
    for (int axis = 0; axis < 3; ++axis) {
        if ((head[axis] > 0) != (run.wanted[axis] > 0) || (head[axis] < 0) != (run.wanted[axis] < 0))
            return false;
    }
    return true;
}

// After an outage: within `ms` the virtual camera's head must move as the
// camera was asked to while it was away. Then the driver goes on.
void watchHold(Run *r, int ms)
{
    if (r->ended)
        return;
    if (holds(*r) || ms <= 0) {
        r->watching = false;
        ++r->holdChecks;
        if (holds(*r))
            ++r->motionsHeld;
        else
            std::printf("%s: the camera does not hold the motion asked for during an outage, 4 s after it "
                        "(asked pan %.1f tilt %.1f zoom %.1f, head %.0f %.0f %.0f)\n",
                        r->kind->name, r->wanted[0], r->wanted[1], r->wanted[2], r->sim->panVelocity(),
                        r->sim->tiltVelocity(), r->sim->zoomVelocity());
        if (r->camera)
            r->camera->setProperty("driving", true);
        return;
    }
    QTimer::singleShot(50, r->sim.get(), [r, ms] { watchHold(r, ms - 50); });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Soak of every protocol against the virtual camera with faults."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("How long (default 60)."),
                                           QStringLiteral("n"), QStringLiteral("60"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the driver and the faults."),
                                        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("Comma-separated kinds to run."),
                                        QStringLiteral("kinds"));
    const QCommandLineOption floodOption(
        QStringLiteral("flood"),
        QStringLiteral("Instead: the flood soak, a VISCA camera on each transport (visca-udp-header, "
                       "visca-udp-plain, visca-serial) for --seconds each, while the virtual camera sprays "
                       "hostile datagrams or bytes; checks the stop, the requests and the size of the log."));
    const QCommandLineOption floodRateOption(QStringLiteral("flood-rate"),
                                             QStringLiteral("Flood: datagrams a second (default 2000)."),
                                             QStringLiteral("n"), QStringLiteral("2000"));
    const QCommandLineOption floodChunksOption(
        QStringLiteral("flood-chunks"),
        QStringLiteral("Flood: chunks of 1 to 256 random bytes a second on the serial line (default 400)."),
        QStringLiteral("n"), QStringLiteral("400"));
    const QCommandLineOption floodLogOption(QStringLiteral("flood-log"),
                                            QStringLiteral("Flood: write the whole log, as counted, to this file."),
                                            QStringLiteral("file"));
    parser.addOptions({secondsOption, seedOption, onlyOption, floodOption, floodRateOption, floodChunksOption,
                       floodLogOption});
    parser.process(app);
    const quint32 seed = parser.value(seedOption).toUInt();
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(PTZ_QML_IMPORT_PATH));
    if (parser.isSet(floodOption)) {
        FloodSoakOptions flood;
        flood.seconds = qMax(3, parser.value(secondsOption).toInt());
        flood.datagramsPerSecond = qMax(0, parser.value(floodRateOption).toInt());
        flood.chunksPerSecond = qMax(0, parser.value(floodChunksOption).toInt());
        flood.seed = seed;
        flood.only = only;
        flood.logPath = parser.value(floodLogOption);
        return runFloodSoak(engine, flood);
    }
    const int seconds = qMax(5, parser.value(secondsOption).toInt());
    QRandomGenerator dice(seed);

    std::vector<std::unique_ptr<Run>> runs;
    int hostByte = 70;
    for (const Kind &kind : kinds) {
        if (!only.isEmpty() && !only.contains(QLatin1String(kind.name)))
            continue;
        auto run = std::make_unique<Run>();
        run->kind = &kind;
        const QString host = QStringLiteral("127.0.0.%1").arg(hostByte++);
        run->sim = std::make_unique<SimControl>(kind.simProtocol, host, 0);
        if (!run->sim->isListening()) {
            std::fprintf(stderr, "ptz-soak: the virtual camera for %s cannot listen on %s\n", kind.name, qPrintable(host));
            return 2;
        }
        Run *counted = run.get();
        for (SimFrontEnd *frontEnd : run->sim->findChildren<SimFrontEnd *>())
            QObject::connect(frontEnd, &SimFrontEnd::requestHeard, [counted] { ++counted->heard; });
        QString error;
        run->camera = createSoakCamera(engine, kind.name, kind.protocol, kind.serial, *run->sim, host,
                                       1 + int(dice.bounded(1000000)), &error);
        if (!run->camera) {
            std::fprintf(stderr, "ptz-soak: %s\n", qPrintable(error));
            return 2;
        }
        runs.push_back(std::move(run));
    }

    // Faults change every second; an outage of 1.5 to 3 s comes every 8 to 14 s.
    QTimer faults;
    faults.setInterval(1000);
    QObject::connect(&faults, &QTimer::timeout, [&] {
        for (auto &run : runs) {
            SimControl &sim = *run->sim;
            sim.setAnswerDropRate(dice.bounded(3) == 0 ? 0.2 : 0.0);
            sim.setDelay(dice.bounded(4) == 0 ? int(dice.bounded(150)) : 0);
            if (dice.bounded(3) == 0)
                sim.duplicateAnswers(int(dice.bounded(3)));
            if (dice.bounded(3) == 0)
                sim.garbageAnswers(int(dice.bounded(3)));
            if (!run->offline && !run->watching && dice.bounded(11) == 0) {
                run->offline = true;
                run->watching = run->kind->answers;
                sim.setOffline(true);
                const int outage = 1500 + int(dice.bounded(1500));
                Run *r = run.get();
                // Half-way through, the driver pauses and asks for a motion
                // the camera cannot hear yet: once it is back it must hold it.
                const double pan = dice.bounded(2) ? 0.6 : -0.6;
                const double tilt = dice.bounded(2) ? 0.4 : -0.4;
                const double zoom = dice.bounded(2) ? 0.5 : -0.5;
                QTimer::singleShot(outage / 2, &app, [r, pan, tilt, zoom] {
                    if (!r->camera || r->ended || !r->kind->answers)
                        return;
                    r->camera->setProperty("driving", false);
                    r->wanted[0] = pan;
                    r->wanted[1] = tilt;
                    r->wanted[2] = zoom;
                    r->camera->setProperty("panVelocity", pan);
                    r->camera->setProperty("tiltVelocity", tilt);
                    r->camera->setProperty("zoomVelocity", zoom);
                });
                QTimer::singleShot(outage, &app, [r] {
                    r->offline = false;
                    r->sim->setOffline(false);
                    if (r->kind->answers)
                        watchHold(r, 4000);
                    const int heardBefore = r->heard;
                    // Requests must reach the camera again within 4 s (an
                    // outage that ends later than 4 s before the end is not
                    // counted).
                    QTimer::singleShot(4000, r->sim.get(), [r, heardBefore] {
                        ++r->outages;
                        if (r->heard > heardBefore)
                            ++r->outagesFollowedByRequests;
                        else
                            std::printf("%s: no request reached the camera in the 4 s after an outage\n",
                                        r->kind->name);
                    });
                });
            }
        }
    });
    faults.start();

    QElapsedTimer clock;
    clock.start();
    qint64 warmRss = 0;
    qint64 lastRss = 0;
    QTimer memory;
    memory.setInterval(1000);
    QObject::connect(&memory, &QTimer::timeout, [&] {
        const qint64 rss = residentBytes();
        if (clock.elapsed() < seconds * 250)
            return; // start-up: libraries, caches, first allocations
        if (warmRss == 0)
            warmRss = rss;
        lastRss = rss;
    });
    memory.start();

    std::printf("ptz-soak: %d cameras for %d s, seed %u\n", int(runs.size()), seconds, seed);
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();

    // The end: faults off, the camera back, every driver stops its camera.
    faults.stop();
    for (auto &run : runs) {
        run->ended = true;
        run->sim->setOffline(false);
        run->sim->setAnswerDropRate(0);
        run->sim->setDelay(0);
        run->sim->duplicateAnswers(0);
        run->sim->garbageAnswers(0);
        if (run->camera) {
            run->camera->setProperty("driving", false);
            run->camera->setProperty("panVelocity", 0.0);
            run->camera->setProperty("tiltVelocity", 0.0);
            run->camera->setProperty("zoomVelocity", 0.0);
        }
    }
    QElapsedTimer settle;
    settle.start();
    auto anyMoving = [&] {
        for (auto &run : runs) {
            if (run->sim->moving())
                return true;
        }
        return false;
    };
    // Absolute moves and recalls under way finish on their own (the head is fast).
    while (anyMoving() && settle.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    bool ok = true;
    for (auto &run : runs) {
        const bool stopped = !run->sim->moving();
        const bool flowed = run->outagesFollowedByRequests == run->outages;
        const bool held = run->motionsHeld == run->holdChecks;
        const QByteArray holdText = !run->kind->answers ? QByteArray("-")
                                    : QByteArray(held ? "yes" : "NO") + " (" + QByteArray::number(run->motionsHeld)
                                        + " of " + QByteArray::number(run->holdChecks) + ")";
        std::printf("%-15s requests %6d  outages %2d, requests after each: %s, motion held after each: %s  "
                    "stopped: %s\n",
                    run->kind->name, run->heard, run->outages, flowed ? "yes" : "NO", holdText.constData(),
                    stopped ? "yes" : "NO");
        ok = ok && stopped && flowed && held;
    }
    // Flat: within 5 % (and 4 MB) of the first reading after start-up.
    const bool flat = lastRss <= warmRss + qMax<qint64>(4 << 20, warmRss / 20);
    std::printf("resident memory %.1f MB after start-up, %.1f MB at the end: %s\n", warmRss / 1048576.0,
                lastRss / 1048576.0, flat ? "flat" : "GROWING");
    ok = ok && flat;
    for (auto &run : runs)
        delete run->camera.data();
    std::printf("ptz-soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
