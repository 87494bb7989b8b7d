// ptz-ctl: drive one camera from the command line, through the same PTZCamera
// element a QML application uses.
//
//   ptz-ctl --protocol visca --address 192.168.0.90:52381 pan 0.5 wait 1000 stop
//   ptz-ctl --protocol pelco --serial /dev/ttyUSB0 --baud 2400 --id 1 recall 3
//
// Steps run in order; every position the camera reports and every completed
// move is printed as it happens. Every argument is checked before anything is
// sent (a bad one: exit 2). Before it exits, ptz-ctl leaves the camera still
// and waits until every queued command was answered or expired. Exit status:
// 0 done; 1 the camera never answered, a connection error occurred or a
// waitmove did not complete; 2 bad arguments; 130/143 interrupted by SIGINT or
// SIGTERM, after the camera was stopped.

#include "camera/ptzcamera.h"
#include "camera/ptzcameracontroller.h"
#include "connection/ptzcameraconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QVariant>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One stream shared by everything printed to stdout, created on first use. Callers end their lines
// with Qt::endl, which flushes, so output appears at once even through a pipe.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Ignores case. On an unknown name it returns false and leaves *protocol unset, so the caller must
// not read it then.
bool parseProtocol(const QString &name, PTZCamera::Protocol *protocol)
{
    const QString n = name.toLower();
    if (n == "visca")
        *protocol = PTZCamera::VISCA;
    else if (n == "pelco" || n == "pelcod" || n == "pelco-d")
        *protocol = PTZCamera::PelcoD;
    else if (n == "panasonic")
        *protocol = PTZCamera::Panasonic;
    else if (n == "ndi")
        *protocol = PTZCamera::NDI;
    else if (n == "freed")
        *protocol = PTZCamera::FreeD;
    else
        return false;
    return true;
}

// What a step's argument must be.
enum class Arg { Velocity, Angle, Ratio, Preset, Switch, Tally, Millis };

// One command-line step: its name, its arguments and what they must be.
struct StepKind
{
    const char *name;
    int arguments;
    // One kind covers all arguments of a step, as with the two angles of goto. Steps without
    // arguments carry a value here that is never checked.
    Arg kind;
    const char *help;
};

// checkScript(), Runner::next() and the help text all read this table. A new step needs a row here
// and a branch in Runner::run(); with the row alone it would be accepted, do nothing and go on to
// the next step.
const StepKind steps[] = {
    {"pan", 1, Arg::Velocity, "pan velocity, -1..1"},
    {"tilt", 1, Arg::Velocity, "tilt velocity, -1..1"},
    {"zoom", 1, Arg::Velocity, "zoom velocity, -1..1"},
    {"stop", 0, Arg::Velocity, "all velocities to 0"},
    {"goto", 2, Arg::Angle, "absolute pan and tilt, degrees"},
    {"ratio", 1, Arg::Ratio, "absolute zoom ratio, 1 or more"},
    {"save", 1, Arg::Preset, "save a preset, 0..255"},
    {"recall", 1, Arg::Preset, "recall a preset, 0..255"},
    {"clear", 1, Arg::Preset, "clear a preset, 0..255"},
    {"autofocus", 1, Arg::Switch, "on or off"},
    {"tally", 1, Arg::Tally, "tally level, 0..2"},
    {"wait", 1, Arg::Millis, "milliseconds, 0..3600000"},
    {"waitmove", 1, Arg::Millis, "wait up to this many ms for a completed move or zoom"},
    {"status", 0, Arg::Velocity, "print the reported position and state"},
};

const char usageLine[] = "usage: ptz-ctl [--protocol name] (--address host[:port] | --serial port) "
                         "[options] [step [args]]...  (ptz-ctl --help for more)";

// Returns the exit status, so that main() can report and leave in one statement.
int badUsage(const QString &why)
{
    std::fprintf(stderr, "ptz-ctl: %s\n%s\n", qPrintable(why), usageLine);
    return 2;
}

