/*
 * Loads the PTZCameraControl plugin from small pieces of inline QML and inspects what comes back
 * through the meta-object system alone, by property and class name, so the test needs none of the
 * plugin's headers.
 */
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

// Loading the module through the plugin loader, as a host application does.
class tst_PluginEngines : public QObject
{
    Q_OBJECT

private slots:
    void singletonPerEngine();
    void cameraLoadsFromTheBuildTree();

private:
    QObject *create(QQmlEngine &engine, const QByteArray &qml);
};

// Returns an object without a parent, which the caller owns and which outlives the local
// component. On failure the QML errors are logged and null is returned, so callers must check.
QObject *tst_PluginEngines::create(QQmlEngine &engine, const QByteArray &qml)
{
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    QObject *object = component.create();
    if (!object)
        qWarning() << component.errors();
    return object;
}

void tst_PluginEngines::singletonPerEngine()
{
    const QByteArray qml = "import QtQml 2.0\nimport PTZCameraControl 1.0\n"
                           "QtObject { property var a: PTZ; property var b: PTZ }";
    QQmlEngine first;
    QQmlEngine second;
    QScopedPointer<QObject> one(create(first, qml));
    QScopedPointer<QObject> two(create(second, qml));
    QVERIFY(one && two);
    QObject *a = one->property("a").value<QObject *>();
    QVERIFY(a);
    // Both properties name the singleton within one engine and must give the same object; the
    // second engine must have its own.
    QCOMPARE(one->property("b").value<QObject *>(), a);
    QVERIFY(two->property("a").value<QObject *>() != a);
    QCOMPARE(a->metaObject()->className(), "PTZSingleton");
}

void tst_PluginEngines::cameraLoadsFromTheBuildTree()
{
    QQmlEngine engine;
    QScopedPointer<QObject> camera(create(engine,
        "import PTZCameraControl 1.0\nPTZCamera { protocol: PTZCamera.VISCA; cameraID: 1 }"));
    QVERIFY(camera);
    QCOMPARE(camera->property("cameraID").toInt(), 1);
    QCOMPARE(camera->metaObject()->className(), "PTZCamera");
}

QTEST_MAIN(tst_PluginEngines)
#include "tst_pluginengines.moc"
