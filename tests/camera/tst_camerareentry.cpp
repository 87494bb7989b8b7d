// Any handler of the element's signals may change its configuration: a
// handler that set protocol deleted the controller in the middle of its own
// answer dispatch, and one that set connectionType deleted the serial
// transport inside its framing loop. Here every signal of the element, on
// serial, UDP and HTTP, changes protocol, connectionType or enabled (and back)
// the first time it fires, while the element drives a virtual camera; the
// element must survive (under the sanitizers too) and still drive the camera.

#include "camerarig.h"
#include "common/loglimit.h"
#include "simcamera.h"

#include <QMetaMethod>
#include <QSet>
#include <QtTest>

namespace {

class Reconfigurer : public QObject
{
    Q_OBJECT
public:
    Reconfigurer(PTZCamera *camera, const QString &property) : camera(camera), property(property)
    {
        const QMetaObject *meta = camera->metaObject();
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("onSignal()"));
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal)
                connect(camera, method, this, slot);
        }
    }

    QSet<QString> fired;

public slots:
    void onSignal()
    {
        if (busy)
            return;
        const QString name = QString::fromLatin1(camera->metaObject()->method(senderSignalIndex()).name());
        if (fired.contains(name))
            return;
        fired.insert(name);
        busy = true;
        if (property == QLatin1String("protocol")) {
            const PTZCamera::Protocol original = camera->getProtocol();
            if (original == PTZCamera::VISCA)
                camera->setProtocol(PTZCamera::FreeD); // same transport
            camera->setProtocol(original == PTZCamera::Panasonic ? PTZCamera::VISCA : PTZCamera::Panasonic);
            camera->setProtocol(original);
        } else if (property == QLatin1String("connectionType")) {
            const PTZCamera::ConnectionType original = camera->getConnectionType();
            camera->setConnectionType(original == PTZCamera::Network ? PTZCamera::SerialPort : PTZCamera::Network);
            camera->setConnectionType(original);
        } else {
            camera->setEnabled(false);
            camera->setEnabled(true);
        }
        busy = false;
    }

private:
    PTZCamera *camera;
    QString property;
    bool busy = false;
};

} // namespace

Q_DECLARE_METATYPE(PTZCamera::Protocol)

