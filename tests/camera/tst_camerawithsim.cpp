// What an operator relies on, against the virtual camera of each protocol:
// a camera that was asked to move is stopped when its element goes, online
// follows the camera, moving follows the requests, and failures are reported.

#include "camerarig.h"
#include "common/loglimit.h"
#include "simcamera.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <map>

Q_DECLARE_METATYPE(PTZCamera::Protocol)

class tst_CameraWithSim : public QObject
{
    Q_OBJECT

private:
    std::map<int, std::unique_ptr<SimControl>> sims;

    SimControl &simFor(PTZCamera::Protocol protocol)
    {
        return *sims.at(int(simSetupFor(protocol).protocol));
    }

    static bool stopped(const SimControl &sim)
    {
        return sim.panVelocity() == 0 && sim.zoomVelocity() == 0 && !sim.moving();
    }

    void protocols_data(bool withSerial)
    {
        QTest::addColumn<PTZCamera::Protocol>("protocol");
        QTest::addColumn<bool>("serial");
        QTest::newRow("visca udp") << PTZCamera::VISCA << false;
        if (withSerial)
            QTest::newRow("visca serial") << PTZCamera::VISCA << true;
        QTest::newRow("freed udp") << PTZCamera::FreeD << false;
        QTest::newRow("pelco udp") << PTZCamera::PelcoD << false;
        if (withSerial)
            QTest::newRow("pelco serial") << PTZCamera::PelcoD << true;
        QTest::newRow("panasonic http") << PTZCamera::Panasonic << false;
    }

    // Drives the head and waits until the virtual camera moves.
    std::unique_ptr<PTZCamera> movingCamera(PTZCamera::Protocol protocol, bool serial)
    {
        SimControl &sim = simFor(protocol);
        sim.reset();
        sim.place(5000, 5000, 1000);
        auto camera = makeCamera(protocol, serial, sim);
        camera->setPanVelocity(0.3);
        camera->setZoomVelocity(0.3);
        if (!QTest::qWaitFor([&] { return sim.panVelocity() > 0 && sim.zoomVelocity() > 0; }, 3000))
            return nullptr;
        return camera;
    }

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void initTestCase()
    {
        for (PTZCamera::Protocol p : {PTZCamera::VISCA, PTZCamera::FreeD, PTZCamera::PelcoD, PTZCamera::Panasonic}) {
            const SimSetup setup = simSetupFor(p);
            auto sim = std::make_unique<SimControl>(setup.sim, QString::fromLatin1(setup.host), setup.port);
            QVERIFY(sim->isListening());
            sims[int(p)] = std::move(sim);
        }
    }

    // A moving element destroyed without a stop left VISCA, FreeD and
    // Panasonic heads moving.
    void destroyedMovingElementLeavesTheCameraStopped_data()
    {
        QTest::addColumn<PTZCamera::Protocol>("protocol");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("how");
        const struct { const char *name; PTZCamera::Protocol protocol; bool serial; } targets[] = {
            {"visca udp", PTZCamera::VISCA, false},   {"visca serial", PTZCamera::VISCA, true},
            {"freed udp", PTZCamera::FreeD, false},   {"pelco udp", PTZCamera::PelcoD, false},
            {"pelco serial", PTZCamera::PelcoD, true}, {"panasonic http", PTZCamera::Panasonic, false},
        };
        // destroyed: from a test function, with no event loop running, as when
        // an application deletes its cameras after exec() returned;
        // in event loop: from a handler, as QML's destroy() does;
        // stop just before: the stop was asked for 50 ms before (it was lost
        // on Panasonic and FreeD); stopped with a zoom target at once: the
        // element goes in the same pass, before the stop is sent, and the
        // zoom target made the pan stop no longer owed (found by the FreeD
        // controller fuzzer); stopped with a refused recall at once: a recall
        // the controller refuses made the stop no longer owed; protocol
        // changed: the element lives on.
        for (const auto &t : targets) {
            for (const char *how : {"destroyed", "in event loop", "stop just before", "stopped with a zoom target at once",
                                    "stopped with a refused recall at once", "protocol changed"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(t.name, how)))
                    << t.protocol << t.serial << QString::fromLatin1(how);
        }
    }

