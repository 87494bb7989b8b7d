/*
 * Checks how the camera element stores and announces its settings, and when it creates, hands over
 * and drops its controller and transport. The two factories are replaced by hooks whose fakes
 * append what happens to them to one shared log, and a test compares that log, line by line and in
 * order, with the sequence it expects. Replaced objects die only when deferred deletions are
 * handled, so a test can look at the state after a change first and call deleteRetired() to see
 * the destructors afterwards. Setup steps write to the log too, which is why tests clear it just
 * before the step they examine.
 */
#include "camera/ptzcamera.h"
#include "camera/ptzcameracontroller.h"
#include "camera/ptzcamerafactory.h"
#include "fakeconnection.h"
#include "manualclock.h"

#include <QQmlEngine>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Records every call the camera makes, and follows the setConnection contract
// the way every protocol controller does.
class RecordingController : public PTZCameraController
{
    Q_OBJECT
public:
    // The log is borrowed, not owned. It has to outlive the controller, because the destructor
    // still writes to it.
    explicit RecordingController(PTZCamera *camera, QStringList *log)
        : PTZCameraController(camera), log(log) {}
    ~RecordingController() override
    {
        // "null" says the controller had let go of its transport before it died, "alive" that it
        // still held it. The tests on replacement and destruction depend on this difference.
        log->append(QStringLiteral("~controller connection=%1").arg(connection ? "alive" : "null"));
    }

    void setConnection(PTZCameraConnection *c) override
    {
        // Letting go comes first, while the base class still holds the old transport. Done after
        // the base call, it would act on the new one. It also matters when the same transport is
        // set twice, as the connections made for it must not add up.
        disconnectFromConnection();
        PTZCameraController::setConnection(c);
        log->append(QStringLiteral("setConnection %1").arg(c ? c->objectName() : "null"));
        // Null is a valid argument: the camera passes it when it has no transport left. It is
        // logged like the others, but there is nothing to connect to.
        if (c) {
            connect(c, &PTZCameraConnection::disconnected, this,
                    [this] { log->append("controller saw disconnected"); });
        }
    }
    void setPanPosition(double v) override { log->append(QStringLiteral("pan %1").arg(v)); }
    void setTiltPosition(double v) override { log->append(QStringLiteral("tilt %1").arg(v)); }
    void setZoomPosition(double v) override { log->append(QStringLiteral("zoom %1").arg(v)); }
    void savePreset(int s) override { log->append(QStringLiteral("save %1").arg(s)); }
    void loadPreset(int s) override { log->append(QStringLiteral("load %1").arg(s)); }
    void clearPreset(int s) override { log->append(QStringLiteral("clear %1").arg(s)); }

    // Packets are counted rather than logged, so injected data doesn't disturb the comparisons of
    // the log.
    void packetReceived(const QByteArray &) override { ++packets; }

    // Reads the weak pointer of the base class, so it gives null rather than a dangling address
    // once the transport is deleted.
    PTZCameraConnection *current() const { return connection.data(); }
    // Lets a test play the camera's part: it counts as an answer received, without any bytes or
    // protocol.
    void answer() { cameraAnswered(); }
    QStringList *log;
    int packets = 0;
};

// A fake transport that can be told apart in the log by kind and running number, such as "udp#2".
// It needs no Q_OBJECT, as it adds no signals or slots, and qobject_cast to FakeConnection still
// finds it.
class NamedConnection : public FakeConnection
{
public:
    NamedConnection(const QString &kind, int serial, QObject *parent, QStringList *log)
        : FakeConnection(parent), log(log)
    {
        setObjectName(QStringLiteral("%1#%2").arg(kind).arg(serial));
        // Starts closed, so a transport found open in a test was opened by the camera.
        opened = false;
    }
    // The name is still readable here, because the QObject part is destroyed after this body has
    // run.
    ~NamedConnection() override { log->append("~" + objectName()); }
    QStringList *log;
};