// Runner::run() converts the same texts again without checking, so what passes here must convert
// there. Both range ends are allowed, and whole-number kinds refuse text such as 1.5.
bool isValidArgument(Arg kind, const QString &text)
{
    bool ok = false;
    switch (kind) {
    case Arg::Velocity: {
        const double v = text.toDouble(&ok);
        // NaN fails both comparisons and infinity fails one, so no finite check is needed here.
        return ok && v >= -1 && v <= 1;
    }
    case Arg::Angle: {
        const double v = text.toDouble(&ok);
        return ok && std::isfinite(v);
    }
    case Arg::Ratio: {
        const double v = text.toDouble(&ok);
        return ok && std::isfinite(v) && v >= 1;
    }
    case Arg::Preset: {
        const int v = text.toInt(&ok);
        return ok && v >= 0 && v <= 255;
    }
    case Arg::Switch:
        return text == "on" || text == "off" || text == "1" || text == "0";
    case Arg::Tally: {
        const int v = text.toInt(&ok);
        return ok && v >= 0 && v <= 2;
    }
    case Arg::Millis: {
        const int v = text.toInt(&ok);
        return ok && v >= 0 && v <= 3600000;
    }
    }
    return false;
}

// The match is exact, including case. The result points into the static table and is null for an
// unknown name.
const StepKind *findStep(const QString &name)
{
    for (const StepKind &kind : steps) {
        if (name == QLatin1String(kind.name))
            return &kind;
    }
    return nullptr;
}

// The whole script, checked before anything runs; empty when it is sound.
QString checkScript(QStringList script)
{
    // Consumes its own copy of the list, step by step. The words after a name are taken as its
    // arguments whatever they are: in "goto 10 stop" the word stop is read as the second angle and
    // reported as a bad value.
    while (!script.isEmpty()) {
        const QString name = script.takeFirst();
        const StepKind *kind = findStep(name);
        if (!kind)
            return QStringLiteral("unknown step \"%1\"").arg(name);
        for (int i = 0; i < kind->arguments; ++i) {
            if (script.isEmpty())
                return QStringLiteral("step \"%1\" needs %2 argument(s)").arg(name).arg(kind->arguments);
            const QString arg = script.takeFirst();
            // The three-text form of arg() fills all places in one pass, so a %2 typed by the user
            // is not replaced in turn.
            if (!isValidArgument(kind->kind, arg))
                return QStringLiteral("bad value \"%1\" for %2: %3").arg(arg, name, QLatin1String(kind->help));
        }
    }
    return QString();
}

// host[:port] or [v6]:port with a port of 1 to 65535.
bool isValidNetworkAddress(const QString &address)
{
    // For [::1]:52381 the host becomes ::1 and the port 52381; cam:52381 splits at its single
    // colon. Without a port the string stays null, which is accepted further down.
    QString host = address;
    QString port;
    if (address.startsWith('[')) {
        const int close = address.indexOf(']');
        // Covers both a missing closing bracket, where close is -1, and empty brackets, where it
        // is 1.
        if (close < 2)
            return false;
        host = address.mid(1, close - 1);
        const QString rest = address.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                return false;
            port = rest.mid(1);
        }
    } else if (address.count(':') == 1) {
        host = address.section(':', 0, 0);
        port = address.section(':', 1);
    }
    if (host.isEmpty() || host.contains('/') || host.contains('@') || host.contains('?'))
        return false;
    if (address.startsWith('[') || address.count(':') <= 1) {
        if (port.isNull())
            return true;
        bool ok = false;
        const int number = port.toInt(&ok);
        return ok && number >= 1 && number <= 65535;
    }
    return false; // a bare IPv6 address needs its brackets
}

// Carries signal numbers from the handler to the event loop: onSignal() writes to [1], the
// notifier in main() reads from [0].
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt and most library calls are not allowed but write() is. The
// number fits in one byte, and the real work happens later in the event loop.
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Runs the script one step at a time on the event loop. next() takes a step, run() carries it out
// and schedules next() again; waitmove instead leaves that to moveDone() or moveTimer. An empty
// script or a signal leads to finish(), after which drain() polls until it may exit. The camera is
// not owned and has to outlive the runner.
class Runner : public QObject
{
public:
    // Commands still unanswered after this are not waited for at exit (a
    // VISCA long command waits up to 10 s for its completion).
    static constexpr int DrainBoundMs = 11000;