class tst_CameraReentry : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimControl> visca;
    std::unique_ptr<SimControl> panasonic;

    static void waitFor(const std::function<bool()> &done, int ms) { (void)QTest::qWaitFor(done, ms); }

    // Every kind of request and event the element knows, each given a chance
    // to make the element emit its signals.
    static void drive(PTZCamera &camera, SimControl &sim)
    {
        waitFor([&] { return camera.isOnline(); }, 2000);
        camera.setPanVelocity(0.5);
        camera.setTiltVelocity(0.3);
        camera.setZoomVelocity(0.3);
        waitFor([&] { return sim.panVelocity() > 0; }, 1000);
        QTest::qWait(200);
        camera.setPanVelocity(0);
        camera.setTiltVelocity(0);
        camera.setZoomVelocity(0);
        waitFor([&] { return !sim.moving(); }, 1000);

        // Two targets each: the first position answers of a move fire their
        // signals, and a handler that replaces the transport then drops the
        // move under way (its completion belongs to a message of the old
        // transport, and the new one's connect step cancels both sockets).
        // The second move runs on the transport that is left, so the
        // completion signals get their turn.
        QSignalSpy reached(&camera, &PTZCamera::requestedPositionReached);
        QSignalSpy zoomReached(&camera, &PTZCamera::requestedZoomReached);
        for (const double pan : {30.0, -20.0}) {
            const int before = int(reached.count());
            camera.setPanPosition(pan);
            camera.setTiltPosition(pan / 6);
            waitFor([&] { return reached.count() > before; }, 2000);
        }
        for (const double ratio : {3.0, 2.0}) {
            const int before = int(zoomReached.count());
            camera.setZoomRatio(ratio);
            waitFor([&] { return zoomReached.count() > before; }, 2000);
        }
        camera.savePreset(2);
        camera.loadPreset(2);
        camera.clearPreset(2);
        QTest::qWait(200);

        camera.setFocus(0.5);
        camera.setAutoFocus(true);
        camera.setTallyLevel(1);
        camera.setPower(false);
        camera.setPower(true);
        camera.setIris(false);
        camera.setAutoScan(true);
        camera.setAutoIris(true);
        camera.setLimits(camera.getLimits());
        camera.setCameraID(2);
        camera.setCameraID(1);
        QTest::qWait(100);

        // Configuration changes from outside, which fire the configuration signals.
        camera.setEnabled(false);
        camera.setEnabled(true);
        const PTZCamera::ConnectionType type = camera.getConnectionType();
        camera.setConnectionType(type == PTZCamera::Network ? PTZCamera::SerialPort : PTZCamera::Network);
        camera.setConnectionType(type);
        const PTZCamera::Protocol protocol = camera.getProtocol();
        camera.setProtocol(protocol == PTZCamera::Panasonic ? PTZCamera::VISCA : PTZCamera::Panasonic);
        camera.setProtocol(protocol);

        // Garbage and an outage: errors, offline and back.
        sim.garbageAnswers(3);
        camera.setPanVelocity(0.2);
        QTest::qWait(100);
        camera.setPanVelocity(0);
        sim.setOffline(true);
        waitFor([&] { return !camera.isOnline(); }, 2500);
        sim.setOffline(false);
        waitFor([&] { return camera.isOnline(); }, 2500);
    }

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void initTestCase()
    {
        const SimSetup v = simSetupFor(PTZCamera::VISCA);
        visca = std::make_unique<SimControl>(v.sim, QString::fromLatin1(v.host), v.port);
        const SimSetup p = simSetupFor(PTZCamera::Panasonic);
        panasonic = std::make_unique<SimControl>(p.sim, QString::fromLatin1(p.host), p.port);
        QVERIFY(visca->isListening() && panasonic->isListening());
    }

    void everySignalMayChangeTheConfiguration_data()
    {
        QTest::addColumn<PTZCamera::Protocol>("protocol");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("property");
        for (const char *property : {"protocol", "connectionType", "enabled"}) {
            QTest::newRow(qPrintable(QStringLiteral("serial, %1").arg(property)))
                << PTZCamera::VISCA << true << QString::fromLatin1(property);
            QTest::newRow(qPrintable(QStringLiteral("udp, %1").arg(property)))
                << PTZCamera::VISCA << false << QString::fromLatin1(property);
            QTest::newRow(qPrintable(QStringLiteral("http, %1").arg(property)))
                << PTZCamera::Panasonic << false << QString::fromLatin1(property);
        }
    }

    void everySignalMayChangeTheConfiguration()
    {
        QFETCH(PTZCamera::Protocol, protocol);
        QFETCH(bool, serial);
        QFETCH(QString, property);
        SimControl &sim = protocol == PTZCamera::Panasonic ? *panasonic : *visca;
        sim.reset();
        // The other kind of transport, for the connectionType changes: a
        // network camera's serial port and a serial camera's address.
        auto camera = makeCamera(protocol, !serial, sim);
        aimAt(*camera, sim);
        camera->setConnectionType(serial ? PTZCamera::SerialPort : PTZCamera::Network);
        aimAt(*camera, sim);
        Reconfigurer reconfigurer(camera.get(), property);

        drive(*camera, sim);

        QStringList fired = reconfigurer.fired.values();
        fired.sort();
        qInfo("changed %s from: %s", qPrintable(property), qPrintable(fired.join(' ')));
        QStringList expected = {"onlineChanged", "movingChanged", "panVelocityChanged", "connectionChanged",
                                "protocolChanged", "enabledChanged", "connectionTypeChanged"};
        if (protocol == PTZCamera::VISCA)
            expected << "panPositionChanged" << "zoomRatioChanged";
        if (protocol == PTZCamera::VISCA)
            expected << "requestedPositionReached";
        for (const QString &name : expected)
            QVERIFY2(reconfigurer.fired.contains(name), qPrintable(name));

        // Still the same camera, still driven.
        QCOMPARE(camera->getProtocol(), protocol);
        QCOMPARE(camera->getConnectionType(), serial ? PTZCamera::SerialPort : PTZCamera::Network);
        QVERIFY(camera->getEnabled());
        camera->setPanVelocity(0.4);
        QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() > 0, 3000);
        camera->setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() == 0 && !sim.moving(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
    }
};

QTEST_GUILESS_MAIN(tst_CameraReentry)
#include "tst_camerareentry.moc"