// Replaced controllers and transports are deleted once control is back in the
// event loop; this is that moment.
void deleteRetired()
{
    // A null receiver means all objects of this thread, and the type limits the call to deferred
    // deletions, so other posted events stay queued. Objects die in the order in which their
    // deletion was posted, which makes the order of the destructor lines in the log meaningful.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class tst_PTZCamera : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and for a data-driven
    // test around each row, so numbering starts again at 1 every time.
    void init();
    void cleanup();

    void defaults();
    void velocityIsClamped_data();
    void velocityIsClamped();
    void nanVelocityIsStoredAndAnnounced();
    void plainSettersAnnounceOnlyChanges();
    void repeatedTargetsReachTheControllerEachTime();
    void nanTargetIsIgnored();
    void limitsAnnounceEveryTime();
    void presetsNeedAController();
    void disabledCameraCreatesNoConnection();
    void enablingCreatesAndOpensAConnection();
    void disablingLeavesTheConnectionOpen();
    void protocolWithinTheGroupKeepsTheConnection();
    void protocolAcrossGroupsReplacesConnectionThenController();
    void unknownProtocolHasNoController();
    void unknownConnectionTypeGivesNoConnection();
    void componentCompleteCreatesControllerAndConnection();
    void connectionIsOwnedByCpp();
    void controllerSetConnectionTwiceConnectsOnce();
    void controllersSharingATransportEachHearItOnce();
    void replacedConnectionDoesNotReachTheController();
    void destructionDeletesControllerFirst();
    void reportsAnnounceOnlyChanges();
    void camerasDeletedFromAnIdleCheckLeaveTheRestOfThePass();

private:
    // Written by the fakes through a pointer. As a member it outlives the cameras, which are
    // locals of the tests, so lines from their destructors can still be read.
    QStringList log;
    // Transports made so far in this test. The count is also the number in their names, so it
    // shows transports that were created and replaced again.
    int created = 0;
    // Counts only controllers that were really made; a refused protocol leaves it alone.
    int controllersCreated = 0;
};

void tst_PTZCamera::init()
{
    log.clear();
    created = 0;
    controllersCreated = 0;
    CameraFactoryHooks hooks;
    // Picks the kind as the tests expect it: the protocol matters only on the network, where
    // datagram protocols get "udp" and the others "http". An unknown connection type gives null,
    // which the camera has to cope with.
    hooks.connection = [this](PTZCamera::ConnectionType type, PTZCamera::Protocol protocol,
                              QObject *parent) -> PTZCameraConnection * {
        QString kind;
        if (type == PTZCamera::SerialPort)
            kind = "serial";
        else if (type == PTZCamera::Network)
            kind = isDatagramProtocol(protocol) ? "udp" : "http";
        else
            return nullptr;
        return new NamedConnection(kind, ++created, parent, &log);
    };
    hooks.controller = [this](PTZCamera::Protocol protocol, PTZCamera *camera) -> PTZCameraController * {
        // The range check stands for "a known protocol". Protocol(7) falls outside it and gets no
        // controller.
        if (protocol < PTZCamera::PelcoD || protocol > PTZCamera::FreeD)
            return nullptr;
        ++controllersCreated;
        return new RecordingController(camera, &log);
    };
    setCameraFactoryHooksForTesting(hooks);
}

void tst_PTZCamera::cleanup()
{
    // The hooks capture this test object and write to its log, so they are taken out again after
    // each test.
    setCameraFactoryHooksForTesting({});
}

void tst_PTZCamera::defaults()
{
    PTZCamera camera;
    QCOMPARE(camera.getEnabled(), false);
    QCOMPARE(camera.getConnectionType(), PTZCamera::SerialPort);
    QCOMPARE(camera.getProtocol(), PTZCamera::VISCA);
    QCOMPARE(camera.getCameraID(), -1);
    QCOMPARE(camera.getPanVelocity(), 0.0);
    QCOMPARE(camera.getTiltVelocity(), 0.0);
    QCOMPARE(camera.getZoomVelocity(), 0.0);
    QCOMPARE(camera.getFocus(), 0.0);
    QCOMPARE(camera.getPower(), true);
    QCOMPARE(camera.getIris(), true);
    QCOMPARE(camera.getAutoScan(), false);
    QCOMPARE(camera.getAutoFocus(), false);
    QCOMPARE(camera.getAutoIris(), false);
    QCOMPARE(camera.getTallyLevel(), 0);
    QCOMPARE(camera.getPanPosition(), 0.0);
    QCOMPARE(camera.getTiltPosition(), 0.0);
    QCOMPARE(camera.getZoomRatio(), 0.0);
    QVERIFY(!camera.getConnection());
    QVERIFY(!camera.controller());
    // Raw pan values end at 35999, not 36000. The expected raw targets in the tests below follow
    // from this.
    QCOMPARE(camera.getLimits().maxPanValue, 35999);
}

