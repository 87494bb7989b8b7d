// The NDI controller against a fake NDI runtime (fakendiruntime.cpp), loaded
// by the controller's own loader as libndi.so.6 from the test's library path.
// The camera's transport is a FakeConnection that emits changeAddress as the
// HTTP transport does when its address (the NDI source name) changes.

#include "fakeconnection.h"
#include "fakendi.h"
#include "messagelog.h"

#include "camera/ptzcamera.h"
#include "camera/ptzcameracontroller.h"
#include "camera/ptzcamerafactory.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>

using Request = std::function<void(PTZCamera &)>;
// QTest keeps test data in QVariant, so addColumn<Request>() and QFETCH need the type declared as
// a metatype. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Request)

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Formats a speed or position as it looks after narrowing to float. Nine significant digits tell
// any two floats apart, so 0.5 gives "0.5" while 32767.0 / 65535 keeps its difference from one
// half. A negative zero would give "-0", so pass a plain 0 for an axis at rest.
QString number(double value)
{
    return QString::asprintf("%.9g", double(float(value)));
}

// The name goes between the quotes as it stands. A name with characters that Qt escapes in debug
// output must be passed in its escaped form, as sourceSearch() does.
QString connectedMessage(const QString &name)
{
    return QStringLiteral("info: Connect to NDI PTZ source \"%1\"").arg(name);
}

// A source that is not found is logged at info level, not as a warning, hence the prefix.
QString notFoundMessage(const QString &name)
{
    return QStringLiteral("info: NDI Error: Can not find NDI PTZ source \"%1\"").arg(name);
}

const QString notSupportedMessage =
    QStringLiteral("info: NDI source not supports PTZ functionality.");

// The calls after a successful search on finder `finder`, listing `listed`
// sources in its only round: a new receiver connected, then the finder gone.
QStringList connectCalls(int finder, int receiver, const QString &name, int listed = 1)
{
    return searchCalls(finder, {listed})
        << QStringLiteral("recv_create_v3(null) -> R%1").arg(receiver)
        << QStringLiteral("recv_connect(R%1, \"%2\")").arg(receiver).arg(name)
        << QStringLiteral("find_destroy(F%1)").arg(finder);
}

// The receiver is disconnected first and destroyed second; the order is part of the expectation.
QStringList teardownCalls(int receiver)
{
    return {QStringLiteral("recv_connect(R%1, null)").arg(receiver),
            QStringLiteral("recv_destroy(R%1)").arg(receiver)};
}

// For example, repeated(2, "x") is {"x", "x"}; a count of 0 gives an empty list.
QStringList repeated(int count, const QString &text)
{
    QStringList all;
    for (int i = 0; i < count; ++i)
        all << text;
    return all;
}

// Builds the argument of searchCalls() for several rounds that list the same number of sources. It
// is returned by value, so a differing last round can be appended: rounds(9, 0) << 1 is nine empty
// rounds and then one with a single source.
QList<int> rounds(int count, int listed)
{
    QList<int> all;
    for (int i = 0; i < count; ++i)
        all << listed;
    return all;
}

// A camera with protocol NDI on a network transport double.
struct Rig
{
    // Relies on the factory hook set in init(): without it the camera would not get a
    // FakeConnection and the cast would leave `connection` null. Setting up the camera causes no
    // NDI call by itself; that takes setAddress().
    Rig()
    {
        camera.setProtocol(PTZCamera::NDI);
        camera.setConnectionType(PTZCamera::Network);
        camera.setEnabled(true);
        connection = qobject_cast<FakeConnection *>(camera.getConnection());
    }

    // Emits on every call, even with the same name as before, so a test can repeat an address to
    // start another search. The controller has finished its work when this returns, and the calls
    // can be compared at once.
    void setAddress(const QString &name) { emit connection->changeAddress(name); }

    PTZCamera camera;
    // Points to the transport that belongs to the camera; the rig does not delete it.
    FakeConnection *connection = nullptr;
};

} // namespace