    Runner(PTZCamera *camera, QStringList script, bool answersExpected)
        : camera(camera), script(std::move(script)), answersExpected(answersExpected)
    {
        connect(camera, &PTZCamera::panPositionChanged, this, &Runner::report);
        connect(camera, &PTZCamera::tiltPositionChanged, this, &Runner::report);
        connect(camera, &PTZCamera::zoomRatioChanged, this, &Runner::report);
        connect(camera, &PTZCamera::requestedPositionReached, this, [this] { moveDone("move completed"); });
        connect(camera, &PTZCamera::requestedZoomReached, this, [this] { moveDone("zoom completed"); });
        // answered is only ever set, so a camera that goes offline later still counts as having
        // answered. The explicit this-> is needed because the constructor parameter hides the
        // member.
        connect(camera, &PTZCamera::onlineChanged, this, [this] {
            if (this->camera->isOnline())
                answered = true;
        });
        // An error does not stop the script; it only turns a final status of 0 into 1 in drain().
        connect(camera, &PTZCamera::errorOccurred, this, [this](const QString &message) {
            out() << "error: " << message << Qt::endl;
            failed = true;
        });
        moveTimer.setSingleShot(true);
        // Running out of time counts as a failure, yet the script goes on with its next step.
        connect(&moveTimer, &QTimer::timeout, this, [this] {
            out() << "no completed move within the time given" << Qt::endl;
            failed = true;
            waitingForMove = false;
            next();
        });
        drainTimer.setInterval(20);
        connect(&drainTimer, &QTimer::timeout, this, &Runner::drain);
    }

    void next()
    {
        // A wait timer may still be pending when a signal ends the run; this keeps it from
        // starting another step.
        if (finishing)
            return;
        if (script.isEmpty()) {
            finish(0);
            return;
        }
        const QString name = script.takeFirst();
        const StepKind *kind = findStep(name);
        QStringList args;
        // For pan 0.5 wait 1000 this takes pan and 0.5 and leaves wait 1000 for the next call.
        for (int i = 0; kind && i < kind->arguments && !script.isEmpty(); ++i)
            args << script.takeFirst();
        out() << "> " << name << (args.isEmpty() ? "" : " ") << args.join(' ') << Qt::endl;
        run(name, args);
    }

    // Leaves the camera still, waits for the queue, then exits with `status`
    // (or 1 when something failed along the way and status is 0).
    void finish(int status)
    {
        // The first call decides: a later one, such as a signal during the drain, changes neither
        // the status nor the clock.
        if (finishing)
            return;
        finishing = true;
        exitStatus = status;
        waitingForMove = false;
        moveTimer.stop();
        // Set before the drain starts, so that the stop commands are among those waited for.
        camera->setPanVelocity(0);
        camera->setTiltVelocity(0);
        camera->setZoomVelocity(0);
        drainClock.start();
        drainTimer.start();
    }

private:
    void moveDone(const char *what)
    {
        out() << what << Qt::endl;
        // Only a completion that arrives during waitmove moves the script on; others are just
        // printed. Clearing the flag first keeps a second signal, zoom after position, from
        // scheduling two steps. The timer call lets the next step start outside the camera's
        // signal.
        if (waitingForMove) {
            waitingForMove = false;
            moveTimer.stop();
            QTimer::singleShot(0, this, &Runner::next);
        }
    }

    // Called every 20 ms after finish(). With nothing queued and no answer expected it exits on
    // the first call; a silent camera gets 1500 ms, and queued commands at most DrainBoundMs.
    void drain()
    {
        const PTZCameraController *controller = camera->controller();
        const bool busy = controller && controller->isBusy();
        // A camera that answers is given a moment to say so before it counts
        // as silent.
        const bool awaitingFirstAnswer = answersExpected && !answered && drainClock.elapsed() < 1500;
        if ((busy || awaitingFirstAnswer) && drainClock.elapsed() < DrainBoundMs)
            return;
        drainTimer.stop();
        if (busy)
            out() << "commands still unanswered at exit" << Qt::endl;
        // Only a status of 0 is turned into 1 below, so 130 and 143 survive failures.
        int status = exitStatus;
        if (status == 0 && answersExpected && !answered) {
            out() << "the camera never answered" << Qt::endl;
            status = 1;
        }
        if (status == 0 && failed)
            status = 1;
        qApp->exit(status);
    }