void tst_PTZCamera::velocityIsClamped_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::newRow("pan") << QByteArray("panVelocity");
    QTest::newRow("tilt") << QByteArray("tiltVelocity");
    QTest::newRow("zoom") << QByteArray("zoomVelocity");
}

void tst_PTZCamera::velocityIsClamped()
{
    QFETCH(QByteArray, property);
    PTZCamera camera;
    // A spy built from text needs the form that SIGNAL() produces: the code "2" in front of the
    // normalized signature, here "2panVelocityChanged(double)".
    QSignalSpy spy(&camera, QByteArray("2" + property + "Changed(double)").constData());
    // A misspelt name or signature gives an invalid spy that counts nothing, so this would
    // otherwise show up as a missing signal.
    QVERIFY(spy.isValid());

    // 2.5 is cut to 1.0 before it is stored, and the signal carries the cut value, not the one
    // asked for.
    camera.setProperty(property, 2.5);
    QCOMPARE(camera.property(property).toDouble(), 1.0);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toDouble(), 1.0);

    // The comparison is with the stored value. After 2.5 became 1.0, asking for 1.0 is no change.
    camera.setProperty(property, 1.0);
    QCOMPARE(spy.count(), 0);

    camera.setProperty(property, -7.0);
    QCOMPARE(camera.property(property).toDouble(), -1.0);
    // One, not two: takeFirst() above emptied the spy.
    QCOMPARE(spy.count(), 1);

    camera.setProperty(property, 0.25);
    QCOMPARE(camera.property(property).toDouble(), 0.25);
    QCOMPARE(spy.count(), 2);
}

void tst_PTZCamera::nanVelocityIsStoredAndAnnounced()
{
    PTZCamera camera;
    QSignalSpy spy(&camera, &PTZCamera::panVelocityChanged);
    // The clamp lets NaN through, unlike the position setters, which drop it (see
    // nanTargetIsIgnored).
    camera.setPanVelocity(std::nan(""));
    camera.setPanVelocity(std::nan(""));
    QCOMPARE(spy.count(), 2); // NaN is never equal, so always a change
    QVERIFY(std::isnan(camera.getPanVelocity()));
}

void tst_PTZCamera::plainSettersAnnounceOnlyChanges()
{
    PTZCamera camera;
    QSignalSpy id(&camera, &PTZCamera::cameraIDChanged);
    QSignalSpy tally(&camera, &PTZCamera::tallyLevelChanged);
    QSignalSpy focus(&camera, &PTZCamera::focusChanged);
    QSignalSpy power(&camera, &PTZCamera::powerChanged);
    QSignalSpy autoFocus(&camera, &PTZCamera::autoFocusChanged);

    // These are the values a new camera has, as defaults() checks, so none of the five setters may
    // emit.
    camera.setCameraID(-1);
    camera.setTallyLevel(0);
    camera.setFocus(0);
    camera.setPower(true);
    camera.setAutoFocus(false);
    QCOMPARE(id.count() + tally.count() + focus.count() + power.count() + autoFocus.count(), 0);

    camera.setCameraID(3);
    camera.setTallyLevel(2);
    camera.setFocus(0.5);
    camera.setPower(false);
    camera.setAutoFocus(true);
    QCOMPARE(id.takeFirst().at(0).toInt(), 3);
    QCOMPARE(tally.takeFirst().at(0).toInt(), 2);
    QCOMPARE(focus.takeFirst().at(0).toDouble(), 0.5);
    QCOMPARE(power.takeFirst().at(0).toBool(), false);
    QCOMPARE(autoFocus.takeFirst().at(0).toBool(), true);
    QCOMPARE(camera.getCameraID(), 3);
    QCOMPARE(camera.getTallyLevel(), 2);
}