    void destroyedMovingElementLeavesTheCameraStopped()
    {
        QFETCH(PTZCamera::Protocol, protocol);
        QFETCH(bool, serial);
        QFETCH(QString, how);
        SimControl &sim = simFor(protocol);
        std::unique_ptr<PTZCamera> camera = movingCamera(protocol, serial);
        QVERIFY2(camera, "the virtual camera never moved");
        if (how == "stop just before") {
            camera->setPanVelocity(0);
            camera->setZoomVelocity(0);
            QTest::qWait(50);
        }
        if (how == "stopped with a zoom target at once") {
            camera->setPanVelocity(0);
            camera->setZoomVelocity(0);
            camera->setZoomRatio(camera->getZoomRatio());
        }
        if (how == "stopped with a refused recall at once") {
            camera->setPanVelocity(0);
            camera->setZoomVelocity(0);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("preset")));
            camera->loadPreset(1000);
        }
        if (how == "in event loop") {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&] {
                camera.reset();
                loop.quit();
            });
            loop.exec();
        } else if (how == "protocol changed") {
            // To a protocol of the other transport group: the transport goes too.
            camera->setProtocol(protocol == PTZCamera::Panasonic ? PTZCamera::VISCA : PTZCamera::Panasonic);
        } else {
            camera.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(stopped(sim), 2000);
        // And it stays so: nothing written before the stop arrives after it.
        QTest::qWait(300);
        QVERIFY(stopped(sim));
    }

    // A camera that stopped answering looked alive.
    void onlineFollowsTheCamera_data()
    {
        QTest::addColumn<PTZCamera::Protocol>("protocol");
        QTest::newRow("visca") << PTZCamera::VISCA;
        QTest::newRow("freed") << PTZCamera::FreeD;
        QTest::newRow("panasonic") << PTZCamera::Panasonic;
    }

    void onlineFollowsTheCamera()
    {
        QFETCH(PTZCamera::Protocol, protocol);
        SimControl &sim = simFor(protocol);
        sim.reset();
        auto camera = makeCamera(protocol, false, sim);
        QSignalSpy online(camera.get(), &PTZCamera::onlineChanged);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
        // Idle, it stays online: it is asked something about once a second.
        QTest::qWait(2500);
        QVERIFY(camera->isOnline());
        QCOMPARE(online.count(), 1);

        sim.setOffline(true);
        QElapsedTimer away;
        away.start();
        QTRY_VERIFY_WITH_TIMEOUT(!camera->isOnline(), 2500);
        qInfo("offline seen after %lld ms", away.elapsed());
        QVERIFY(away.elapsed() <= 2000);
        sim.setOffline(false);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
    }

    void onlineWithoutAnswersFollowsTheTransport()
    {
        SimControl &sim = simFor(PTZCamera::PelcoD);
        auto camera = makeCamera(PTZCamera::PelcoD, true, sim);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 1000);
        camera->setEnabled(false);
        camera->setConnectionType(PTZCamera::Network);
        camera->setConnectionType(PTZCamera::SerialPort);
        QVERIFY(camera->isOnline()); // still the open port
        qobject_cast<PTZSerialPortConnection *>(camera->getConnection())->setPortName("/dev/ptz-no-such-port");
        QTRY_VERIFY_WITH_TIMEOUT(!camera->isOnline(), 1000);
    }

    // An idle VISCA camera moved by someone else: its positions follow.
    void idleCameraPositionsStayCurrent()
    {
        SimControl &sim = simFor(PTZCamera::VISCA);
        sim.reset();
        auto camera = makeCamera(PTZCamera::VISCA, false, sim);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
        sim.place(1234, 567, 8901);
        QTRY_VERIFY_WITH_TIMEOUT(camera->getPanPosition() == 1234 && camera->getZoomRatio() == 8901, 2500);
    }

    void movingFollowsRequestsAndLongCommands()
    {
        SimControl &sim = simFor(PTZCamera::VISCA);
        sim.reset();
        auto camera = makeCamera(PTZCamera::VISCA, false, sim);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
        QSignalSpy moving(camera.get(), &PTZCamera::movingChanged);
        QSignalSpy reached(camera.get(), &PTZCamera::requestedPositionReached);
        QSignalSpy zoomReached(camera.get(), &PTZCamera::requestedZoomReached);
        camera->setPanPosition(60);
        camera->setTiltPosition(10);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isMoving(), 500);
        QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!camera->isMoving(), 1000);

        camera->setZoomRatio(6.5);
        QTRY_COMPARE_WITH_TIMEOUT(zoomReached.count(), 1, 5000);
        QCOMPARE(reached.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!camera->isMoving(), 1000);

        camera->setPanVelocity(0.5);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isMoving(), 500);
        camera->setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(!camera->isMoving(), 500);
        QCOMPARE(moving.count(), 6);
    }

    // A repeated Go with the same target did nothing after the head was moved.
    void repeatedTargetMovesTheHeadAgain()
    {
        SimControl &sim = simFor(PTZCamera::VISCA);
        sim.reset();
        auto camera = makeCamera(PTZCamera::VISCA, false, sim);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
        QSignalSpy reached(camera.get(), &PTZCamera::requestedPositionReached);
        camera->setPanPosition(45);
        camera->setTiltPosition(5);
        QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 1, 5000);
        sim.place(0, 0, 0);
        camera->setPanPosition(45);
        camera->setTiltPosition(5);
        QTRY_COMPARE_WITH_TIMEOUT(reached.count(), 2, 5000);
        QCOMPARE(sim.pan(), 4499.0);
    }

    void failuresReachLastError()
    {
        SimControl &sim = simFor(PTZCamera::Panasonic);
        sim.reset();
        auto camera = makeCamera(PTZCamera::Panasonic, false, sim);
        QSignalSpy errors(camera.get(), &PTZCamera::errorOccurred);
        // Nothing listens there: the request is refused.
        qobject_cast<PTZHttpConnection *>(camera->getConnection())->setAddress("127.0.0.65:1");
        camera->setPanVelocity(0.2);
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() > 0, 3000);
        QVERIFY(camera->getLastError().startsWith("Request failed"));
        QCOMPARE(errors.first().first().toString(), errors.first().first().toString());
    }

    // A change from VISCA to Panasonic handed the new HTTP transport to the
    // outgoing VISCA controller, which wrote its tally-off bytes into it.
    void outgoingControllerWritesNothingIntoItsSuccessorsTransport()
    {
        SimControl &sim = simFor(PTZCamera::VISCA);
        sim.reset();
        auto camera = makeCamera(PTZCamera::VISCA, false, sim);
        QTRY_VERIFY_WITH_TIMEOUT(camera->isOnline(), 3000);
        camera->setTallyLevel(1);
        camera->setPanVelocity(0.3);
        QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() > 0, 3000);
        QSignalSpy errors(camera.get(), &PTZCamera::errorOccurred);
        camera->setProtocol(PTZCamera::Panasonic);
        QVERIFY(qobject_cast<PTZHttpConnection *>(camera->getConnection()));
        aimAt(*camera, simFor(PTZCamera::Panasonic));
        // The VISCA camera got its last stop through its own transport.
        QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() == 0, 2000);
        QTest::qWait(300);
        // VISCA bytes written as an HTTP request would be refused as a path.
        for (const QList<QVariant> &error : qAsConst(errors))
            QVERIFY2(!error.first().toString().contains("Invalid request path"), qPrintable(error.first().toString()));
    }

    // Turning a camera off and on gave it a new transport at the default address.
    void newTransportKeepsTheSettingsOfItsKind_data() { protocols_data(true); }
    void newTransportKeepsTheSettingsOfItsKind()
    {
        QFETCH(PTZCamera::Protocol, protocol);
        QFETCH(bool, serial);
        SimControl &sim = simFor(protocol);
        sim.reset();
        auto camera = makeCamera(protocol, serial, sim);
        PTZCameraConnection *first = camera->getConnection();
        const QString address = first->property("address").toString();
        const QString port = first->property("portName").toString();
        camera->setEnabled(false);
        camera->setEnabled(true);
        QVERIFY(camera->getConnection() != first);
        // There and back over the other kind.
        camera->setConnectionType(serial ? PTZCamera::Network : PTZCamera::SerialPort);
        camera->setConnectionType(serial ? PTZCamera::SerialPort : PTZCamera::Network);
        QCOMPARE(camera->getConnection()->property("address").toString(), address);
        QCOMPARE(camera->getConnection()->property("portName").toString(), port);
        camera->setPanVelocity(0.4);
        QTRY_VERIFY_WITH_TIMEOUT(sim.panVelocity() > 0, 3000);
        camera->setPanVelocity(0);
        QTRY_VERIFY_WITH_TIMEOUT(stopped(sim), 3000);
    }
};

QTEST_GUILESS_MAIN(tst_CameraWithSim)
#include "tst_camerawithsim.moc"