    void run(const QString &name, const QStringList &args)
    {
        // value(0) is an empty string when there is no argument, which converts to 0; the steps
        // that don't take a number ignore it.
        const double a = args.value(0).toDouble();
        int delay = 0;
        if (name == "pan")
            camera->setPanVelocity(a);
        else if (name == "tilt")
            camera->setTiltVelocity(a);
        else if (name == "zoom")
            camera->setZoomVelocity(a);
        else if (name == "stop") {
            camera->setPanVelocity(0);
            camera->setTiltVelocity(0);
            camera->setZoomVelocity(0);
        } else if (name == "goto") {
            camera->setPanPosition(a);
            camera->setTiltPosition(args.value(1).toDouble());
        } else if (name == "ratio")
            camera->setZoomRatio(a);
        else if (name == "save")
            camera->savePreset(args.value(0).toInt());
        else if (name == "recall")
            camera->loadPreset(args.value(0).toInt());
        else if (name == "clear")
            camera->clearPreset(args.value(0).toInt());
        else if (name == "autofocus")
            camera->setAutoFocus(args.value(0) == "on" || args.value(0) == "1");
        else if (name == "tally")
            camera->setTallyLevel(args.value(0).toInt());
        else if (name == "wait")
            delay = args.value(0).toInt();
        else if (name == "waitmove") {
            // Returns without scheduling next(): the script rests until moveDone() or the timeout
            // of moveTimer resumes it.
            waitingForMove = true;
            moveTimer.start(args.value(0).toInt());
            return;
        } else if (name == "status")
            report();
        // Also used with a delay of 0, so that the event loop gets a turn between two steps.
        QTimer::singleShot(delay, this, &Runner::next);
    }

    void report()
    {
        out() << "position pan " << camera->getPanPosition() << " tilt " << camera->getTiltPosition()
              << " zoom " << camera->getZoomRatio() << (camera->isOnline() ? " online" : " offline")
              << (camera->isMoving() ? " moving" : " idle") << Qt::endl;
    }

    PTZCamera *camera;
    QStringList script;
    const bool answersExpected;
    QTimer moveTimer;
    QTimer drainTimer;
    QElapsedTimer drainClock;
    bool waitingForMove = false;
    bool failed = false;
    bool answered = false;
    bool finishing = false;
    int exitStatus = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    app.setApplicationName("ptz-ctl");

    QCommandLineParser parser;
    QString stepHelp = "Steps, run in order:";
    for (const StepKind &kind : steps)
        stepHelp += QStringLiteral("\n  %1%2  %3").arg(kind.name).arg(kind.arguments ? " <x>" : "").arg(kind.help);
    parser.setApplicationDescription("Drive one PTZ camera from the command line.\n" + stepHelp);
    parser.addHelpOption();
    parser.addOptions({
        {"protocol", "visca, pelco, panasonic, ndi or freed (default visca).", "name", "visca"},
        {"address", "Network camera: host[:port], or the NDI source name.", "address"},
        {"sender", "UDP: the sender whose answers are accepted (default: the address's host).", "host"},
        {"serial", "Serial line device, e.g. /dev/ttyUSB0.", "port"},
        {"baud", "Serial line speed (default 38400).", "rate", "38400"},
        {"id", "Camera address on the bus (default 1).", "id", "1"},
        {"verbose", "Print the plugin's protocol log (warnings are always printed)."},
    });
    parser.addPositionalArgument("steps", "Steps to run.", "[step [args]]...");
    // "pan -0.5" is a step with a negative value, not an option.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // parse() is used instead of process(), which would exit by itself with status 1 on a bad
    // option. It does not act on --help either, so that is done next; showHelp() does not return.
    if (!parser.parse(app.arguments()))
        return badUsage(parser.errorText());
    if (parser.isSet("help"))
        parser.showHelp(0);
    if (!parser.isSet("verbose"))
        QLoggingCategory::setFilterRules(
            QStringLiteral("PTZCameraControl*.debug=false\nPTZCameraControl*.info=false"));