// Each test lists sources in the fake, lets a transport announce an address and compares the
// recorded NDI calls and log messages in full. A change in the order or number of the controller's
// calls therefore shows up here.
class tst_NDICameraController : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void factoryCreatesTheController();
    void sourceSearch_data();
    void sourceSearch();
    void sourceNameNotValidUtf8IsNoOtherName();
    void finderNotCreated();
    void receiverNotCreated();

    void requests_data();
    void requests();
    void requestsWithoutPtzSupport();
    void requestsWithoutReceiver();

    void addressChangeReplacesReceiver();
    void emptyAddressTearsDownWithoutSearch();
    void addressNotFoundAfterConnecting();
    void destructionReleasesReceiver();

    void addressSetBeforeSetConnectionIsNotSearched();
    void setConnectionTwiceSearchesOnce();
    void replacedConnectionIsNoLongerFollowed();

private:
    // Shared by all tests and emptied by init(), so sources and failure settings don't carry over.
    FakeNdi ndi;
};

void tst_NDICameraController::init()
{
    ndi.reset();
    // The hook ignores type and protocol, so each connection the factory makes for a test is a
    // FakeConnection with the given parent.
    CameraFactoryHooks hooks;
    hooks.connection = [](PTZCamera::ConnectionType, PTZCamera::Protocol, QObject *parent) {
        return new FakeConnection(parent);
    };
    setCameraFactoryHooksForTesting(hooks);
}

void tst_NDICameraController::cleanup()
{
    // Empty hooks take the fake out of the factory again, so the setting does not outlive the
    // test.
    setCameraFactoryHooksForTesting({});
    // Holds for successful and failed searches alike: each finder that was created must have been
    // destroyed by now.
    QCOMPARE(ndi.liveFinders(), 0);
}

void tst_NDICameraController::factoryCreatesTheController()
{
    Rig rig;
    QVERIFY(rig.connection);
    QVERIFY(qobject_cast<PTZCameraController *>(rig.camera.controller()));
    // The class is checked by name through the meta object, so the test needs no header of the
    // concrete controller. QCOMPARE compares the text of two C strings, not their addresses.
    QCOMPARE(rig.camera.controller()->metaObject()->className(), "NDICameraController");
    // Nothing is searched before the address changes.
    QCOMPARE(ndi.calls(), QStringList());
    // The NDI controller sets no parser on the transport, as it takes nothing but the address from
    // it.
    QVERIFY(!rig.connection->installedParser());
}

void tst_NDICameraController::sourceSearch_data()
{
    QTest::addColumn<QStringList>("sources"); // "name@round listed from"
    QTest::addColumn<QString>("address");
    // The number of sources the finder is expected to list in each round. The length of the list
    // is the number of rounds, so it also states when the search must stop.
    QTest::addColumn<QList<int>>("listedPerRound");
    QTest::addColumn<bool>("found");

    QTest::newRow("exact name in the first list")
        << QStringList{"CAM A@1"} << "CAM A" << QList<int>{1} << true;
    QTest::newRow("second of several sources")
        << QStringList{"STUDIO (Cam 1)@1", "STUDIO (Cam 2)@1", "STUDIO (Cam 3)@1"}
        << "STUDIO (Cam 2)" << QList<int>{3} << true;
    // Three empty rounds and then the match: the search ends with the round that lists the name
    // and does not use up the remaining ones.
    QTest::newRow("listed from the fourth round")
        << QStringList{"CAM A@4"} << "CAM A" << QList<int>{0, 0, 0, 1} << true;
    // Together with the next row this fixes the limit: a source that appears in round 10 is still
    // found, one that appears in round 11 is not, as only ten rounds are made.
    QTest::newRow("listed from the tenth round")
        << QStringList{"CAM A@10"} << "CAM A" << (rounds(9, 0) << 1) << true;
    QTest::newRow("listed from the eleventh round, too late")
        << QStringList{"CAM A@11"} << "CAM A" << rounds(10, 0) << false;
    // The source is listed in every round but never matches, so all ten rounds are used up. The
    // two prefix rows below work the same way: the whole name must be equal, in both directions.
    QTest::newRow("name differs in letter case")
        << QStringList{"CAM A@1"} << "cam a" << rounds(10, 1) << false;
    QTest::newRow("address is a prefix of the name")
        << QStringList{"CAM A (1)@1"} << "CAM A" << rounds(10, 1) << false;
    QTest::newRow("name is a prefix of the address")
        << QStringList{"CAM@1"} << "CAM A" << rounds(10, 1) << false;
    QTest::newRow("no source on the network")
        << QStringList{} << "Nowhere" << rounds(10, 0) << false;
    // The literal is split before the "d" because a hex escape takes in every hex digit that
    // follows; unsplit, the "d" would become part of the escape.
    QTest::newRow("name read as UTF-8")
        << QStringList{QString::fromUtf8("Kamera S\xc3\xbc" "d@1")}
        << QString::fromUtf8("Kamera S\xc3\xbc" "d") << QList<int>{1} << true;
}

