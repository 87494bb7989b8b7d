// ptz-sim: a virtual pan-tilt-zoom camera on loopback, for trying the plugin
// and its example application without a camera. See --help.

#include "freedsim.h"
#include "panasonicsim.h"
#include "pelcosim.h"
#include "simcamera.h"
#include "simflood.h"
#include "viscasim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The read end [0] is watched by the event loop and the write end [1] is used by the signal
// handler. Both stay -1 until main() creates the pair, and the handlers are installed only after
// that has succeeded.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where neither Qt nor stdio may be called, so it only writes one byte
// with write(), which is async-signal-safe. The event loop does the actual quitting. The result is
// ignored because a handler could do nothing useful about a failure.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Flushes after each line because stdout is block-buffered when it goes to a pipe. Without that, a
// program that starts the simulator would not see a pseudo-terminal path or the "ready" line in
// time.
void say(const QString &line)
{
    std::printf("ptz-sim: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// Ends the process with status 2 from wherever it is called, so callers need no error path and may
// treat the code after it as reached only with valid input. std::exit() does not unwind the stack,
// so the local objects of main() are not destroyed on this path.
[[noreturn]] void fail(const QString &line)
{
    std::fprintf(stderr, "ptz-sim: %s\n", qPrintable(line));
    std::exit(2);
}

// Reads "min:max" and writes the outputs only when the whole text is valid, so a failed call
// leaves them as they were. Equal limits are accepted, which pins an axis: "500:500" passes, while
// "10:5" and "1:2:3" are refused.
bool parseRange(const QString &text, double &min, double &max)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok1 = false, ok2 = false;
    if (parts.size() != 2)
        return false;
    const double a = parts[0].toDouble(&ok1), b = parts[1].toDouble(&ok2);
    if (!ok1 || !ok2 || a > b)
        return false;
    min = a;
    max = b;
    return true;
}

// Reads a probability, with both 0 and 1 allowed. Bad text does not come back to the caller as an
// error but ends the program through fail().
double parseRate(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || v < 0 || v > 1)
        fail(QStringLiteral("a rate is a number from 0 to 1, not \"%1\"").arg(text));
    return v;
}

// Both bounds are inclusive, and bad or empty text ends the program with a message naming the
// option. Base 0 lets the prefix choose the number system, so "0x10" is 16 and "010" is octal 8,
// not 10.
int parseInt(const QString &text, int min, int max, const char *what)
{
    bool ok = false;
    const int v = text.toInt(&ok, 0);
    if (!ok || v < min || v > max)
        fail(QStringLiteral("%1 must be %2 to %3, not \"%4\"").arg(QLatin1String(what)).arg(min).arg(max).arg(text));
    return v;
}

// One protocol endpoint: its own head, its front ends and links.
struct Endpoint
{
    QString name;
    // The endpoint owns its head. The front ends get a raw pointer to it and are themselves
    // children of the application object, so the list below holds pointers that the endpoint does
    // not own and must not delete.
    std::unique_ptr<SimCamera> camera;
    QList<SimFrontEnd *> frontEnds;
};

} // namespace

