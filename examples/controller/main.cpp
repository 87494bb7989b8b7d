// ptz-example: drives pan-tilt-zoom cameras from QML through the
// PTZCameraControl plugin. See --help, and tools/demo.sh for the tour.

#include "startupoptions.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>

int main(int argc, char *argv[])
{
    // Help needs no display.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0) {
            QCoreApplication help(argc, argv);
            QCoreApplication::setApplicationName(QStringLiteral("ptz-example"));
            StartupOptions().parse(QCoreApplication::arguments()); // prints the help and exits
            return 0;
        }
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("ptz-example"));

    StartupOptions startup;
    if (!startup.parse(QGuiApplication::arguments()))
        return 2;

    QQmlApplicationEngine engine;
    // The plugin and QtQuickUtils as built in this tree; QML2_IMPORT_PATH
    // (for an installed plugin) is searched as well.
    if (QDir(QStringLiteral(PTZ_BUILD_QML_DIR)).exists())
        engine.addImportPath(QStringLiteral(PTZ_BUILD_QML_DIR));
    engine.rootContext()->setContextProperty(QStringLiteral("startup"), &startup);
    QObject::connect(&engine, &QQmlApplicationEngine::exit, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    QObject::connect(&engine, &QQmlApplicationEngine::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [](QObject *object, const QUrl &) {
            if (!object)
                QCoreApplication::exit(3); // the QML failed to load; the engine has said why
        },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    return app.exec();
}