void tst_NDICameraController::sourceSearch()
{
    QFETCH(QStringList, sources);
    QFETCH(QString, address);
    QFETCH(QList<int>, listedPerRound);
    QFETCH(bool, found);

    for (const QString &source : sources) {
        // Splits at the last "@", so "CAM A@10" gives the name "CAM A", listed from round 10 on.
        const int at = source.lastIndexOf('@');
        ndi.addSource(source.left(at).toUtf8().constData(), source.mid(at + 1).toInt());
    }
    Rig rig;
    MessageLog log;
    rig.setAddress(address);

    // The name appears in the message as a quoted string, as Qt streams it.
    QString quoted;
    // The temporary QDebug writes to the string and is gone at the end of the statement, so the
    // text is complete on the next line. There the surrounding space and the two quotes are cut
    // off, because the message helpers add quotes of their own.
    QDebug(&quoted) << address;
    quoted = quoted.trimmed().mid(1).chopped(1);

    // Both outcomes begin with the same search on finder F1; they differ only in what happens
    // before the finder is destroyed.
    QStringList expected = searchCalls(1, listedPerRound);
    if (found) {
        expected << "recv_create_v3(null) -> R1"
                 << QStringLiteral("recv_connect(R1, \"%1\")").arg(address) << "find_destroy(F1)";
        QCOMPARE(ndi.takeCalls(), expected);
        QCOMPARE(log.take(), QStringList{connectedMessage(quoted)});
        QCOMPARE(ndi.liveReceivers(), 1);
    } else {
        // No receiver is created when no name matched, but the finder must still be released.
        expected << "find_destroy(F1)";
        QCOMPARE(ndi.takeCalls(), expected);
        QCOMPARE(log.take(), QStringList{notFoundMessage(quoted)});
        QCOMPARE(ndi.liveReceivers(), 0);
        // Without a receiver every request is dropped silently.
        rig.camera.setPanVelocity(0.5);
        rig.camera.setZoomRatio(4);
        rig.camera.savePreset(1);
        rig.camera.setAutoFocus(true);
        QCOMPARE(ndi.calls(), QStringList());
        QCOMPARE(log.take(), QStringList());
    }
}

void tst_NDICameraController::sourceNameNotValidUtf8IsNoOtherName()
{
    // "CAM \xFF" read as UTF-8 is "CAM \uFFFD", but it is not the source of
    // that name: a camera is connected only to the source named exactly.
    ndi.addSource("CAM \xFF");
    Rig rig;
    MessageLog log;
    rig.setAddress(QString::fromUtf8("CAM \xEF\xBF\xBD"));
    QCOMPARE(ndi.liveReceivers(), 0);
    QCOMPARE(log.take().size(), 1); // not found
    // Drops the record of the first search; the second part looks only at the number of receivers.
    ndi.takeCalls();

    // A name with a NUL in it names no source either.
    rig.setAddress(QStringLiteral("CAM \0"));
    // QStringLiteral keeps the NUL, so the address is five characters long. As a C string it would
    // end after "CAM ", which must not be taken for the name.
    QCOMPARE(ndi.liveReceivers(), 0);
}

void tst_NDICameraController::finderNotCreated()
{
    ndi.addSource("CAM A");
    ndi.setFailFindCreate(true);
    Rig rig;
    MessageLog log;
    rig.setAddress("CAM A");
    // Without a finder nothing can be listed or destroyed, so this single call is all that
    // happens, and no message is logged.
    QCOMPARE(ndi.takeCalls(),
             QStringList{"find_create_v2(show_local_sources=true, groups=null, extra_ips=null) -> null"});
    QCOMPARE(log.take(), QStringList());
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(ndi.calls(), QStringList());

    // The next address change searches again.
    ndi.setFailFindCreate(false);
    rig.setAddress("CAM A");
    // The failed creation took no number, so this finder is F1. Repeating the same address is
    // enough to search again: the failure is not remembered.
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));
    QCOMPARE(log.take(), QStringList{connectedMessage("CAM A")});
}

