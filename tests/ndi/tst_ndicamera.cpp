// A PTZCamera with protocol NDI, as an application configures it: the camera's
// own HTTP transport carries the NDI source name in its `address`, and the
// fake NDI runtime (fakendiruntime.cpp) stands for the network and the camera.

#include "fakendi.h"
#include "messagelog.h"

#include "camera/ptzcamera.h"
#include "connection/ptzhttpconnection.h"

#include <QtTest>

#include <memory>

namespace {

// Expected calls for a search that finds its source in the first round: the finder lists `listed`
// sources, a receiver is created and connected, and only then is the finder destroyed. The numbers
// rise within a test, so after one address change a second one expects connectCalls(2, 2, ...).
QStringList connectCalls(int finder, int receiver, const QString &name, int listed)
{
    return searchCalls(finder, {listed})
        << QStringLiteral("recv_create_v3(null) -> R%1").arg(receiver)
        << QStringLiteral("recv_connect(R%1, \"%2\")").arg(receiver).arg(name)
        << QStringLiteral("find_destroy(F%1)").arg(finder);
}

// Expected release of a receiver: it is disconnected with a null source before it is destroyed.
QStringList teardownCalls(int receiver)
{
    return {QStringLiteral("recv_connect(R%1, null)").arg(receiver),
            QStringLiteral("recv_destroy(R%1)").arg(receiver)};
}

// Configured the way the QML engine builds a declared PTZCamera.
std::unique_ptr<PTZCamera> makeCamera(PTZCamera::ConnectionType type)
{
    auto camera = std::make_unique<PTZCamera>();
    camera->classBegin();
    camera->setProtocol(PTZCamera::NDI);
    camera->setConnectionType(type);
    camera->setEnabled(true);
    camera->componentComplete();
    return camera;
}

} // namespace

// Each test changes the address property of the camera's real connection and compares the exact
// list of NDI calls that follows, so an extra, missing or reordered call fails it.
class tst_NDICamera : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void drivesTheSourceNamedByTheAddress();
    void addressChangeReplacesTheReceiver();
    void emptyAddressReleasesTheReceiver();
    void sameAddressSearchesNothing();
    void cameraDestructionReleasesTheReceiver();
    void serialConnectionNeverSearches();

private:
    // One fake serves all tests, so what a test leaves in it must be cleared by init().
    FakeNdi ndi;
};

void tst_NDICamera::init()
{
    // After the reset the numbering starts anew, which is why each test can expect F1 and R1
    // first. Both sources are listed together, hence the count of 2 passed to connectCalls().
    ndi.reset();
    ndi.addSource("STUDIO (Cam 1)");
    ndi.addSource("STUDIO (Cam 2)");
}

void tst_NDICamera::cleanup()
{
    // Whatever a test did, no search may leave a finder behind. Receivers are counted in the tests
    // that release them.
    QCOMPARE(ndi.liveFinders(), 0);
}

void tst_NDICamera::drivesTheSourceNamedByTheAddress()
{
    auto camera = makeCamera(PTZCamera::Network);
    auto *http = qobject_cast<PTZHttpConnection *>(camera->getConnection());
    QVERIFY(http);
    // Enabling a network camera without an address must not start a search.
    QCOMPARE(ndi.calls(), QStringList());

    MessageLog log;
    QVERIFY(http->setProperty("address", QStringLiteral("STUDIO (Cam 2)")));
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "STUDIO (Cam 2)", 2));
    QCOMPARE(log.take(),
             QStringList{"info: Connect to NDI PTZ source \"STUDIO (Cam 2)\""});

    const QString supported = "recv_ptz_is_supported(R1) -> true";
    // The pan speed reaches NDI with its sign turned, 0.5 as -0.5. The tilt request then sends
    // both axes, repeating the pan speed: (-0.5, -0.25).
    camera->setPanVelocity(0.5);
    camera->setTiltVelocity(-0.25);
    camera->setZoomVelocity(1);
    // Ratio 12 is the tele end and arrives as 1, ratio 1 is the wide end and arrives as 0.
    camera->setZoomRatio(12);
    camera->setZoomRatio(1);
    camera->setAutoFocus(true);
    camera->setAutoFocus(false);
    camera->savePreset(4);
    camera->loadPreset(4);
    // This request and the two absolute positions below have no entry in the expected list: they
    // must cause no call.
    camera->clearPreset(4);
    camera->setPanPosition(45);
    camera->setTiltPosition(10);
    QCOMPARE(ndi.takeCalls(),
             (QStringList{supported, "recv_ptz_pan_tilt_speed(R1, -0.5, 0)",
                          supported, "recv_ptz_pan_tilt_speed(R1, -0.5, -0.25)",
                          supported, "recv_ptz_zoom_speed(R1, 1)",
                          supported, "recv_ptz_zoom(R1, 1)",
                          supported, "recv_ptz_zoom(R1, 0)",
                          "recv_ptz_auto_focus(R1)",
                          "recv_ptz_auto_focus(R1)",
                          supported, "recv_ptz_store_preset(R1, 4)",
                          supported, "recv_ptz_recall_preset(R1, 4, 1)"}));
    QCOMPARE(log.take(), QStringList());
    // The source name is no camera host: no request went out over HTTP.
    QVERIFY(http->isReadyToWrite());
}

