// ptz-ctl: drive one camera from the command line, through the same PTZCamera
// element a QML application uses.
//
//   ptz-ctl --protocol visca --address 192.168.0.90:52381 pan 0.5 wait 1000 stop
//   ptz-ctl --protocol pelco --serial /dev/ttyUSB0 --baud 2400 --id 1 recall 3
//
// Steps run in order; every position the camera reports and every completed
// move is printed as it happens.

#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <QTimer>
#include <QVariant>

#include <cstdio>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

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

// One command-line step: its name and how many arguments it takes.
struct StepKind
{
    const char *name;
    int arguments;
    const char *help;
};

const StepKind steps[] = {
    {"pan", 1, "pan velocity, -1..1"},
    {"tilt", 1, "tilt velocity, -1..1"},
    {"zoom", 1, "zoom velocity, -1..1"},
    {"stop", 0, "all velocities to 0"},
    {"goto", 2, "absolute pan and tilt, degrees"},
    {"ratio", 1, "absolute zoom ratio"},
    {"save", 1, "save a preset"},
    {"recall", 1, "recall a preset"},
    {"clear", 1, "clear a preset"},
    {"autofocus", 1, "on or off"},
    {"tally", 1, "tally level"},
    {"wait", 1, "milliseconds"},
    {"waitmove", 1, "wait up to this many ms for a completed move"},
    {"status", 0, "print the reported position"},
};

const StepKind *findStep(const QString &name)
{
    for (const StepKind &kind : steps) {
        if (name == QLatin1String(kind.name))
            return &kind;
    }
    return nullptr;
}

class Runner : public QObject
{
public:
    Runner(PTZCamera *camera, QStringList script)
        : camera(camera), script(std::move(script))
    {
        connect(camera, &PTZCamera::panPositionChanged, this, &Runner::report);
        connect(camera, &PTZCamera::tiltPositionChanged, this, &Runner::report);
        connect(camera, &PTZCamera::zoomRatioChanged, this, &Runner::report);
        connect(camera, &PTZCamera::requestedPositionReached, this, [this] {
            out() << "move completed" << Qt::endl;
            if (waitingForMove) {
                waitingForMove = false;
                moveTimer.stop();
                QTimer::singleShot(0, this, &Runner::next);
            }
        });
        moveTimer.setSingleShot(true);
        connect(&moveTimer, &QTimer::timeout, this, [this] {
            out() << "no completed move within the time given" << Qt::endl;
            failed = true;
            waitingForMove = false;
            next();
        });
    }

    void next()
    {
        if (script.isEmpty()) {
            // Leave the camera still, then give the last packets time to leave.
            camera->setPanVelocity(0);
            camera->setTiltVelocity(0);
            camera->setZoomVelocity(0);
            QTimer::singleShot(300, qApp, [this] { qApp->exit(failed ? 1 : 0); });
            return;
        }
        const QString name = script.takeFirst();
        const StepKind *kind = findStep(name);
        QStringList args;
        for (int i = 0; kind && i < kind->arguments && !script.isEmpty(); ++i)
            args << script.takeFirst();
        if (!kind || args.size() != kind->arguments) {
            out() << "bad step: " << name << Qt::endl;
            qApp->exit(2);
            return;
        }
        out() << "> " << name << (args.isEmpty() ? "" : " ") << args.join(' ') << Qt::endl;
        run(name, args);
    }

private:
    void run(const QString &name, const QStringList &args)
    {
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
            waitingForMove = true;
            moveTimer.start(args.value(0).toInt());
            return;
        } else if (name == "status")
            report();
        QTimer::singleShot(delay, this, &Runner::next);
    }

    void report()
    {
        out() << "position pan " << camera->getPanPosition() << " tilt " << camera->getTiltPosition()
              << " zoom " << camera->getZoomRatio() << Qt::endl;
    }

    PTZCamera *camera;
    QStringList script;
    QTimer moveTimer;
    bool waitingForMove = false;
    bool failed = false;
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
    parser.process(app);
    if (!parser.isSet("verbose"))
        QLoggingCategory::setFilterRules(
            QStringLiteral("PTZCameraControl*.debug=false\nPTZCameraControl*.info=false"));

    PTZCamera::Protocol protocol;
    if (!parseProtocol(parser.value("protocol"), &protocol)) {
        std::fprintf(stderr, "unknown protocol: %s\n", qPrintable(parser.value("protocol")));
        return 2;
    }
    const bool serial = parser.isSet("serial");
    if (!serial && !parser.isSet("address")) {
        std::fprintf(stderr, "give --address or --serial\n");
        return 2;
    }

    PTZCamera camera;
    camera.classBegin();
    camera.setProtocol(protocol);
    camera.setConnectionType(serial ? PTZCamera::SerialPort : PTZCamera::Network);
    camera.setCameraID(parser.value("id").toInt());
    camera.setEnabled(true);
    camera.componentComplete();

    PTZCameraConnection *connection = camera.getConnection();
    if (!connection) {
        std::fprintf(stderr, "this build has no transport for that protocol and connection\n");
        return 2;
    }
    QObject::connect(connection, &PTZCameraConnection::error, [](const QString &message) {
        out() << "connection error: " << message << Qt::endl;
    });
    if (serial) {
        connection->setProperty("baudRate", parser.value("baud").toInt());
        connection->setProperty("portName", parser.value("serial"));
    } else {
        const QString address = parser.value("address");
        QString sender = parser.value("sender");
        if (sender.isEmpty()) {
            // host part of host[:port], with [v6]:port brackets removed
            sender = address.startsWith('[') ? address.mid(1, address.indexOf(']') - 1)
                                             : address.section(':', 0, 0);
        }
        connection->setProperty("senderAddress", sender); // UDP only; ignored elsewhere
        connection->setProperty("address", address);
    }

    Runner runner(&camera, parser.positionalArguments());
    QTimer::singleShot(0, &runner, &Runner::next);
    return app.exec();
}
