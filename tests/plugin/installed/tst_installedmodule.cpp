/*
 * Runs the installed QML modules the way an application would and checks them against a virtual
 * camera. The first tests look at where the modules were configured to go and which files lie in
 * the install prefix. The last one loads the joystick file with that prefix as an added import
 * path, confirms through the process's memory map that both plugin libraries came from there, and
 * then drags the mouse in a window. It follows the motion twice, first in the camera object's
 * properties and then in SimControl, which shows what arrived at the other end.
 */
#include "simcontrol.h"

#include <QFile>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

// The module as an application meets it after `cmake --install`: loaded from
// the install prefix alone (no build tree on any import path), the README's
// joystick file drives the virtual camera.
class tst_InstalledModule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installedIntoQtsQmlDirectoryByDefault();
    void prefixHoldsBothModules_data();
    void prefixHoldsBothModules();
    void joystickFileDrivesTheVirtualCamera();
};

namespace {
const QString installedQmlDir = QStringLiteral(PTZ_INSTALLED_QML_DIR);

// The plugin libraries this process has loaded, by path.
QStringList loadedPlugins()
{
    // Linux lists each mapped region on a line of its own, with the file path last, so the path is
    // taken from the first slash to the end of the line. Regions without a file, such as the heap,
    // have no slash and are passed over. One library usually has several regions, hence the check
    // for duplicates. If the map cannot be opened the list is empty, and the caller's check for
    // the plugins then fails.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return found;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (path.endsWith(QLatin1String("plugin.so")) && !found.contains(path))
            found.append(path);
    }
    return found;
}
} // namespace

// Qt Test calls this by its name before the test functions, and a failure here keeps them from
// running. With either variable set, a module could be found outside the prefix and the later
// tests would prove nothing about the installation.
void tst_InstalledModule::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsEmpty("QML2_IMPORT_PATH") && qEnvironmentVariableIsEmpty("QML_IMPORT_PATH"),
             "the installed module must be found without the build tree");
}

void tst_InstalledModule::installedIntoQtsQmlDirectoryByDefault()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString qtQmlDir = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
#else
    const QString qtQmlDir = QLibraryInfo::location(QLibraryInfo::Qml2ImportsPath);
#endif
    const QString configured = QStringLiteral(PTZ_CONFIGURED_QML_DIR);
    // Qt's own directory is the default only when the project shares Qt's prefix, so with another
    // prefix there is nothing to compare.
    if (QStringLiteral(PTZ_CONFIGURED_PREFIX) != QStringLiteral(PTZ_QT_PREFIX))
        QSKIP("configured with an install prefix of its own");
    // Both sides are cleaned first, so that a trailing or doubled slash does not count as a
    // difference.
    QCOMPARE(QDir::cleanPath(configured), QDir::cleanPath(qtQmlDir));
}

void tst_InstalledModule::prefixHoldsBothModules_data()
{
    QTest::addColumn<QString>("file");
    // Each path serves as its row's name too, so a missing file is reported by name.
    for (const char *file : {"PTZCameraControl/qmldir", "PTZCameraControl/plugins.qmltypes",
                             "PTZCameraControl/libptzcameracontrolplugin.so",
                             "PTZCameraControl/qml/MouseDragControl.qml",
                             "PTZCameraControl/qml/MouseZoomControl.qml",
                             "PTZCameraControl/qml/RealJoystickControl.qml",
                             "PTZCameraControl/qml/VirtualJoystickControl.qml", "QtQuickUtils/qmldir",
                             "QtQuickUtils/plugins.qmltypes", "QtQuickUtils/libqtquickutilsplugin.so"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

void tst_InstalledModule::prefixHoldsBothModules()
{
    QFETCH(QString, file);
    QVERIFY2(QFile::exists(installedQmlDir + QLatin1Char('/') + file), qPrintable(installedQmlDir + "/" + file));
}

void tst_InstalledModule::joystickFileDrivesTheVirtualCamera()
{
    // The camera the file talks to: 127.0.0.2, VISCA on 52381.
    SimControl sim(SimControl::Protocol::Visca, QStringLiteral("127.0.0.2"), 52381);
    // The address and port are fixed, so another program already bound to them makes the test fail
    // here rather than later with a camera that stays still.
    QVERIFY2(sim.isListening(), "127.0.0.2:52381 is taken: is a ptz-sim running?");

    QQmlEngine engine;
    engine.addImportPath(installedQmlDir);
    QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(PTZ_JOYSTICK_QML)));
    QScopedPointer<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    auto *scene = qobject_cast<QQuickItem *>(root.data());
    QVERIFY(scene);

    // An engine also searches Qt's own QML directory, where another copy of the modules may lie.
    // Only the full path of the loaded libraries shows that the copies under test are the ones in
    // use.
    const QStringList plugins = loadedPlugins();
    for (const char *name : {"/PTZCameraControl/libptzcameracontrolplugin.so", "/QtQuickUtils/libqtquickutilsplugin.so"}) {
        const QString expected = QDir::cleanPath(installedQmlDir) + QLatin1String(name);
        QVERIFY2(plugins.contains(expected), qPrintable(plugins.join(QLatin1Char('\n'))));
    }

    QQuickWindow window;
    window.resize(int(scene->width()), int(scene->height()));
    scene->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QObject *camera = root->property("camera").value<QObject *>();
    QVERIFY(camera);
    // The drag waits until the virtual camera has received something, so the connection is known
    // to work before any motion is expected.
    QTRY_VERIFY_WITH_TIMEOUT(sim.heard() > 0, 3000);

    // Press in the middle and drag right and up, past the edge of the square.
    const QPoint centre(320, 240);
    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, centre);
    // Ten moves take the pointer from (320, 240) to (620, 140). Screen y grows downwards, so the
    // falling y is a push up and the tilt is expected to be positive.
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(&window, centre + QPoint(30 * step, -10 * step));
    QTRY_VERIFY_WITH_TIMEOUT(camera->property("panVelocity").toDouble() > 0.5, 2000);
    QVERIFY(camera->property("tiltVelocity").toDouble() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() > 0, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(sim.pan() > 0, 3000);

    // Letting go stops the camera.
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, centre + QPoint(300, -100));
    // The property must be zero as soon as the release is handled, so it is compared without
    // waiting. The virtual camera learns of the stop through the network and is given time.
    QCOMPARE(camera->property("panVelocity").toDouble(), 0.0);
    QTRY_VERIFY_WITH_TIMEOUT(!sim.moving(), 3000);

    // The window is declared after the root object and so is destroyed first; the scene is taken
    // out of it beforehand.
    scene->setParentItem(nullptr);
}

QTEST_MAIN(tst_InstalledModule)
#include "tst_installedmodule.moc"