void tst_NDICameraController::receiverNotCreated()
{
    ndi.addSource("CAM A");
    ndi.setFailRecvCreate(true);
    Rig rig;
    MessageLog log;
    rig.setAddress("CAM A");
    // The source was found, but without a receiver there is nothing to connect. The finder is
    // destroyed all the same.
    QCOMPARE(ndi.takeCalls(),
             searchCalls(1, {1}) << "recv_create_v3(null) -> null" << "find_destroy(F1)");
    QCOMPARE(log.take(),
             QStringList{"info: NDI Error: Can not create NDI PTZ reciever \"CAM A\""});
    // A failed creation must leave the controller as if it had no receiver, so these requests
    // reach no NDI function.
    rig.camera.setZoomVelocity(0.5);
    rig.camera.setAutoFocus(true);
    QCOMPARE(ndi.calls(), QStringList());
}

void tst_NDICameraController::requests_data()
{
    // Each row is a function run on a connected camera, with the NDI calls and the log messages it
    // must cause. A function may send several requests, which lets a row test how one depends on
    // the one before.
    QTest::addColumn<Request>("request");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("messages");

    // Expected before each pan, tilt, zoom and preset call: the support is asked for anew each
    // time and not kept from an earlier request.
    const QString supported = "recv_ptz_is_supported(R1) -> true";
    // Takes the speeds as NDI receives them, so the pan sign is already turned:
    // setPanVelocity(0.5) is written panTilt(-0.5, 0).
    auto panTilt = [](double pan, double tilt) {
        return QStringLiteral("recv_ptz_pan_tilt_speed(R1, %1, %2)").arg(number(pan), number(tilt));
    };

    QTest::newRow("pan velocity, pan speed inverted")
        << Request([](PTZCamera &c) { c.setPanVelocity(0.5); })
        << QStringList{supported, panTilt(-0.5, 0)} << QStringList{};
    QTest::newRow("tilt velocity")
        << Request([](PTZCamera &c) { c.setTiltVelocity(-0.25); })
        << QStringList{supported, panTilt(0, -0.25)} << QStringList{};
    // Each change is sent at once with the last speed of the other axis. The first call still has
    // tilt 0, the second carries both speeds. The next row does the same in the opposite order and
    // ends in the same final call.
    QTest::newRow("both axes in one call, tilt changed last")
        << Request([](PTZCamera &c) { c.setPanVelocity(0.5); c.setTiltVelocity(-0.25); })
        << QStringList{supported, panTilt(-0.5, 0), supported, panTilt(-0.5, -0.25)}
        << QStringList{};
    QTest::newRow("both axes in one call, pan changed last")
        << Request([](PTZCamera &c) { c.setTiltVelocity(-0.25); c.setPanVelocity(0.5); })
        << QStringList{supported, panTilt(0, -0.25), supported, panTilt(-0.5, -0.25)}
        << QStringList{};
    // The camera limits -3 to -1, and the turned sign makes it 1.
    QTest::newRow("pan velocity clamped by the camera")
        << Request([](PTZCamera &c) { c.setPanVelocity(-3); })
        << QStringList{supported, panTilt(1, 0)} << QStringList{};
    // NaN becomes speed 0 on its own axis, while the other axis keeps its 0.75. The call is still
    // sent, since a stop has to reach the camera.
    QTest::newRow("NaN pan velocity stops the pan")
        << Request([](PTZCamera &c) { c.setTiltVelocity(0.75); c.setPanVelocity(notANumber); })
        << QStringList{supported, panTilt(0, 0.75), supported, panTilt(0, 0.75)}
        << QStringList{};
    QTest::newRow("NaN tilt velocity stops the tilt")
        << Request([](PTZCamera &c) { c.setPanVelocity(0.75); c.setTiltVelocity(notANumber); })
        << QStringList{supported, panTilt(-0.75, 0), supported, panTilt(-0.75, 0)}
        << QStringList{};
    QTest::newRow("zoom velocity")
        << Request([](PTZCamera &c) { c.setZoomVelocity(-0.75); })
        << QStringList{supported, "recv_ptz_zoom_speed(R1, -0.75)"} << QStringList{};
    QTest::newRow("NaN zoom velocity stops the zoom")
        << Request([](PTZCamera &c) { c.setZoomVelocity(0.5); c.setZoomVelocity(notANumber); })
        << QStringList{supported, "recv_ptz_zoom_speed(R1, 0.5)", supported,
                       "recv_ptz_zoom_speed(R1, 0)"}
        << QStringList{};
    QTest::newRow("zoom to the tele end")
        << Request([](PTZCamera &c) { c.setZoomRatio(12); })
        << QStringList{supported, "recv_ptz_zoom(R1, 1)"} << QStringList{};
    // Ratio 6.5 lies half way between 1 and 12: (6.5 - 1) / 11 = 0.5. Half of 65535 is 32767.5,
    // which becomes the whole raw value 32767, so NDI receives slightly less than 0.5.
    QTest::newRow("zoom half way: raw 32767 of 65535")
        << Request([](PTZCamera &c) { c.setZoomRatio(6.5); })
        << QStringList{supported, "recv_ptz_zoom(R1, " + number(32767.0 / 65535) + ")"}
        << QStringList{};
    QTest::newRow("zoom back to the wide end")
        << Request([](PTZCamera &c) { c.setZoomRatio(12); c.setZoomRatio(1); })
        << QStringList{supported, "recv_ptz_zoom(R1, 1)", supported, "recv_ptz_zoom(R1, 0)"}
        << QStringList{};
    // The raw value is divided by the camera's own maximum and not by a fixed one: half of 16384
    // is 8192, and 8192 / 16384 is exactly 0.5.
    QTest::newRow("zoom on a camera with a smaller raw range")
        << Request([](PTZCamera &c) {
               PTZCameraLimits limits;
               limits.maxZoomValue = 16384;
               c.setLimits(limits);
               c.setZoomRatio(6.5);
           })
        << QStringList{supported, "recv_ptz_zoom(R1, 0.5)"} << QStringList{};
    // With a maximum of 0 the raw position can't be divided by it; the expected result is the wide
    // end, 0. The controller is called directly, so the raw value 1000 is certain to reach it.
    QTest::newRow("zoom on a camera without a raw range")
        << Request([](PTZCamera &c) {
               PTZCameraLimits limits;
               limits.maxZoomValue = 0;
               c.setLimits(limits);
               c.controller()->setZoomPosition(1000);
           })
        << QStringList{supported, "recv_ptz_zoom(R1, 0)"} << QStringList{};
    // The controller limits raw targets itself: 70000 is above 65535 and gives 1, -5 gives 0, and
    // NaN also gives 0. Calling it directly passes by the conversion from a zoom ratio.
    QTest::newRow("raw zoom targets outside the raw range")
        << Request([](PTZCamera &c) {
               c.controller()->setZoomPosition(70000);
               c.controller()->setZoomPosition(-5);
               c.controller()->setZoomPosition(notANumber);
           })
        << QStringList{supported, "recv_ptz_zoom(R1, 1)", supported, "recv_ptz_zoom(R1, 0)",
                       supported, "recv_ptz_zoom(R1, 0)"}
        << QStringList{};
    QTest::newRow("save preset")
        << Request([](PTZCamera &c) { c.savePreset(3); })
        << QStringList{supported, "recv_ptz_store_preset(R1, 3)"} << QStringList{};
    QTest::newRow("recall preset at speed 1")
        << Request([](PTZCamera &c) { c.loadPreset(7); })
        << QStringList{supported, "recv_ptz_recall_preset(R1, 7, 1)"} << QStringList{};
    QTest::newRow("presets 0 and 99")
        << Request([](PTZCamera &c) { c.savePreset(0); c.loadPreset(99); })
        << QStringList{supported, "recv_ptz_store_preset(R1, 0)", supported,
                       "recv_ptz_recall_preset(R1, 99, 1)"}
        << QStringList{};
    // 100 and -1 are the first values beyond each end. They are refused before the support test,
    // so there is no NDI call at all, only one warning for each request.
    QTest::newRow("presets outside 0 to 99 refused")
        << Request([](PTZCamera &c) { c.savePreset(100); c.loadPreset(-1); })
        << QStringList{}
        << QStringList{"warning: NDI preset number out of range 0 to 99: 100",
                       "warning: NDI preset number out of range 0 to 99: -1"};
    QTest::newRow("clear preset does nothing")
        << Request([](PTZCamera &c) { c.clearPreset(3); }) << QStringList{} << QStringList{};
    QTest::newRow("absolute pan and tilt do nothing")
        << Request([](PTZCamera &c) { c.setPanPosition(90); c.setTiltPosition(-20); })
        << QStringList{} << QStringList{};
    QTest::newRow("auto focus on, without a support test")
        << Request([](PTZCamera &c) { c.setAutoFocus(true); })
        << QStringList{"recv_ptz_auto_focus(R1)"} << QStringList{};
    // Switching off sends the same call as switching on, so two requests give two equal entries.
    QTest::newRow("auto focus off still asks for auto focus")
        << Request([](PTZCamera &c) { c.setAutoFocus(true); c.setAutoFocus(false); })
        << QStringList{"recv_ptz_auto_focus(R1)", "recv_ptz_auto_focus(R1)"} << QStringList{};
}