    PTZCamera::Protocol protocol;
    if (!parseProtocol(parser.value("protocol"), &protocol))
        return badUsage(QStringLiteral("unknown protocol \"%1\"").arg(parser.value("protocol")));
    const bool serial = parser.isSet("serial");
    // Equal means that both were given or neither.
    if (serial == parser.isSet("address"))
        return badUsage(QStringLiteral("give one of --address or --serial"));
    const QString address = parser.value("address");
    // An NDI source name is free text and not a host, so it skips this check.
    if (!serial && protocol != PTZCamera::NDI && !isValidNetworkAddress(address))
        return badUsage(QStringLiteral("bad address \"%1\": host[:port], port 1..65535").arg(address));
    bool ok = false;
    const int baud = parser.value("baud").toInt(&ok);
    if (!ok || baud <= 0)
        return badUsage(QStringLiteral("bad baud rate \"%1\"").arg(parser.value("baud")));
    const int id = parser.value("id").toInt(&ok);
    // For these two protocols the id is 1 to 7, for the others 0 to 255: --id 0 is refused with
    // visca and accepted with pelco.
    const bool viscaFamily = protocol == PTZCamera::VISCA || protocol == PTZCamera::FreeD;
    if (!ok || id < (viscaFamily ? 1 : 0) || id > (viscaFamily ? 7 : 255))
        return badUsage(QStringLiteral("bad camera id \"%1\": %2").arg(parser.value("id"), viscaFamily ? "1..7" : "0..255"));
    // Everything from the first step on is positional, so an option placed after a step is checked
    // as a step and refused as unknown.
    const QStringList script = parser.positionalArguments();
    const QString scriptError = checkScript(script);
    if (!scriptError.isEmpty())
        return badUsage(scriptError);

    // Makes by hand the calls a QML engine makes around an element's property assignments. The
    // connection is asked for only after componentComplete().
    PTZCamera camera;
    camera.classBegin();
    camera.setProtocol(protocol);
    camera.setConnectionType(serial ? PTZCamera::SerialPort : PTZCamera::Network);
    camera.setCameraID(id);
    camera.setEnabled(true);
    camera.componentComplete();

    PTZCameraConnection *connection = camera.getConnection();
    if (!connection) {
        std::fprintf(stderr, "this build has no transport for that protocol and connection\n");
        return 2;
    }
    // Cameras of these protocols never answer: whether they heard is unknown.
    const bool answersExpected = protocol != PTZCamera::PelcoD && protocol != PTZCamera::NDI;
    // Built before the connection gets its address or port name, so that the runner is already
    // listening for online and error signals.
    Runner runner(&camera, script, answersExpected);
    if (serial) {
        // Set by name because only the base class is known here. The baud rate is in place before
        // the port name, as the sender is before the address below.
        connection->setProperty("baudRate", baud);
        connection->setProperty("portName", parser.value("serial"));
    } else {
        QString sender = parser.value("sender");
        if (sender.isEmpty()) {
            // host part of host[:port], with [v6]:port brackets removed
            sender = address.startsWith('[') ? address.mid(1, address.indexOf(']') - 1)
                                             : address.section(':', 0, 0);
        }
        connection->setProperty("senderAddress", sender); // UDP only; ignored elsewhere
        connection->setProperty("address", address);
    }

    // SIGINT and SIGTERM stop the camera before ptz-ctl exits (130, 143).
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        // The lambda runs in the event loop, so unlike the handler it may print and drive the
        // camera.
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &runner, [&runner] {
            char signal = 0;
            if (::read(signalPipe[0], &signal, 1) != 1)
                return;
            out() << "interrupted, stopping the camera" << Qt::endl;
            // The shell convention for signals: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
            // 143.
            runner.finish(128 + int(signal));
        });
        // The handlers are installed only once the socket pair exists, so onSignal() never writes
        // to the initial -1.
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    // Queued so that the first step runs inside app.exec(), whose result is the status drain()
    // passes to exit().
    QTimer::singleShot(0, &runner, &Runner::next);
    return app.exec();
}
