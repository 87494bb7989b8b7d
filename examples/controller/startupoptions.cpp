/*
 * Turns the command line into the camera list, tour flag and step timeout that QML reads, and
 * gives QML two small helpers. Each --camera text becomes a map of property names and values,
 * built by a static function that reports a mistake through an empty map plus an error text; the
 * caller prints that text and gives up. The values are plain members filled during parsing, so
 * parsing has to finish before QML reads them. The helpers use none of that state.
 */
#include "startupoptions.h"

#include <QCommandLineParser>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>

namespace {

// PTZCamera's enumerations, as QML sees them.
int protocolValue(const QString &name)
{
    // The order is the mapping: a name's index is the protocol number stored in the map, so
    // "visca" gives 1. An unlisted name gives -1, which the caller rejects.
    static const QStringList names = {QStringLiteral("pelco"), QStringLiteral("visca"), QStringLiteral("panasonic"),
                                      QStringLiteral("ndi"), QStringLiteral("freed")};
    return int(names.indexOf(name.toLower()));
}

} // namespace

QVariantMap StartupOptions::parseCamera(const QString &text, QString *error)
{
    // Commas are not escaped, so no value, a name included, can contain one.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() < 3) {
        *error = QStringLiteral("a camera is protocol,connection,address[,key=value...]: \"%1\"").arg(text);
        return {};
    }
    const int protocol = protocolValue(parts[0]);
    if (protocol < 0) {
        *error = QStringLiteral("unknown protocol \"%1\" (pelco, visca, panasonic, ndi, freed)").arg(parts[0]);
        return {};
    }
    const QString connection = parts[1].toLower();
    QVariantMap camera;
    camera.insert(QStringLiteral("protocol"), protocol);
    if (connection == QLatin1String("serial")) {
        camera.insert(QStringLiteral("connectionType"), 0);
        camera.insert(QStringLiteral("portName"), parts[2]);
    } else if (connection == QLatin1String("udp") || connection == QLatin1String("http")
               || connection == QLatin1String("network") || connection == QLatin1String("ndi")) {
        camera.insert(QStringLiteral("connectionType"), 1);
        camera.insert(QStringLiteral("address"), parts[2]);
    } else {
        *error = QStringLiteral("unknown connection \"%1\" (serial, udp, http)").arg(parts[1]);
        return {};
    }
    for (int i = 3; i < parts.size(); ++i) {
        // Splits at the first '=', so "baud=9600" gives equals 4, key "baud" and value "9600".
        // Without '=' equals is -1, and with an empty key 0; both are refused below before the key
        // counts.
        const int equals = parts[i].indexOf(QLatin1Char('='));
        const QString key = parts[i].left(equals), value = parts[i].mid(equals + 1);
        bool ok = true;
        if (equals <= 0) {
            ok = false;
        } else if (key == QLatin1String("id")) {
            // A failed conversion still inserts 0, but the whole map is then dropped because ok is
            // false.
            camera.insert(QStringLiteral("cameraID"), value.toInt(&ok));
        } else if (key == QLatin1String("baud")) {
            camera.insert(QStringLiteral("baudRate"), value.toInt(&ok));
        } else if (key == QLatin1String("sender")) {
            camera.insert(QStringLiteral("senderAddress"), value);
        } else if (key == QLatin1String("name")) {
            camera.insert(QStringLiteral("name"), value);
        } else {
            ok = false;
        }
        if (!ok) {
            *error = QStringLiteral("\"%1\" is not id=, baud=, sender= or name=").arg(parts[i]);
            return {};
        }
    }
    // Uses the words as typed, so "Pelco,serial,..." is named "Pelco serial". An explicit empty
    // name= is kept.
    if (!camera.contains(QStringLiteral("name")))
        camera.insert(QStringLiteral("name"), QStringLiteral("%1 %2").arg(parts[0], parts[1]));
    return camera;
}

bool StartupOptions::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives pan-tilt-zoom cameras through the PTZCameraControl plugin. Without --camera it offers one "
        "VISCA camera at 127.0.0.2:52381, where ptz-sim answers by default."));
    parser.addHelpOption();
    const QCommandLineOption cameraOption(
        QStringLiteral("camera"),
        QStringLiteral("A camera: protocol,connection,address[,id=N][,baud=N][,sender=IP][,name=TEXT]; protocol is "
                       "visca, pelco, panasonic, freed or ndi; connection is udp, http or serial (address is then the "
                       "port name). Repeatable."),
        QStringLiteral("camera"));
    const QCommandLineOption tourOption(QStringLiteral("tour"),
                                        QStringLiteral("Run the scripted tour on every camera, print each step and exit "
                                                       "with 0 when the cameras confirmed every step."));
    const QCommandLineOption timeoutOption(QStringLiteral("step-timeout"),
                                           QStringLiteral("How long a tour step may wait for the camera (default 15000)."),
                                           QStringLiteral("ms"), QStringLiteral("15000"));
    parser.addOptions({cameraOption, tourOption, timeoutOption});
    // Needs an existing application object. Help and unknown options end the process in here, so
    // false is returned only for the checks below.
    parser.process(arguments);

    for (const QString &text : parser.values(cameraOption)) {
        QString error;
        const QVariantMap camera = parseCamera(text, &error);
        // Empty can only mean failure, as a parsed camera holds at least its protocol.
        if (camera.isEmpty()) {
            std::fprintf(stderr, "ptz-example: %s\n", qPrintable(error));
            return false;
        }
        m_cameras.append(camera);
    }
    if (m_cameras.isEmpty()) {
        QString error;
        m_cameras.append(parseCamera(QStringLiteral("visca,udp,127.0.0.2:52381,name=VISCA camera"), &error));
    }
    m_tour = parser.isSet(tourOption);
    bool ok = false;
    m_stepTimeout = parser.value(timeoutOption).toInt(&ok);
    // Text that is no number, such as "abc", as well as 0 and negatives, is refused.
    if (!ok || m_stepTimeout <= 0) {
        std::fprintf(stderr, "ptz-example: --step-timeout takes milliseconds\n");
        return false;
    }
    return true;
}

void StartupOptions::print(const QString &line) const
{
    std::printf("%s\n", qPrintable(line));
    // Piped output is usually block-buffered; without the flush a reader would see lines late.
    std::fflush(stdout);
}

bool StartupOptions::hasController(QObject *camera) const
{
    if (!camera)
        return false;
    const QObjectList children = camera->children();
    for (const QObject *child : children) {
        // Walks up the base classes so that a protocol's subclass matches too; comparing names
        // avoids needing the plugin's type here.
        for (const QMetaObject *meta = child->metaObject(); meta; meta = meta->superClass()) {
            if (qstrcmp(meta->className(), "PTZCameraController") == 0)
                return true;
        }
    }
    return false;
}