void tst_NDICameraController::requests()
{
    QFETCH(Request, request);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, messages);

    ndi.addSource("CAM A");
    Rig rig;
    rig.setAddress("CAM A");
    // Checks the connection and also empties the record, so that the calls compared below come
    // from the request alone.
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));

    // Created only after connecting, so the connect message is not among the collected ones.
    MessageLog log;
    request(rig.camera);
    QCOMPARE(ndi.takeCalls(), calls);
    QCOMPARE(log.take(), messages);
}

void tst_NDICameraController::requestsWithoutPtzSupport()
{
    ndi.addSource("CAM A");
    ndi.setPtzSupported(false);
    Rig rig;
    rig.setAddress("CAM A");
    // A source without PTZ support is connected like any other; the support is not tested until a
    // request comes.
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));

    MessageLog log;
    rig.camera.setPanVelocity(0.5);
    rig.camera.setTiltVelocity(0.5);
    rig.camera.setZoomVelocity(0.5);
    rig.camera.setZoomRatio(4);
    rig.camera.savePreset(1);
    rig.camera.loadPreset(1);
    // Each request tests the support anew and says so anew.
    QCOMPARE(ndi.takeCalls(), repeated(6, "recv_ptz_is_supported(R1) -> false"));
    // Six requests give six messages and no PTZ call. Neither the answer nor the message is
    // remembered.
    QCOMPARE(log.take(), repeated(6, notSupportedMessage));

    // Auto focus is asked for without a support test.
    rig.camera.setAutoFocus(true);
    QCOMPARE(ndi.takeCalls(), QStringList{"recv_ptz_auto_focus(R1)"});
    QCOMPARE(log.take(), QStringList());
}