// Works in a fixed order: parse and check the general options, build one endpoint for each
// protocol that is switched on, schedule outages and status lines, install the signal handlers,
// then run the event loop. Any bad option or failed bind ends the program before the loop starts,
// so "ready" is printed only by a complete simulator.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ptz-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A virtual pan-tilt-zoom camera: VISCA (UDP, plain or VISCA over IP, and a serial line on a "
        "pseudo-terminal), Pelco-D (UDP and pseudo-terminal), the Panasonic AW HTTP interface and a "
        "FreeD D1 source. Each protocol has its own head. Port 0 switches a protocol off."));
    parser.addHelpOption();
    // In these declarations the fourth argument is the default, which value() returns when the
    // option is not given. Options with a value name but no default are tested with isSet() or
    // read as a possibly empty list, and those without a value name are plain switches.
    const QCommandLineOption addressOption(QStringLiteral("address"), QStringLiteral("Loopback address to bind (default 127.0.0.2)."), QStringLiteral("ip"), QStringLiteral("127.0.0.2"));
    const QCommandLineOption viscaUdpOption(QStringLiteral("visca-udp"), QStringLiteral("VISCA UDP port (default 52381)."), QStringLiteral("port"), QStringLiteral("52381"));
    const QCommandLineOption viscaFormOption(QStringLiteral("visca-form"), QStringLiteral("Datagrams understood: both, header (VISCA over IP only) or plain (default both)."), QStringLiteral("form"), QStringLiteral("both"));
    const QCommandLineOption viscaLacksOption(QStringLiteral("visca-lacks"), QStringLiteral("VISCA features this model lacks, answered with a syntax error: %1.").arg(ViscaSim::knownFeatures().join(QLatin1Char(','))), QStringLiteral("list"));
    const QCommandLineOption viscaLenientOption(QStringLiteral("visca-lenient"), QStringLiteral("Accept VISCA speeds up to 7Fh and any VISCA-over-IP sequence number."));
    const QCommandLineOption viscaSerialOption(QStringLiteral("visca-serial"), QStringLiteral("Offer VISCA on a pseudo-terminal; its path is printed."));
    const QCommandLineOption pelcoUdpOption(QStringLiteral("pelco-udp"), QStringLiteral("Pelco-D UDP port (default 4001)."), QStringLiteral("port"), QStringLiteral("4001"));
    const QCommandLineOption pelcoSerialOption(QStringLiteral("pelco-serial"), QStringLiteral("Offer Pelco-D on a pseudo-terminal; its path is printed."));
    const QCommandLineOption panasonicOption(QStringLiteral("panasonic-http"), QStringLiteral("Panasonic AW HTTP port (default 8080)."), QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption panasonicIntervalOption(QStringLiteral("panasonic-min-interval"), QStringLiteral("Refuse Panasonic requests closer than this with eR2, as the cameras allow one command per 130 ms (default 130; 0 accepts all)."), QStringLiteral("ms"), QStringLiteral("130"));
    const QCommandLineOption panasonicFormOption(QStringLiteral("panasonic-errors"), QStringLiteral("Panasonic error answers: published (eR3:PTS0050) or prefix (ER3:pTS) (default published)."), QStringLiteral("form"), QStringLiteral("published"));
    const QCommandLineOption panasonicLacksOption(QStringLiteral("panasonic-lacks"), QStringLiteral("Panasonic commands the camera lacks, answered eR1 (comma-separated names, e.g. Z,D1)."), QStringLiteral("names"));
    const QCommandLineOption panasonicBusyOption(QStringLiteral("panasonic-busy"), QStringLiteral("Answer every Panasonic request eR2 from START ms after launch for DURATION ms (repeatable)."), QStringLiteral("start:duration"));
    const QCommandLineOption panasonicIdleOption(QStringLiteral("panasonic-idle-close"), QStringLiteral("Close a kept-alive Panasonic connection after this many ms without a request, as the cameras' web servers do (default 0: never)."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption panasonicResetOption(QStringLiteral("panasonic-reset-every"), QStringLiteral("Cut the connection under every n-th Panasonic request (default 0: never)."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption freedOption(QStringLiteral("freed"), QStringLiteral("FreeD port: D1 positions out, VISCA commands in (default 40000)."), QStringLiteral("port"), QStringLiteral("40000"));
    const QCommandLineOption freedTargetOption(QStringLiteral("freed-target"), QStringLiteral("Also send D1 messages to this host:port (repeatable)."), QStringLiteral("host:port"));
    const QCommandLineOption freedRateOption(QStringLiteral("freed-rate"), QStringLiteral("D1 messages per second (default 50)."), QStringLiteral("hz"), QStringLiteral("50"));
    const QCommandLineOption cameraAddressOption(QStringLiteral("camera-address"), QStringLiteral("VISCA address 1-7 and Pelco-D address 0-255 (default 1)."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption panRangeOption(QStringLiteral("pan-range"), QStringLiteral("Pan limits in raw units (default 0:35999)."), QStringLiteral("min:max"), QStringLiteral("0:35999"));
    const QCommandLineOption tiltRangeOption(QStringLiteral("tilt-range"), QStringLiteral("Tilt limits in raw units (default 0:35999)."), QStringLiteral("min:max"), QStringLiteral("0:35999"));
    const QCommandLineOption zoomRangeOption(QStringLiteral("zoom-range"), QStringLiteral("Zoom limits in raw units (default 0:65535)."), QStringLiteral("min:max"), QStringLiteral("0:65535"));
    const QCommandLineOption unitsOption(QStringLiteral("units-per-degree"), QStringLiteral("Raw pan/tilt units per degree (default 100)."), QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption maxSpeedOption(QStringLiteral("max-speed"), QStringLiteral("Speed value meaning full speed (default 63)."), QStringLiteral("n"), QStringLiteral("63"));
    const QCommandLineOption rateOption(QStringLiteral("rate"), QStringLiteral("Pan/tilt degrees per second at full speed (default 100)."), QStringLiteral("deg/s"), QStringLiteral("100"));
    const QCommandLineOption zoomTimeOption(QStringLiteral("zoom-time"), QStringLiteral("Seconds from wide to tele at full speed (default 3)."), QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption dropRequestsOption(QStringLiteral("drop-requests"), QStringLiteral("Probability that a request is never heard."), QStringLiteral("p"));
    const QCommandLineOption dropAnswersOption(QStringLiteral("drop-answers"), QStringLiteral("Probability that an answer is lost."), QStringLiteral("p"));
    const QCommandLineOption duplicateOption(QStringLiteral("duplicate"), QStringLiteral("Probability that an answer is sent twice."), QStringLiteral("p"));
    const QCommandLineOption garbageOption(QStringLiteral("garbage"), QStringLiteral("Probability that an answer is replaced by random bytes."), QStringLiteral("p"));
    const QCommandLineOption delayOption(QStringLiteral("delay"), QStringLiteral("Delay every answer by this many milliseconds."), QStringLiteral("ms"));
    const QCommandLineOption silentOption(QStringLiteral("silent"), QStringLiteral("Execute requests but never answer."));
    const QCommandLineOption outageOption(QStringLiteral("outage"), QStringLiteral("Switch off at START ms after launch for DURATION ms, then come back (repeatable)."), QStringLiteral("start:duration"));
    const QCommandLineOption floodOption(QStringLiteral("flood"), QStringLiteral("Spray this many random datagrams a second from every UDP link, to whoever last sent it one, and this many chunks of random bytes a second on every pseudo-terminal, between the real answers (default 0: none)."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the fault dice (default 1)."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption traceOption(QStringLiteral("trace"), QStringLiteral("Print every request and answer."));
    const QCommandLineOption statusOption(QStringLiteral("status"), QStringLiteral("Print each head's position this often while it moves (default 0: never)."), QStringLiteral("ms"), QStringLiteral("0"));
    // An option has to be in this list as well as declared above, or the parser rejects it on the
    // command line as unknown.
    parser.addOptions({addressOption, viscaUdpOption, viscaFormOption, viscaLacksOption, viscaLenientOption,
                       viscaSerialOption, pelcoUdpOption, pelcoSerialOption, panasonicOption,
                       panasonicIntervalOption, panasonicFormOption, panasonicLacksOption, panasonicBusyOption,
                       panasonicResetOption, panasonicIdleOption, freedOption, freedTargetOption,
                       freedRateOption, cameraAddressOption, panRangeOption, tiltRangeOption, zoomRangeOption,
                       unitsOption, maxSpeedOption, rateOption, zoomTimeOption, dropRequestsOption,
                       dropAnswersOption, duplicateOption, garbageOption, delayOption, silentOption, outageOption,
                       floodOption, seedOption, traceOption, statusOption});
    // Exits by itself after --help or on an unknown option, so nothing below runs in those cases.
    parser.process(app);

    // Only a numeric address is understood. A host name is not looked up and gives a null address,
    // which is refused here.
    const QHostAddress address(parser.value(addressOption));
    if (address.isNull())
        fail(QStringLiteral("\"%1\" is not an IP address").arg(parser.value(addressOption)));

    // One configuration serves as the pattern for every head: each endpoint constructs its own
    // camera from it, so the heads start alike but move independently.
    SimCameraConfig config;
    if (!parseRange(parser.value(panRangeOption), config.panMin, config.panMax)
        || !parseRange(parser.value(tiltRangeOption), config.tiltMin, config.tiltMax)
        || !parseRange(parser.value(zoomRangeOption), config.zoomMin, config.zoomMax))
        fail(QStringLiteral("a range is written min:max"));
    config.unitsPerDegree = parser.value(unitsOption).toDouble();
    config.maxSpeed = parseInt(parser.value(maxSpeedOption), 1, 255, "--max-speed");
    config.maxDegreesPerSecond = parser.value(rateOption).toDouble();
    config.zoomFullRangeSeconds = parser.value(zoomTimeOption).toDouble();
    if (config.unitsPerDegree <= 0 || config.maxDegreesPerSecond <= 0 || config.zoomFullRangeSeconds <= 0)
        fail(QStringLiteral("--units-per-degree, --rate and --zoom-time must be positive"));

    // Rates and delay are set only when their option is given, otherwise the initial values of
    // SimFaults stand. The finished plan is handed to every front end by adopt().
    SimFaults faults;
    if (parser.isSet(dropRequestsOption))
        faults.requestDropRate = parseRate(parser.value(dropRequestsOption));
    if (parser.isSet(dropAnswersOption))
        faults.answerDropRate = parseRate(parser.value(dropAnswersOption));
    if (parser.isSet(duplicateOption))
        faults.duplicateRate = parseRate(parser.value(duplicateOption));
    if (parser.isSet(garbageOption))
        faults.garbageRate = parseRate(parser.value(garbageOption));
    if (parser.isSet(delayOption))
        faults.delayMs = parseInt(parser.value(delayOption), 0, 60000, "--delay");
    faults.silent = parser.isSet(silentOption);
    // The upper limit is the largest int, since parseInt() works in int before the value is made
    // unsigned.
    const quint32 seed = quint32(parseInt(parser.value(seedOption), 0, 0x7FFFFFFF, "--seed"));
    // One number serves as the VISCA address, the Pelco-D address and the camera ID in the FreeD
    // messages.
    const int cameraAddress = parseInt(parser.value(cameraAddressOption), 0, 255, "--camera-address");
    const bool trace = parser.isSet(traceOption);
    const int floodRate = parseInt(parser.value(floodOption), 0, 1000000, "--flood");
    // Counted up once for each flooded link, so that links do not spray identical bytes. With seed
    // 1 the first link gets 2 and the next 3, and the same command line gives the same seeds
    // again.
    quint32 floodSeed = seed;
    auto flood = [&](SimLink *link) {
        if (floodRate > 0)
            (new SimFlood(link, ++floodSeed, &app))->setRate(floodRate);
    };

    // Endpoints are held by pointer because newEndpoint() hands out addresses that must stay
    // valid. Storing them by value would move them when the vector grows.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    auto newEndpoint = [&](const QString &name) {
        endpoints.push_back(std::make_unique<Endpoint>());
        Endpoint &e = *endpoints.back();
        e.name = name;
        e.camera = std::make_unique<SimCamera>(config);
        return &e;
    };
    // Gives a front end its fault plan, its own dice and its trace name, and enters it in the
    // endpoint. The seed depends on how many endpoints and front ends exist, so the append comes
    // last. With seed 1, the first front end of the first endpoint gets 1 + 0 + 7 = 8, and a
    // second one there would get 9. Switching a protocol off therefore shifts the seeds of those
    // built after it.
    auto adopt = [&](Endpoint *e, SimFrontEnd *frontEnd) {
        frontEnd->faults().setPlan(faults);
        frontEnd->faults().reseed(seed + quint32(e->frontEnds.size()) + quint32(endpoints.size()) * 7);
        if (trace)
            frontEnd->setTrace(e->name);
        e->frontEnds.append(frontEnd);
    };
    // Returns a link that is already bound, or does not return at all. The application object owns
    // the link, so callers keep only a plain pointer. Flooding is attached here, which is why
    // every UDP link gets it without further code.
    auto bindUdp = [&](quint16 port, const QString &what) {
        auto *link = new SimUdpLink(&app);
        if (!link->bind(address, port))
            fail(QStringLiteral("cannot bind %1 on %2:%3: %4").arg(what, address.toString()).arg(port).arg(link->errorString()));
        flood(link);
        return link;
    };
    // The pseudo-terminal counterpart of bindUdp(), with the same ownership and the same fatal
    // handling of errors.
    auto openPty = [&](const QString &what) {
        auto *link = new SimPtyLink(&app);
        if (!link->open())
            fail(QStringLiteral("cannot open a pseudo-terminal for %1: %2").arg(what, link->errorString()));
        flood(link);
        return link;
    };

    // An unknown form is fatal even when every VISCA endpoint is switched off, because this check
    // runs before any of them is built.
    ViscaSim::IpForm form = ViscaSim::IpForm::Both;
    if (parser.value(viscaFormOption) == QLatin1String("header"))
        form = ViscaSim::IpForm::HeaderOnly;
    else if (parser.value(viscaFormOption) == QLatin1String("plain"))
        form = ViscaSim::IpForm::PlainOnly;
    else if (parser.value(viscaFormOption) != QLatin1String("both"))
        fail(QStringLiteral("--visca-form is both, header or plain"));

    // Builds a VISCA front end on a given link and head. It serves the UDP, serial and FreeD
    // endpoints, so a VISCA option changed here affects all three.
    auto newVisca = [&](Endpoint *e, SimLink *link) {
        auto *visca = new ViscaSim(e->camera.get(), &app);
        visca->setAddress(cameraAddress);
        visca->setIpForm(form);
        visca->setStrict(!parser.isSet(viscaLenientOption));
        // setLacks() returns the names it did not recognise. Empty parts are skipped so that an
        // option left out, or a trailing comma, does not count as an unknown feature.
        const QStringList unknown = visca->setLacks(parser.value(viscaLacksOption).split(QLatin1Char(','), Qt::SkipEmptyParts));
        if (!unknown.isEmpty())
            fail(QStringLiteral("--visca-lacks: unknown feature %1").arg(unknown.join(QLatin1Char(','))));
        visca->addLink(link);
        adopt(e, visca);
        return visca;
    };

    // The port is both value and switch: 0 is accepted by parseInt() but is false as a condition,
    // so the whole block is skipped and no head is created. The other network protocols below use
    // the same form.
    if (const int port = parseInt(parser.value(viscaUdpOption), 0, 65535, "--visca-udp")) {
        Endpoint *e = newEndpoint(QStringLiteral("visca-udp"));
        SimUdpLink *link = bindUdp(quint16(port), e->name);
        newVisca(e, link);
        say(QStringLiteral("visca-udp %1").arg(link->where()));
    }
    // The serial line gets a head of its own, so a move ordered over UDP does not show up here.
    if (parser.isSet(viscaSerialOption)) {
        Endpoint *e = newEndpoint(QStringLiteral("visca-serial"));
        SimPtyLink *link = openPty(e->name);
        newVisca(e, link);
        // The path is chosen by the system when the pseudo-terminal is opened, so a client can
        // learn it only from this line.
        say(QStringLiteral("visca-serial %1").arg(link->slavePath()));
    }
    // Like newVisca(), but for Pelco-D, with the address as its only protocol setting.
    auto newPelco = [&](Endpoint *e, SimLink *link) {
        auto *pelco = new PelcoSim(e->camera.get(), &app);
        pelco->setAddress(cameraAddress);
        pelco->addLink(link);
        adopt(e, pelco);
    };
    if (const int port = parseInt(parser.value(pelcoUdpOption), 0, 65535, "--pelco-udp")) {
        Endpoint *e = newEndpoint(QStringLiteral("pelco-udp"));
        SimUdpLink *link = bindUdp(quint16(port), e->name);
        newPelco(e, link);
        say(QStringLiteral("pelco-udp %1").arg(link->where()));
    }
    if (parser.isSet(pelcoSerialOption)) {
        Endpoint *e = newEndpoint(QStringLiteral("pelco-serial"));
        SimPtyLink *link = openPty(e->name);
        newPelco(e, link);
        say(QStringLiteral("pelco-serial %1").arg(link->slavePath()));
    }
    if (const int port = parseInt(parser.value(panasonicOption), 0, 65535, "--panasonic-http")) {
        Endpoint *e = newEndpoint(QStringLiteral("panasonic-http"));
        auto *panasonic = new PanasonicSim(e->camera.get(), &app);
        if (!panasonic->listen(address, quint16(port)))
            fail(QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(panasonic->errorString()));
        panasonic->setMinimumInterval(parseInt(parser.value(panasonicIntervalOption), 0, 10000, "--panasonic-min-interval"));
        // "published" sets nothing and leaves the simulator's initial form in place, while any
        // other word than these two is fatal. This and the other Panasonic options are checked
        // only when the protocol is switched on.
        if (parser.value(panasonicFormOption) == QLatin1String("prefix"))
            panasonic->setErrorForm(PanasonicSim::ErrorForm::Prefix);
        else if (parser.value(panasonicFormOption) != QLatin1String("published"))
            fail(QStringLiteral("--panasonic-errors is published or prefix"));
        if (parser.isSet(panasonicLacksOption))
            panasonic->setLacking(parser.value(panasonicLacksOption).toLatin1().split(','));
        // Each occurrence of the option adds its own timer, so several busy periods can be
        // planned. The limit of 86400000 ms is one day. For example, "2000:500" starts a busy
        // period of 500 ms two seconds after this point.
        for (const QString &busy : parser.values(panasonicBusyOption)) {
            const QStringList parts = busy.split(QLatin1Char(':'));
            if (parts.size() != 2)
                fail(QStringLiteral("--panasonic-busy is start:duration in milliseconds"));
            const int start = parseInt(parts[0], 0, 86400000, "busy start");
            const int duration = parseInt(parts[1], 1, 86400000, "busy duration");
            // The duration is captured by value because the loop variable is gone by the time the
            // timer fires.
            QTimer::singleShot(start, panasonic, [panasonic, duration] { panasonic->beBusyFor(duration); });
        }
        panasonic->setResetEvery(parseInt(parser.value(panasonicResetOption), 0, 1000000, "--panasonic-reset-every"));
        panasonic->setIdleClose(parseInt(parser.value(panasonicIdleOption), 0, 86400000, "--panasonic-idle-close"));
        // What the camera measured, when the simulation ends.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, panasonic, [panasonic] {
            say(QStringLiteral("panasonic-http %1 requests, shortest gap %2 ms, %3 gaps below 130 ms, %4 reset, "
                               "%5 busy, %6 unsupported")
                    .arg(panasonic->requestCount())
                    .arg(double(panasonic->shortestIntervalUs()) / 1000.0, 0, 'f', 3)
                    .arg(panasonic->gapsBelowLimit())
                    .arg(panasonic->resetCount())
                    .arg(panasonic->busyAnswers())
                    .arg(panasonic->unsupportedAnswers()));
        });
        adopt(e, panasonic);
        say(QStringLiteral("panasonic-http %1:%2").arg(address.toString()).arg(panasonic->port()));
    }
    if (const int port = parseInt(parser.value(freedOption), 0, 65535, "--freed")) {
        // This endpoint has two front ends on one link and one head. The ViscaSim takes the
        // commands that move the head, and the FreeDSim reports the position of that same head, so
        // a client sees its own moves in the messages.
        Endpoint *e = newEndpoint(QStringLiteral("freed"));
        SimUdpLink *link = bindUdp(quint16(port), e->name);
        newVisca(e, link);
        auto *freed = new FreeDSim(e->camera.get(), &app);
        freed->setCameraId(cameraAddress);
        freed->setSourceLink(link);
        freed->setRate(parseInt(parser.value(freedRateOption), 1, 1000, "--freed-rate"));
        for (const QString &target : parser.values(freedTargetOption)) {
            // The last colon separates the port, so an IPv6 address keeps its own: "::1:5000"
            // gives "::1" and 5000.
            const int colon = target.lastIndexOf(QLatin1Char(':'));
            SimPeer peer;
            peer.address = QHostAddress(target.left(colon));
            peer.port = quint16(parseInt(target.mid(colon + 1), 1, 65535, "--freed-target port"));
            // The test for a missing colon is needed because left(-1) and mid(0) both return the
            // whole text. A bare "5000" would thus pass as a port number and has to be refused
            // here.
            if (colon < 0 || peer.address.isNull())
                fail(QStringLiteral("--freed-target is host:port with a numeric host"));
            freed->addTarget(peer);
        }
        adopt(e, freed);
        // Has to come after adopt(), which sets the trace name when --trace is given and would
        // otherwise switch these lines on again.
        freed->setTrace(QString()); // 50 lines a second would drown the trace
        // Started once targets and rate are set. The first message follows one interval after the
        // event loop gets going, 20 ms at the default rate.
        freed->start();
        say(QStringLiteral("freed %1").arg(link->where()));
    }
    // Reached with an empty list only if all four ports are 0 and neither serial option is given.
    if (endpoints.empty())
        fail(QStringLiteral("every protocol is switched off"));

    // Outages: the whole camera goes away and comes back.
    auto setOffline = [&](bool offline) {
        for (auto &e : endpoints) {
            for (SimFrontEnd *f : e->frontEnds)
                f->setOffline(offline);
        }
        say(offline ? QStringLiteral("offline") : QStringLiteral("online"));
    };
    for (const QString &outage : parser.values(outageOption)) {
        const QStringList parts = outage.split(QLatin1Char(':'));
        if (parts.size() != 2)
            fail(QStringLiteral("--outage is start:duration in milliseconds"));
        // Both limits are one day, so start + duration is at most 172800000 and fits in an int.
        // "2000:500" goes offline at 2000 ms and comes back at 2500 ms.
        const int start = parseInt(parts[0], 0, 86400000, "outage start");
        const int duration = parseInt(parts[1], 1, 86400000, "outage duration");
        // The timers fire long after this loop has ended, so they capture a copy of setOffline.
        // That copy still refers to the one endpoint list.
        QTimer::singleShot(start, &app, [=] { setOffline(true); });
        QTimer::singleShot(start + duration, &app, [=] { setOffline(false); });
    }

    const int statusMs = parseInt(parser.value(statusOption), 0, 60000, "--status");
    if (statusMs > 0) {
        auto *status = new QTimer(&app);
        QObject::connect(status, &QTimer::timeout, &app, [&endpoints] {
            for (auto &e : endpoints) {
                // Heads at rest are skipped, so an idle simulator prints nothing however short the
                // interval is. Positions are in raw units, not degrees.
                if (!e->camera->isMoving())
                    continue;
                say(QStringLiteral("%1 pan %2 tilt %3 zoom %4").arg(e->name)
                        .arg(e->camera->position(SimCamera::Pan), 0, 'f', 0)
                        .arg(e->camera->position(SimCamera::Tilt), 0, 'f', 0)
                        .arg(e->camera->position(SimCamera::Zoom), 0, 'f', 0));
            }
        });
        status->start(statusMs);
    }

    // SIGINT and SIGTERM end the event loop, so the pseudo-terminals and
    // sockets are closed in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }

    // By now every link is open and the handlers are set, so a script can wait for this line
    // before it connects.
    say(QStringLiteral("ready"));
    const int result = app.exec();
    // Printed after the loop has ended but before the links are closed, which happens when the
    // application object is destroyed on return and deletes its children.
    say(QStringLiteral("stopped"));
    return result;
}