// A target asked for again goes to the camera again: the head may have been
// moved away from it meanwhile (a repeated Go did nothing).
void tst_PTZCamera::repeatedTargetsReachTheControllerEachTime()
{
    PTZCamera camera;
    // Creates the controller. The camera is disabled, so there is no transport, yet targets reach
    // the controller all the same.
    camera.componentComplete();
    QVERIFY(camera.controller());
    log.clear();

    camera.setPanPosition(0); // raw 0 equals the initial requested value
    camera.setPanPosition(90);
    camera.setPanPosition(90);
    camera.setPanPosition(90.001); // also 8999
    camera.setTiltPosition(180);
    camera.setZoomRatio(12);
    camera.setZoomRatio(12);
    camera.loadPreset(3);
    camera.loadPreset(3);
    // Degrees arrive as raw values with the fraction cut off. The numbers fit a scale of 360
    // degrees to 35999: 90 gives 8999.75 and so 8999, 90.001 gives 8999.85 and so 8999 too, and
    // 180 gives 17999.5 and so 17999.
    QCOMPARE(log, QStringList({"pan 0", "pan 8999", "pan 8999", "pan 8999", "tilt 17999", "zoom 65535",
                               "zoom 65535", "load 3", "load 3"}));
    QCOMPARE(camera.state().requestedPanValue, 8999.0);
    // Targets never move the reported positions by themselves.
    QCOMPARE(camera.getPanPosition(), 0.0);
}

void tst_PTZCamera::nanTargetIsIgnored()
{
    PTZCamera camera;
    camera.componentComplete();
    camera.setPanPosition(90);
    log.clear();
    camera.setPanPosition(std::nan(""));
    camera.setTiltPosition(std::nan(""));
    camera.setZoomRatio(std::nan(""));
    // A NaN is dropped before both steps: the controller hears nothing, and the earlier target of
    // 8999 stays stored.
    QVERIFY(log.isEmpty());
    QCOMPARE(camera.state().requestedPanValue, 8999.0);
    QCOMPARE(camera.state().requestedZoomValue, 0.0);
}

void tst_PTZCamera::limitsAnnounceEveryTime()
{
    PTZCamera camera;
    QSignalSpy spy(&camera, &PTZCamera::limitsChanged);
    // Even the same limits are announced; the setter doesn't compare them, unlike the plain
    // setters above.
    camera.setLimits(camera.getLimits());
    QCOMPARE(spy.count(), 1);

    PTZCameraLimits narrow;
    narrow.maxPanAngle = 180;
    camera.setLimits(narrow);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(camera.limitsRef().maxPanAngle, 180.0);
    camera.setPanPosition(90); // converted with the new limits
    // 90 of 180 degrees is half the range: 17999.5, cut to 17999. That is twice what 90 gives with
    // the default limits.
    QCOMPARE(camera.state().requestedPanValue, 17999.0);
}

void tst_PTZCamera::presetsNeedAController()
{
    PTZCamera camera;
    camera.savePreset(1); // no controller yet: nothing happens
    QVERIFY(log.isEmpty());
    camera.componentComplete();
    log.clear();
    camera.savePreset(1);
    camera.loadPreset(2);
    camera.clearPreset(3);
    QCOMPARE(log, QStringList({"save 1", "load 2", "clear 3"}));
}

void tst_PTZCamera::disabledCameraCreatesNoConnection()
{
    PTZCamera camera;
    QSignalSpy spy(&camera, &PTZCamera::connectionChanged);
    camera.setConnectionType(PTZCamera::Network);
    camera.setProtocol(PTZCamera::Panasonic);
    camera.componentComplete();
    // The counter would also show a transport that was made and dropped again, which
    // getConnection() alone would hide.
    QCOMPARE(created, 0);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!camera.getConnection());
}