// No address was ever announced, so the controller has no receiver. Requests must then be ignored
// without a message, unlike those to a connected source that lacks PTZ support.
void tst_NDICameraController::requestsWithoutReceiver()
{
    Rig rig;
    MessageLog log;
    rig.camera.setPanVelocity(0.5);
    rig.camera.setTiltVelocity(0.5);
    rig.camera.setZoomVelocity(0.5);
    rig.camera.setZoomRatio(4);
    rig.camera.savePreset(1);
    rig.camera.loadPreset(1);
    rig.camera.clearPreset(1);
    rig.camera.setAutoFocus(true);
    QCOMPARE(ndi.calls(), QStringList());
    QCOMPARE(log.take(), QStringList());
}

void tst_NDICameraController::addressChangeReplacesReceiver()
{
    ndi.addSource("CAM A");
    ndi.addSource("CAM B");
    Rig rig;
    rig.setAddress("CAM A");
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A", 2));

    MessageLog log;
    rig.setAddress("CAM B");
    // R1 is released before the search for the new name begins, and the new receiver comes from a
    // new finder, F2.
    QCOMPARE(ndi.takeCalls(), teardownCalls(1) << connectCalls(2, 2, "CAM B", 2));
    QCOMPARE(log.take(), QStringList{connectedMessage("CAM B")});
    QCOMPARE(ndi.liveReceivers(), 1);

    rig.camera.savePreset(5);
    QCOMPARE(ndi.takeCalls(), (QStringList{"recv_ptz_is_supported(R2) -> true",
                                           "recv_ptz_store_preset(R2, 5)"}));
}

void tst_NDICameraController::emptyAddressTearsDownWithoutSearch()
{
    ndi.addSource("CAM A");
    Rig rig;
    rig.setAddress("CAM A");
    ndi.takeCalls();

    MessageLog log;
    // An empty name only releases the receiver. A search for it would add a finder and a not found
    // message.
    rig.setAddress(QString());
    QCOMPARE(ndi.takeCalls(), teardownCalls(1));
    QCOMPARE(log.take(), QStringList());
    QCOMPARE(ndi.liveReceivers(), 0);

    rig.camera.setPanVelocity(0.5);
    rig.camera.setAutoFocus(true);
    QCOMPARE(ndi.calls(), QStringList());
}

