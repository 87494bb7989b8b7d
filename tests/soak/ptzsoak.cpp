// ptz-soak: a PTZCamera per protocol and transport, created from QML and
// driven by a random driver in QML (velocities, stops, absolute targets,
// presets), each against a virtual camera of its own that drops, duplicates,
// garbles and delays answers and goes away now and then. At the end the
// driver stops every camera and the soak checks, by the virtual cameras' own
// heads: every camera stopped; after every outage requests reached the camera
// again; the process's resident memory stayed flat.
//
//     ptz-soak [--seconds N] [--seed S] [--only visca-udp,pelco-serial,...]
#include "simcontrol.h"
#include "simfrontend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QQmlComponent>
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
};

const Kind kinds[] = {
    {"visca-udp", SimControl::Protocol::Visca, "VISCA", false},
    {"visca-serial", SimControl::Protocol::Visca, "VISCA", true},
    {"freed-udp", SimControl::Protocol::FreeD, "FreeD", false},
    {"pelco-udp", SimControl::Protocol::Pelco, "PelcoD", false},
    {"pelco-serial", SimControl::Protocol::Pelco, "PelcoD", true},
    {"panasonic-http", SimControl::Protocol::Panasonic, "Panasonic", false},
};

// The camera and its random driver, as an application writes them.
const char *const cameraQml = R"(
import QtQml 2.12
import PTZCameraControl 1.0

PTZCamera {
    id: camera
    protocol: PTZCamera.%1
    connectionType: %2 ? PTZCamera.SerialPort : PTZCamera.Network
    cameraID: 1
    enabled: true
    onConnectionChanged: {
        if (!connection)
            return;
        if (%2) {
            connection.portName = "%3";
        } else {
            connection.address = "%4";
            if (connection.senderAddress !== undefined)
                connection.senderAddress = "%5";
        }
    }

    property bool driving: true
    property int seed: %6
    function random() { seed = (seed * 48271) % 2147483647; return seed / 2147483647 }
    function speed() { var r = random(); return r < 0.25 ? 0 : random() * 2 - 1 }

    property Timer driver: Timer {
        running: camera.driving
        repeat: true
        interval: 50
        onTriggered: {
            interval = 20 + Math.floor(camera.random() * 300);
            var pick = camera.random();
            if (pick < 0.6) {
                camera.panVelocity = camera.speed();
                camera.tiltVelocity = camera.speed();
                camera.zoomVelocity = camera.speed();
            } else if (pick < 0.75) {
                camera.panVelocity = 0; camera.tiltVelocity = 0; camera.zoomVelocity = 0;
            } else if (pick < 0.85) {
                camera.setPanPosition(camera.random() * 340 - 170);
                camera.setTiltPosition(camera.random() * 180 - 90);
            } else if (pick < 0.9) {
                camera.setZoomRatio(1 + camera.random() * 9);
            } else if (pick < 0.95) {
                camera.loadPreset(Math.floor(camera.random() * 8));
            } else {
                camera.savePreset(Math.floor(camera.random() * 8));
            }
        }
    }
}
)";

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
    bool offline = false;
};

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
    parser.addOptions({secondsOption, seedOption, onlyOption});
    parser.process(app);
    const int seconds = qMax(5, parser.value(secondsOption).toInt());
    const quint32 seed = parser.value(seedOption).toUInt();
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(PTZ_QML_IMPORT_PATH));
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
        const QString qml = QString::fromLatin1(cameraQml)
                                .arg(QLatin1String(kind.protocol), kind.serial ? QStringLiteral("true") : QStringLiteral("false"),
                                     run->sim->ptyPath(), run->sim->udpAddress(), host)
                                .arg(1 + dice.bounded(1000000));
        QQmlComponent component(&engine);
        component.setData(qml.toUtf8(), QUrl(QStringLiteral("soak-%1.qml").arg(QLatin1String(kind.name))));
        run->camera = component.create();
        if (!run->camera) {
            std::fprintf(stderr, "ptz-soak: %s\n", qPrintable(component.errorString()));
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
            if (!run->offline && dice.bounded(11) == 0) {
                run->offline = true;
                sim.setOffline(true);
                const int outage = 1500 + int(dice.bounded(1500));
                Run *r = run.get();
                QTimer::singleShot(outage, &app, [r] {
                    r->offline = false;
                    r->sim->setOffline(false);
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
        std::printf("%-15s requests %6d  outages %2d, requests after each: %s  stopped: %s\n", run->kind->name,
                    run->heard, run->outages, flowed ? "yes" : "NO", stopped ? "yes" : "NO");
        ok = ok && stopped && flowed;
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