void tst_NDICamera::addressChangeReplacesTheReceiver()
{
    auto camera = makeCamera(PTZCamera::Network);
    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 1)"));
    // Taking the calls empties the record, so the next comparison sees only what the second
    // address causes.
    ndi.takeCalls();

    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 2)"));
    // The old receiver goes before the new search starts, so two receivers never exist at once.
    QCOMPARE(ndi.takeCalls(), teardownCalls(1) << connectCalls(2, 2, "STUDIO (Cam 2)", 2));
    QCOMPARE(ndi.liveReceivers(), 1);

    // Requests must now reach R2, not the destroyed R1.
    camera->setZoomVelocity(-0.5);
    QCOMPARE(ndi.takeCalls(), (QStringList{"recv_ptz_is_supported(R2) -> true",
                                           "recv_ptz_zoom_speed(R2, -0.5)"}));
}

void tst_NDICamera::emptyAddressReleasesTheReceiver()
{
    auto camera = makeCamera(PTZCamera::Network);
    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 1)"));
    ndi.takeCalls();

    MessageLog log;
    camera->getConnection()->setProperty("address", QString());
    QCOMPARE(ndi.takeCalls(), teardownCalls(1));
    QCOMPARE(ndi.liveReceivers(), 0);

    // With the receiver gone, requests are dropped without a call or a message, auto focus
    // included.
    camera->setPanVelocity(1);
    camera->loadPreset(1);
    camera->setAutoFocus(true);
    QCOMPARE(ndi.calls(), QStringList());
    QCOMPARE(log.take(), QStringList());
}

void tst_NDICamera::sameAddressSearchesNothing()
{
    auto camera = makeCamera(PTZCamera::Network);
    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 1)"));
    ndi.takeCalls();
    // Setting the value the property already has must neither tear down R1 nor start a second
    // search.
    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 1)"));
    QCOMPARE(ndi.calls(), QStringList());
}

void tst_NDICamera::cameraDestructionReleasesTheReceiver()
{
    auto camera = makeCamera(PTZCamera::Network);
    camera->getConnection()->setProperty("address", QStringLiteral("STUDIO (Cam 1)"));
    ndi.takeCalls();
    // The camera is destroyed here, while the fake still exists to record the release of the
    // receiver.
    camera.reset();
    QCOMPARE(ndi.takeCalls(), teardownCalls(1));
    QCOMPARE(ndi.liveReceivers(), 0);
}

void tst_NDICamera::serialConnectionNeverSearches()
{
    auto camera = makeCamera(PTZCamera::SerialPort);
    // A serial camera does get a connection, but not the HTTP one that carries a source name, so
    // there is never a receiver and the requests below lead to no NDI call.
    QVERIFY(camera->getConnection());
    QVERIFY(!qobject_cast<PTZHttpConnection *>(camera->getConnection()));
    camera->setPanVelocity(0.5);
    camera->setZoomRatio(3);
    camera->savePreset(1);
    camera->setAutoFocus(true);
    QCOMPARE(ndi.calls(), QStringList());
}

QTEST_GUILESS_MAIN(tst_NDICamera)
#include "tst_ndicamera.moc"