void tst_PTZCamera::enablingCreatesAndOpensAConnection()
{
    PTZCamera camera;
    // Completed while still disabled, so that enabling makes the first and only transport,
    // "serial#1".
    camera.componentComplete();
    QSignalSpy changed(&camera, &PTZCamera::connectionChanged);
    QSignalSpy enabled(&camera, &PTZCamera::enabledChanged);
    log.clear();
    camera.setEnabled(true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(enabled.count(), 1);
    auto *c = qobject_cast<FakeConnection *>(camera.getConnection());
    QVERIFY(c);
    QCOMPARE(c->objectName(), QString("serial#1"));
    QCOMPARE(c->openCalls, 1);
    // As a child of the camera, the transport is destroyed with it at the latest.
    QCOMPARE(c->parent(), &camera);
    QCOMPARE(log, QStringList({"setConnection serial#1"}));
}

void tst_PTZCamera::disablingLeavesTheConnectionOpen()
{
    PTZCamera camera;
    camera.componentComplete();
    camera.setEnabled(true);
    auto *c = qobject_cast<FakeConnection *>(camera.getConnection());
    camera.setEnabled(false);
    // The very same object, still open: disabling neither closes nor replaces it.
    QCOMPARE(camera.getConnection(), c);
    QCOMPARE(c->closeCalls, 0);
    QVERIFY(c->isOpen());
    camera.setConnectionType(PTZCamera::Network); // suppressed while disabled
    QCOMPARE(camera.getConnection(), c);
}

void tst_PTZCamera::protocolWithinTheGroupKeepsTheConnection()
{
    PTZCamera camera;
    camera.setConnectionType(PTZCamera::Network);
    camera.setEnabled(true);
    camera.componentComplete();
    PTZCameraConnection *udp = camera.getConnection();
    QCOMPARE(udp->objectName(), QString("udp#2")); // recreated once at completion
    PTZCameraController *oldController = camera.controller();
    QSignalSpy changed(&camera, &PTZCamera::connectionChanged);
    // Gets rid of "udp#1", which was replaced at completion, so that its destructor line doesn't
    // turn up in the log below.
    deleteRetired();
    log.clear();

    camera.setProtocol(PTZCamera::FreeD);
    QCOMPARE(camera.getConnection(), udp);
    QCOMPARE(changed.count(), 0);
    // The old controller still exists here, as its deletion is deferred, so the new one can't have
    // been given the same address.
    QVERIFY(camera.controller() != oldController);
    // Only the successor's call appears. The outgoing controller lets go without a call to its
    // setConnection(), so no "setConnection null" is logged.
    QCOMPARE(log, QStringList({"setConnection udp#2"}));
    deleteRetired();
    // It let go of the transport when it was replaced.
    QCOMPARE(log, QStringList({"setConnection udp#2", "~controller connection=null"}));
}

void tst_PTZCamera::protocolAcrossGroupsReplacesConnectionThenController()
{
    PTZCamera camera;
    camera.setConnectionType(PTZCamera::Network);
    camera.setEnabled(true);
    camera.componentComplete();
    deleteRetired();
    log.clear();
    QSignalSpy protocol(&camera, &PTZCamera::protocolChanged);

    camera.setProtocol(PTZCamera::Panasonic);
    // The old controller goes first, with the transport it was using: it is
    // never handed the new one.
    QCOMPARE(log, QStringList({"setConnection http#3"}));
    // The old controller's deletion was posted before that of its transport, and the log shows
    // them in this order.
    deleteRetired();
    QCOMPARE(log, QStringList({"setConnection http#3", "~controller connection=null", "~udp#2"}));
    QCOMPARE(camera.getConnection()->objectName(), QString("http#3"));
    QCOMPARE(protocol.count(), 1);
}

void tst_PTZCamera::unknownProtocolHasNoController()
{
    PTZCamera camera;
    // Has to be set up before the call that prints the message; the test also fails if the message
    // never comes.
    QTest::ignoreMessage(QtDebugMsg, "Unknown PTZ protocol");
    camera.setProtocol(PTZCamera::Protocol(7));
    QVERIFY(!camera.controller());
    camera.savePreset(1);
    camera.setPanPosition(90);
    QCOMPARE(camera.state().requestedPanValue, 8999.0); // still stored
    QCOMPARE(controllersCreated, 0);
}

void tst_PTZCamera::unknownConnectionTypeGivesNoConnection()
{
    PTZCamera camera;
    camera.componentComplete();
    camera.setEnabled(true);
    QVERIFY(camera.getConnection());
    QSignalSpy changed(&camera, &PTZCamera::connectionChanged);
    log.clear();
    // The factory hook returns null for this type, so the camera ends up with no transport instead
    // of keeping the old one.
    camera.setConnectionType(PTZCamera::ConnectionType(5));
    QVERIFY(!camera.getConnection());
    QCOMPARE(changed.count(), 1);
    // The old transport is closed while the controller still listens, and only then is the
    // controller given null.
    QCOMPARE(log, QStringList({"controller saw disconnected", "setConnection null"}));
    deleteRetired();
    QCOMPARE(log.last(), QString("~serial#1"));
}

void tst_PTZCamera::componentCompleteCreatesControllerAndConnection()
{
    PTZCamera camera;
    camera.setEnabled(true); // creates serial#1 while there is no controller yet
    QCOMPARE(created, 1);
    log.clear();
    camera.componentComplete();
    QCOMPARE(controllersCreated, 1);
    // Completion first hands the existing transport to the new controller, then replaces it:
    // serial#1 is closed, which the controller sees, and serial#2 takes its place.
    QCOMPARE(log, QStringList({"setConnection serial#1", "controller saw disconnected",
                               "setConnection serial#2"}));
    deleteRetired();
    QCOMPARE(log.last(), QString("~serial#1"));

    // A protocol assigned before completion already made the controller.
    PTZCamera pelco;
    pelco.setProtocol(PTZCamera::PelcoD);
    QCOMPARE(controllersCreated, 2);
    pelco.componentComplete();
    // Completion finds the controller that setProtocol() made and keeps it; a second one would
    // raise the count to 3.
    QCOMPARE(controllersCreated, 2);
}

void tst_PTZCamera::connectionIsOwnedByCpp()
{
    PTZCamera camera;
    camera.setEnabled(true);
    // With C++ ownership, QML's garbage collector leaves the transport alone while the camera and
    // its controller use it.
    QCOMPARE(QQmlEngine::objectOwnership(camera.getConnection()), QQmlEngine::CppOwnership);
}

void tst_PTZCamera::controllerSetConnectionTwiceConnectsOnce()
{
    PTZCamera camera;
    camera.componentComplete();
    auto *controller = static_cast<RecordingController *>(camera.controller());
    // Declared after the camera, so it is destroyed before it; the controller is made to let go of
    // it below.
    FakeConnection connection;
    controller->setConnection(&connection);
    controller->setConnection(&connection);
    connection.inject("x");
    // Two calls but one delivery: a second set of connections would have counted "x" twice.
    QCOMPARE(controller->packets, 1);

    controller->setConnection(nullptr);
    QVERIFY(!controller->current());
    connection.inject("y");
    QCOMPARE(controller->packets, 1);
}

void tst_PTZCamera::controllersSharingATransportEachHearItOnce()
{
    // A retired controller finishing its last stop and its successor share
    // the transport: the first is its packet sink, the second hears it through
    // packetRead(), and either lets go of it with the transport or when it is
    // deleted.
    PTZCamera camera;
    camera.componentComplete();
    auto *first = static_cast<RecordingController *>(camera.controller());
    FakeConnection connection;
    first->setConnection(&connection);
    // The first controller to take a transport becomes its sink.
    QVERIFY(connection.packetSink());
    {
        // Made directly rather than through the hook, so camera.controller() is still the first
        // one. The inner scope deletes it while the transport lives on.
        RecordingController second(&camera, &log);
        second.setConnection(&connection);
        connection.inject("x");
        QCOMPARE(first->packets, 1);
        QCOMPARE(second.packets, 1);

        first->setConnection(nullptr);
        // The place of the sink stays empty: the second controller isn't moved up by itself, and
        // goes on hearing packets through packetRead().
        QVERIFY(!connection.packetSink());
        connection.inject("y");
        QCOMPARE(first->packets, 1);
        QCOMPARE(second.packets, 2);

        // Taken again, it is the sink once more.
        second.setConnection(&connection);
        QVERIFY(connection.packetSink());
        connection.inject("z");
        // Three, not four: on becoming the sink it gave up packetRead(), or "z" would have reached
        // it by both ways.
        QCOMPARE(second.packets, 3);
    }
    // Deletion alone cleared the sink; nobody called setConnection(nullptr) on the second
    // controller. Otherwise the next packet would go to a deleted object.
    QVERIFY(!connection.packetSink());
    connection.inject("after");
    QCOMPARE(first->packets, 1);
}

void tst_PTZCamera::replacedConnectionDoesNotReachTheController()
{
    PTZCamera camera;
    camera.componentComplete();
    camera.setEnabled(true);
    // The pointer stays valid below, as a change of connection type replaces the transport but not
    // the controller.
    auto *controller = static_cast<RecordingController *>(camera.controller());
    log.clear();
    camera.setConnectionType(PTZCamera::Network);
    // The old transport was closed (the controller may see that), then
    // destroyed without its dying disconnected() reaching the controller.
    QCOMPARE(log, QStringList({"controller saw disconnected", "setConnection udp#2"}));
    deleteRetired();
    QCOMPARE(log.last(), QString("~serial#1"));
    QCOMPARE(controller->current()->objectName(), QString("udp#2"));

    // The camera deletes the transport it drops; the controller's weak pointer follows.
    camera.setConnectionType(PTZCamera::ConnectionType(5));
    // Holds without deleteRetired(), so it doesn't wait for the transport's deletion: the
    // controller is handed null during the change.
    QVERIFY(!controller->current());
}

void tst_PTZCamera::destructionDeletesControllerFirst()
{
    {
        PTZCamera camera;
        camera.componentComplete();
        camera.setEnabled(true);
        log.clear();
    }
    // It wrote what it owed through the transport and let go of it.
    QCOMPARE(log.first(), QString("~controller connection=null"));
    QCOMPARE(log.last(), QString("~serial#1"));
}

void tst_PTZCamera::reportsAnnounceOnlyChanges()
{
    PTZCamera camera;
    QSignalSpy pan(&camera, &PTZCamera::panPositionChanged);
    QSignalSpy tilt(&camera, &PTZCamera::tiltPositionChanged);
    QSignalSpy zoom(&camera, &PTZCamera::zoomRatioChanged);
    QSignalSpy focus(&camera, &PTZCamera::focusChanged);

    camera.reportPanPosition(0);
    camera.reportTiltPosition(0);
    camera.reportZoomRatio(0);
    camera.reportFocus(0);
    QCOMPARE(pan.count() + tilt.count() + zoom.count() + focus.count(), 0);

    // Reports carry raw values and are stored unconverted: 8999 comes back as 8999, not as 90
    // degrees.
    camera.reportPanPosition(8999);
    camera.reportPanPosition(8999);
    camera.reportTiltPosition(-12.5);
    camera.reportZoomRatio(4000);
    camera.reportFocus(1000);
    QCOMPARE(pan.count(), 1);
    QCOMPARE(camera.getPanPosition(), 8999.0);
    QCOMPARE(camera.getTiltPosition(), -12.5);
    QCOMPARE(camera.getZoomRatio(), 4000.0);
    QCOMPARE(focus.takeFirst().at(0).toDouble(), 1000.0);

    camera.reportZoomRatio(std::nan(""));
    camera.reportZoomRatio(std::nan(""));
    // One for 4000 and one for each of the two NaN reports.
    QCOMPARE(zoom.count(), 3); // a NaN is never equal
}


// The idle checks of all controllers run in one pass; a handler of a change
// that pass reports may delete cameras checked before and after it, and the
// pass goes on with the cameras that are left.
void tst_PTZCamera::camerasDeletedFromAnIdleCheckLeaveTheRestOfThePass()
{
    ManualClock clock;
    // Owning pointers let the handler delete single cameras by emptying their slots, while the
    // indexes of the others stay the same.
    std::vector<std::unique_ptr<PTZCamera>> cameras;
    for (int i = 0; i < 4; ++i) {
        cameras.push_back(std::make_unique<PTZCamera>());
        cameras.back()->setEnabled(true);
        cameras.back()->componentComplete();
        auto *controller = static_cast<RecordingController *>(cameras.back()->controller());
        QVERIFY(controller);
        // A camera without an answer wouldn't count as online, and could then not go offline
        // later.
        controller->answer();
    }
    QTRY_VERIFY(std::all_of(cameras.begin(), cameras.end(), [](const auto &c) { return c->isOnline(); }));

    PTZCamera *second = cameras[1].get();
    // Runs in the middle of the idle pass. It spares the camera that is emitting, and deletes one
    // checked before it and one still to come.
    connect(second, &PTZCamera::onlineChanged, this, [&] {
        if (!second->isOnline()) {
            cameras[0].reset();
            cameras[2].reset();
        }
    });
    // Moves the clock on by exactly the time without an answer after which a camera counts as
    // offline.
    clock.advance(PTZCameraController::OfflineAfterMs);
    QTRY_VERIFY(!cameras[1]->isOnline());
    // Plain checks from here on: another QTRY_VERIFY would run the event loop and let a later pass
    // make up for a camera this one had skipped.
    QVERIFY(!cameras[0] && !cameras[2]);
    // In the same pass: the last camera was not skipped.
    QVERIFY(!cameras[3]->isOnline());
}
// Gives the tests a QCoreApplication, so timers and posted events work without a display.
QTEST_GUILESS_MAIN(tst_PTZCamera)
#include "tst_ptzcamera.moc"