void tst_NDICameraController::addressNotFoundAfterConnecting()
{
    ndi.addSource("CAM A");
    Rig rig;
    rig.setAddress("CAM A");
    ndi.takeCalls();

    MessageLog log;
    rig.setAddress("CAM Z");
    // R1 is released before the outcome of the search is known, so a wrong name also ends control
    // of the former camera. The ten rounds list one source each because CAM A is still on the
    // network.
    QCOMPARE(ndi.takeCalls(),
             teardownCalls(1) << searchCalls(2, rounds(10, 1)) << "find_destroy(F2)");
    QCOMPARE(log.take(), QStringList{notFoundMessage("CAM Z")});
    QCOMPARE(ndi.liveReceivers(), 0);
}

void tst_NDICameraController::destructionReleasesReceiver()
{
    ndi.addSource("CAM A");
    {
        // The inner scope destroys the camera while the fake goes on recording.
        Rig rig;
        rig.setAddress("CAM A");
        ndi.takeCalls();
    }
    QCOMPARE(ndi.takeCalls(), teardownCalls(1));
    QCOMPARE(ndi.liveReceivers(), 0);

    // A protocol change replaces the controller: the old one lets go of its receiver.
    Rig rig;
    rig.setAddress("CAM A");
    ndi.takeCalls();
    rig.camera.setProtocol(PTZCamera::Panasonic);
    // The replaced controller is deleted once control is back in the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // This is receiver R2, because R1 was used in the block above and the numbering goes on within
    // a test.
    QCOMPARE(ndi.takeCalls(), teardownCalls(2));
    rig.setAddress("CAM A");
    // The camera no longer has an NDI controller, so an announced address must not start a search.
    QCOMPARE(ndi.calls(), QStringList());
}

void tst_NDICameraController::addressSetBeforeSetConnectionIsNotSearched()
{
    ndi.addSource("CAM A");
    PTZCamera camera;
    camera.setProtocol(PTZCamera::NDI);
    FakeConnection connection;
    // Announced before the controller knows the transport, so it is lost: setConnection() doesn't
    // make up for an earlier address.
    emit connection.changeAddress("CAM A");
    camera.controller()->setConnection(&connection);
    QCOMPARE(ndi.calls(), QStringList());

    emit connection.changeAddress("CAM A");
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));
    // `connection` is declared after `camera` and is therefore destroyed first. The controller is
    // detached here so that it isn't left with a transport that is gone.
    camera.controller()->setConnection(nullptr);
}

void tst_NDICameraController::setConnectionTwiceSearchesOnce()
{
    ndi.addSource("CAM A");
    PTZCamera camera;
    camera.setProtocol(PTZCamera::NDI);
    FakeConnection connection;
    camera.controller()->setConnection(&connection);
    // Setting the same transport again must not connect the signal a second time. Otherwise one
    // address would be handled twice, and the calls would go on with a teardown of R1 and a second
    // search.
    camera.controller()->setConnection(&connection);
    emit connection.changeAddress("CAM A");
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));
    camera.controller()->setConnection(nullptr);
}

void tst_NDICameraController::replacedConnectionIsNoLongerFollowed()
{
    ndi.addSource("CAM A");
    PTZCamera camera;
    camera.setProtocol(PTZCamera::NDI);
    FakeConnection first;
    FakeConnection second;
    camera.controller()->setConnection(&first);
    camera.controller()->setConnection(&second);
    // After the replacement, only the second transport may start a search.
    emit first.changeAddress("CAM A");
    QCOMPARE(ndi.calls(), QStringList());

    emit second.changeAddress("CAM A");
    QCOMPARE(ndi.takeCalls(), connectCalls(1, 1, "CAM A"));

    // Null: nothing is followed any more; the receiver stays until the next change.
    camera.controller()->setConnection(nullptr);
    emit second.changeAddress("");
    // A followed transport would have released R1 with this empty address. No call shows that the
    // controller is detached and the receiver untouched.
    QCOMPARE(ndi.calls(), QStringList());
}

QTEST_GUILESS_MAIN(tst_NDICameraController)
#include "tst_ndicameracontroller.moc"
