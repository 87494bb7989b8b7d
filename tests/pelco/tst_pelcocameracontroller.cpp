/*
 * Drives a PTZCamera and a PelcoCameraController against a recording connection and compares the
 * Pelco-D frames that come out byte for byte. A test sets velocities, focus or address on the
 * camera, or asks the controller for presets; the controller turns that state into frames whenever
 * the connection is open and ready, and the connection keeps them in written. Answers travel the
 * other way: injected bytes end up as positions and signals of the camera. Pending state goes out
 * in a fixed order of motion, presets, auto focus, auto iris, stop and position queries, so the
 * expected lists depend on order. Stop frames are repeated by a timer called the handbrake, and
 * the tests that wait for it need a running event loop.
 */
#include "camera/ptzcamera.h"
#include "fakeconnection.h"
#include "manualclock.h"
#include "pelco/pelcocameracontroller.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// A frame is seven bytes: ff, address, two command bytes, two data bytes and a checksum, which is
// the sum of bytes 1 to 5 modulo 256. For ff0100021f0022 that is 01 + 00 + 02 + 1f + 00 = 22.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArrayList frames(const QStringList &hexFrames)
{
    QByteArrayList list;
    for (const QString &text : hexFrames)
        list.append(QByteArray::fromHex(text.toLatin1()));
    return list;
}

// Readable failures: the frames as hex text.
QStringList asHex(const QByteArrayList &packets)
{
    QStringList list;
    for (const QByteArray &packet : packets)
        list.append(QString::fromLatin1(packet.toHex()));
    return list;
}

// A recording connection that also notes when each packet was written.
class TimedConnection : public FakeConnection
{
public:
    TimedConnection() { clock.start(); }
    bool writePacket(QByteArray packet) override
    {
        // Counted before the base class decides, so refused packets show up here although they
        // leave no trace in written or times.
        ++attempts;
        const bool accepted = FakeConnection::writePacket(packet);
        if (accepted)
            times.append(clock.elapsed());
        return accepted;
    }
    int count(const QByteArray &packet) const { return int(written.count(packet)); }
    // Hands out the packets so far and starts a new recording. The clock keeps running and
    // attempts is not reset, so a test that counts attempts sets it to 0 itself.
    QByteArrayList take()
    {
        times.clear();
        return takeWritten();
    }

    QElapsedTimer clock;
    QList<qint64> times;
    int attempts = 0; // refused writes included
};

// The stop frame and the motion frame without motion have the same bytes, so count(stop1) counts
// both. Two names exist to show which of them a test means at a given position.
const QByteArray stop1 = hex("ff010000000001");
const QByteArray still1 = hex("ff010000000001"); // the motion frame without motion
const QByteArray panQuery1 = hex("ff010051000052");
const QByteArray tiltQuery1 = hex("ff010053000054");
const QByteArray zoomQuery1 = hex("ff010055000056");

// A camera with a Pelco-D controller of its own; the camera is the controller's
// parent, as in the plugin, and the test adopts the fake connection.
struct Rig
{
    explicit Rig(int cameraID = 1)
    {
        camera.setCameraID(cameraID);
        controller.reset(new PelcoCameraController(&camera));
    }
    // Finds the timer by its object name, which must match the one the controller gives it.
    // findChild returns null for an unknown name, and the tests use the result without checking
    // it.
    QTimer *handbrake() const
    {
        return controller->findChild<QTimer *>(QStringLiteral("pelcoHandbrakeTimer"));
    }
    void adopt()
    {
        controller->setConnection(&connection);
    }

    // The order of these members matters. They are destroyed from last to first, so the controller
    // goes while the connection can still take its final stop frame, and it leaves the camera's
    // children before the camera would delete it a second time.
    PTZCamera camera;
    TimedConnection connection;
    std::unique_ptr<PelcoCameraController> controller;
};

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row; initTestCase runs before the
// others.
class tst_PelcoCameraController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void adoptionWritesFramesInOrder_data();
    void adoptionWritesFramesInOrder();
    void noConnectionWritesNothing();
    void connectionOpenedLaterGetsState();
    void velocityFrames_data();
    void velocityFrames();
    void panLogLine();
    void requestsCoalesceWhileNotReady();
    void busySerialWritesLatestOnReady();
    void closedConnectionWritesNothing();
    void presets_data();
    void presets();
    void presetAskedForWhileTheLineIsBusyIsNotLost();
    void waitingPresetsAreBounded();
    void waitingRecallGivesWayToANewerVelocity_data();
    void waitingRecallGivesWayToANewerVelocity();
    void presetNotRepeatedOnAddressChange();
    void cameraAddress_data();
    void cameraAddress();
    void refusedAddressKeepsTheLastOne();
    void absolutePositionsWriteNothing();
    void autoFocusFrames();

    void handbrakeWritesElevenStopFrames();
    void handbrakeInterruptedByNewVelocity();
    void stopFramesDoNotAbortAPresetRecall();
    void refusedRecallKeepsBraking_data();
    void refusedRecallKeepsBraking();
    void handbrakeWaitsForReadyConnection();
    void nanVelocityIsBrakedAsStop();
    void nonZeroFocusStillBrakes();
    void refusedLastStopFrameIsRetried();
    void stopMissedWhileClosedGoesOutOnReopen();
    void stopFrameNotSentWhileMoving();
    void addressChangeWhileMovingStopsOldCamera();
    void destroyedWhileMovingStopsCamera();
    void destroyedAtRestWritesNothing();

    void positionAnswersAreReported_data();
    void positionAnswersAreReported();
    void repeatedAnswerIsNotAnnouncedAgain();
    void queriesAtMostOnceASecond();
    void queriesAfterHandbrake();
    void answerDoesNotRequestAgain();
    void replacedConnectionIsLetGo();
    void connectionErrorIsLogged();
};

void tst_PelcoCameraController::initTestCase()
{
    // The frame and send lines are checked in the command tests; here they
    // would only bury the output.
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl.pelco.debug=false"));
}

void tst_PelcoCameraController::adoptionWritesFramesInOrder_data()
{
    QTest::addColumn<double>("pan");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("autoFocus");
    // Checksums in these rows can be worked out by hand: panning right and zooming out joins
    // command bits 02 and 40 to 42, the speed is 1f, and 01 + 42 + 1f = 62.
    QTest::addColumn<QStringList>("expected");

    // One pass: motion, auto focus, auto iris (01, automatic), stop, then the
    // position queries.
    QTest::newRow("at rest")
        << 0.0 << 0.0 << false
        << QStringList{"ff010000000001", "ff01002b00022e", "ff01002d00012f", "ff010000000001",
                       "ff010051000052", "ff010053000054", "ff010055000056"};
    // Auto focus switched on before the connection: its frame carries it at once.
    QTest::newRow("auto focus on")
        << 0.0 << 0.0 << true
        << QStringList{"ff010000000001", "ff01002b00012d", "ff01002d00012f", "ff010000000001",
                       "ff010051000052", "ff010053000054", "ff010055000056"};
    // A stop frame would cancel the motion: it is not written while panning.
    QTest::newRow("panning")
        << 0.5 << 0.0 << false
        << QStringList{"ff0100021f0022", "ff01002b00022e", "ff01002d00012f",
                       "ff010051000052", "ff010053000054", "ff010055000056"};
    // Every axis is in the first motion frame: one written after the pan alone
    // stopped the zoom the camera was asked for.
    QTest::newRow("panning and zooming")
        << 0.5 << -1.0 << false
        << QStringList{"ff0100421f0062", "ff01002b00022e", "ff01002d00012f",
                       "ff010051000052", "ff010053000054", "ff010055000056"};
}

void tst_PelcoCameraController::adoptionWritesFramesInOrder()
{
    QFETCH(double, pan);
    QFETCH(double, zoom);
    QFETCH(bool, autoFocus);
    QFETCH(QStringList, expected);

    Rig rig;
    rig.camera.setPanVelocity(pan);
    rig.camera.setZoomVelocity(zoom);
    rig.camera.setAutoFocus(autoFocus);
    // The setters above only changed the camera's state. Without a connection the controller holds
    // that state back, and adoption then writes it in a single pass.
    QVERIFY(rig.connection.written.isEmpty());
    rig.adopt();
    QCOMPARE(asHex(rig.connection.written), asHex(frames(expected)));
    // The controller also has to install its parser on the connection, or position answers would
    // never reach the camera.
    QCOMPARE(rig.connection.installedParser() != nullptr, true);
}

void tst_PelcoCameraController::noConnectionWritesNothing()
{
    Rig rig;
    // Handing over a null connection is allowed and leaves the controller without a line. The
    // velocity and the preset that follow must not write, nor start the handbrake.
    rig.controller->setConnection(nullptr);
    rig.camera.setPanVelocity(1);
    rig.camera.loadPreset(1);
    rig.controller->loadPreset(2);
    QVERIFY(rig.connection.written.isEmpty());
    QVERIFY(!rig.handbrake()->isActive());
}

void tst_PelcoCameraController::connectionOpenedLaterGetsState()
{
    Rig rig;
    rig.connection.opened = false;
    rig.camera.setAutoFocus(true);
    rig.adopt();
    // Adopting a closed connection writes nothing, yet the state is not lost: opening it below
    // triggers the same full pass as adopting an open one, with auto focus on (01) in its frame.
    QVERIFY(rig.connection.written.isEmpty());
    rig.connection.open(); // a serial port whose name was set after the camera made it
    QCOMPARE(asHex(rig.connection.take()),
             asHex(frames({"ff010000000001", "ff01002b00012d", "ff01002d00012f", "ff010000000001",
                           "ff010051000052", "ff010053000054", "ff010055000056"})));
    // The camera is at rest, so the first pass also starts the repeated stop frames.
    QVERIFY(rig.handbrake()->isActive());
}

void tst_PelcoCameraController::velocityFrames_data()
{
    QTest::addColumn<double>("pan");
    QTest::addColumn<double>("tilt");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QByteArray>("frame");

    // Pan and tilt speeds are the magnitude times 63, cut to a whole number: 0.5 gives 31.5 and so
    // 1f, and 1 gives 3f. Magnitudes above 1 count as 1. The direction is not in the speed but in
    // a command bit: 02 right, 04 left, 08 up, 10 down.
    QTest::newRow("pan 0.5 right") << 0.5 << 0.0 << 0.0 << hex("ff0100021f0022");
    QTest::newRow("pan -1 left") << -1.0 << 0.0 << 0.0 << hex("ff0100043f0044");
    QTest::newRow("pan beyond 1 clamps") << 2.5 << 0.0 << 0.0 << hex("ff0100023f0042");
    QTest::newRow("pan 1e-17 is none") << 1e-17 << 0.0 << 0.0 << hex("ff010000000001");
    QTest::newRow("tilt 1 up") << 0.0 << 1.0 << 0.0 << hex("ff010008003f48");
    QTest::newRow("tilt -0.5 down") << 0.0 << -0.5 << 0.0 << hex("ff010010001f30");
    // Zoom has no speed in the frame. 0.3 and 1.0 both set just the command bit 20, and a negative
    // value sets 40, with the data bytes left for pan and tilt.
    QTest::newRow("zoom in") << 0.0 << 0.0 << 0.3 << hex("ff010020000021");
    QTest::newRow("zoom out") << 0.0 << 0.0 << -1.0 << hex("ff010040000041");
    // The direction bits are joined: 02 right, 10 down and 20 in make 32. The speeds are 1f and
    // 3f, and 01 + 32 + 1f + 3f = 91.
    QTest::newRow("all at once") << 0.5 << -1.0 << 1.0 << hex("ff0100321f3f91");
}

void tst_PelcoCameraController::velocityFrames()
{
    QFETCH(double, pan);
    QFETCH(double, tilt);
    QFETCH(double, zoom);
    QFETCH(QByteArray, frame);

    Rig rig;
    rig.adopt();
    // Not ready, the connection holds the three setters back, so they leave as one motion frame.
    // On a ready line each changed axis would write a frame of its own. The position queries stay
    // out of the result because those of the adoption are less than a second old.
    rig.connection.ready = false;
    rig.connection.take();
    rig.camera.setPanVelocity(pan);
    rig.camera.setTiltVelocity(tilt);
    rig.camera.setZoomVelocity(zoom);
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.take()), asHex({frame}));
}

void tst_PelcoCameraController::panLogLine()
{
    // An empty rule string lifts the filter set in initTestCase, so the debug lines of this
    // category are produced again. It is lifted for the whole process, which is why the test ends
    // by calling initTestCase() to put it back.
    QLoggingCategory::setFilterRules(QString());
    Rig rig;
    rig.adopt();
    // These two calls are the actual checks. Qt Test fails a test in which an expected message
    // never arrives, so they must stand before the setter that causes both lines.
    QTest::ignoreMessage(QtDebugMsg, "Pan: right Speed: 0x1F");
    QTest::ignoreMessage(QtDebugMsg, "Sent packet: \"FF 01 00 02 1F 00 22\"");
    rig.camera.setPanVelocity(0.5);
    initTestCase();
}

void tst_PelcoCameraController::requestsCoalesceWhileNotReady()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    rig.connection.ready = false;

    // The second pan value replaces the first, so the single motion frame carries 1f for 0.5 and
    // not 3f for 1. Tilt and zoom join the same frame.
    rig.camera.setPanVelocity(1);
    rig.camera.setPanVelocity(0.5);
    rig.camera.setTiltVelocity(-1);
    rig.camera.setZoomVelocity(1);
    rig.camera.savePreset(3); // no controller in the camera: nothing happens
    rig.controller->savePreset(3);
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.connection.written.isEmpty());
    // Adoption at rest had started the handbrake; the new velocity must end it even though the
    // motion frame itself is still waiting for the line.
    QVERIFY(!rig.handbrake()->isActive());

    // Everything pending goes out together, once each, in list order.
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.take()),
             asHex(frames({"ff0100321f3f91", "ff010003000307", "ff01002b00012d"})));
}

void tst_PelcoCameraController::busySerialWritesLatestOnReady()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    // From here each accepted write leaves the connection not ready until becomeReady() is called,
    // like a serial port still sending the frame before.
    rig.connection.busyAfterWrite = true;

    rig.camera.setPanVelocity(0.5); // written, and the port is busy now
    rig.camera.setPanVelocity(0.75);
    rig.camera.setPanVelocity(-1);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff0100021f0022")}));
    // 0.75 was overwritten by -1 while the port was busy and is never sent. A velocity is a state
    // of which the latest value counts, unlike presets, which queue up.
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff0100043f0044")}));
    rig.connection.becomeReady(); // nothing pending any more
    QVERIFY(rig.connection.written.isEmpty());
}

void tst_PelcoCameraController::closedConnectionWritesNothing()
{
    Rig rig;
    rig.connection.opened = false;
    rig.adopt();
    rig.camera.setPanVelocity(1);
    // Asked for after the velocity, so the recall stays valid while it waits. In the opposite
    // order the newer velocity would cancel it.
    rig.controller->loadPreset(1);
    QVERIFY(rig.connection.written.isEmpty());
    // Setting the flag directly opens the connection without announcing it. The ready signal alone
    // must be enough to get the waiting motion and preset frames out.
    rig.connection.opened = true;
    rig.connection.becomeReady();
    QVERIFY(rig.connection.written.contains(hex("ff0100023f0042")));
    QVERIFY(rig.connection.written.contains(hex("ff010007000109")));
}

void tst_PelcoCameraController::presets_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QByteArray>("frame"); // empty: refused

    // The preset number is the last data byte, and the command byte tells the operations apart: 03
    // saves, 05 clears, 07 recalls. Loading 5 gives 01 + 07 + 05 = 0d. 0 and 255 are the ends of
    // the accepted range.
    QTest::newRow("load 5") << "load" << 5 << hex("ff01000700050d");
    QTest::newRow("save 1") << "save" << 1 << hex("ff010003000105");
    QTest::newRow("save 0") << "save" << 0 << hex("ff010003000004");
    QTest::newRow("clear 255") << "clear" << 255 << hex("ff01000500ff05");
    // Cut to 16 or 8 bits these would reach another preset (70000 is 0x1170).
    QTest::newRow("clear 256 refused") << "clear" << 256 << QByteArray();
    QTest::newRow("load 70000 refused") << "load" << 70000 << QByteArray();
    QTest::newRow("save -1 refused") << "save" << -1 << QByteArray();
}

void tst_PelcoCameraController::presets()
{
    QFETCH(QString, op);
    QFETCH(int, slot);
    QFETCH(QByteArray, frame);

    Rig rig;
    rig.adopt();
    rig.connection.take();
    // A refusal has two visible effects, a warning with the number as it was asked for and no
    // frame. The warning must be expected before the call that causes it.
    if (frame.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Pelco-D preset %1 refused: presets are numbered 0 to 255")
                                            .arg(slot)));
    }
    if (op == "load")
        rig.controller->loadPreset(slot);
    else if (op == "save")
        rig.controller->savePreset(slot);
    else
        rig.controller->clearPreset(slot);
    QCOMPARE(asHex(rig.connection.take()), frame.isEmpty() ? QStringList() : asHex({frame}));
}

// A serial port is busy while the frame before is still leaving: a save asked
// for between a clear and a recall was replaced by the recall and never sent.
void tst_PelcoCameraController::presetAskedForWhileTheLineIsBusyIsNotLost()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    // The clear is written at once and makes the port busy, so the save and the recall have to
    // wait. Both must survive, in the order they were asked for.
    rig.connection.busyAfterWrite = true;
    rig.controller->clearPreset(5);
    rig.controller->savePreset(5);
    rig.controller->loadPreset(1);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff01000500050b")}));
    rig.connection.busyAfterWrite = false;
    // With busyAfterWrite off the port stays ready after a write, so one ready signal lets the
    // whole queue out. The second signal below shows that the queue is empty afterwards.
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff010003000509"), hex("ff010007000109")}));
    rig.connection.becomeReady();
    QVERIFY(rig.connection.written.isEmpty());
}

void tst_PelcoCameraController::waitingPresetsAreBounded()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    rig.connection.ready = false;
    // The limit comes from the controller, so the test follows if it changes. The loop fills the
    // queue exactly, and the next request is the first one refused.
    const int most = PelcoCameraController::maxWaitingPresets;
    for (int slot = 0; slot < most; ++slot)
        rig.controller->savePreset(slot);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Pelco-D preset 99 refused: %1 preset requests are still "
                                                   "waiting for the line").arg(most)));
    rig.controller->loadPreset(99);
    rig.connection.becomeReady();
    const QByteArrayList written = rig.connection.take();
    QCOMPARE(written.size(), most);
    // Byte 5 is the second data byte, the preset number. Comparing each one with its index shows
    // that nothing was dropped or reordered and that the refused 99 did not push out an older
    // request.
    for (int slot = 0; slot < most; ++slot)
        QCOMPARE(quint8(written.at(slot).at(5)), quint8(slot));
    // Room again once they are out.
    rig.controller->loadPreset(99);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff01000700636b")}));
}

void tst_PelcoCameraController::waitingRecallGivesWayToANewerVelocity_data()
{
    QTest::addColumn<double>("before");
    QTest::addColumn<double>("after");
    QTest::addColumn<QStringList>("expected");
    // The save keeps its place; the recall would have overridden the motion frame.
    QTest::newRow("drive after the recall") << 0.0 << 0.5
                                            << QStringList{"ff0100021f0022", "ff010003000408"};
    QTest::newRow("stop after the recall") << 0.5 << 0.0
                                           << QStringList{"ff010000000001", "ff010003000408"};
}

void tst_PelcoCameraController::waitingRecallGivesWayToANewerVelocity()
{
    QFETCH(double, before);
    QFETCH(double, after);
    QFETCH(QStringList, expected);
    Rig rig;
    rig.camera.setPanVelocity(before);
    rig.adopt();
    rig.connection.take();
    rig.connection.ready = false;
    // Both requests wait here and the velocity changes after them. The order of these three calls
    // is the point of the test: only a recall older than the velocity is dropped.
    rig.controller->loadPreset(3);
    rig.controller->savePreset(4);
    rig.camera.setPanVelocity(after);
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.take()), expected);
    // A recall asked for after the velocity goes out.
    rig.controller->loadPreset(3);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff01000700030b")}));
}

void tst_PelcoCameraController::presetNotRepeatedOnAddressChange()
{
    Rig rig;
    rig.adopt();
    rig.controller->loadPreset(5);
    QCOMPARE(rig.connection.count(hex("ff01000700050d")), 1);
    rig.connection.take();

    // A new address makes the controller send its state again, since the other camera knows
    // nothing of it. A preset is a single action and not state, so it is not sent to address 2.
    rig.camera.setCameraID(2);
    // The camera at address 1 is on its way to the preset, so it gets no stop
    // that would abort the recall; every frame but the preset goes to address 2.
    QCOMPARE(asHex(rig.connection.take()),
             asHex(frames({"ff020000000002", "ff02002b00022f", "ff02002d000130",
                           "ff020000000002"})));
}

void tst_PelcoCameraController::cameraAddress_data()
{
    QTest::addColumn<int>("cameraID");
    QTest::addColumn<QByteArray>("stop");
    QTest::addColumn<bool>("refused");
    // With no motion the other bytes are 0, so the checksum equals the address: 00, 01 or ff.
    QTest::newRow("0") << 0 << hex("ff000000000000") << false;
    QTest::newRow("1") << 1 << hex("ff010000000001") << false;
    QTest::newRow("255") << 255 << hex("ffff00000000ff") << false;
    // Out of range: refused, and the frames go to address 1 until a valid
    // one is set, never to the low 8 bits (259 would be camera 3).
    QTest::newRow("default -1") << -1 << hex("ff010000000001") << true;
    QTest::newRow("256") << 256 << hex("ff010000000001") << true;
    QTest::newRow("259") << 259 << hex("ff010000000001") << true;
}

void tst_PelcoCameraController::cameraAddress()
{
    QFETCH(int, cameraID);
    QFETCH(QByteArray, stop);
    QFETCH(bool, refused);
    // The warning is expected before the Rig exists because the address is already set when its
    // controller is built.
    if (refused) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Pelco-D camera address %1 refused: addresses are 0 to "
                                                       "255; frames stay addressed to 1").arg(cameraID)));
    }
    Rig rig(cameraID);
    rig.adopt();
    QCOMPARE(rig.connection.written.value(0), stop); // the still motion frame
    // Index 3 is the stop frame, after motion, auto focus and auto iris. Both ends of the pass are
    // checked so that a wrong address cannot slip into just one kind of frame.
    QCOMPARE(rig.connection.written.value(3), stop);
}

void tst_PelcoCameraController::refusedAddressKeepsTheLastOne()
{
    Rig rig(5);
    rig.adopt();
    rig.camera.setPanVelocity(0.5);
    rig.connection.take();
    QTest::ignoreMessage(QtWarningMsg, "Pelco-D camera address 300 refused: addresses are 0 to 255; frames "
                                       "stay addressed to 5");
    rig.camera.setCameraID(300);
    // Camera 5 is still the one driven: no stop for it, nothing for camera 44.
    QVERIFY(rig.connection.written.isEmpty());
    // Shows which address is in use now: 0.25 times 63 is 15.75, cut to 0f, and 05 + 02 + 0f = 16.
    // Cut to 8 bits, 300 would have been 44.
    rig.camera.setPanVelocity(0.25);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff0500020f0016")}));
}

void tst_PelcoCameraController::absolutePositionsWriteNothing()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    // An absolute position has no frame in this controller, so the calls must be ignored, not
    // turned into some motion.
    rig.controller->setPanPosition(8999);
    rig.controller->setTiltPosition(100);
    rig.controller->setZoomPosition(65535);
    QVERIFY(rig.connection.written.isEmpty());
}

void tst_PelcoCameraController::autoFocusFrames()
{
    Rig rig;
    rig.adopt();
    rig.connection.take();
    // On is 01 and off is 02 in the last data byte. The line is ready, so each switch writes at
    // once and both frames are seen.
    rig.camera.setAutoFocus(true);
    rig.camera.setAutoFocus(false);
    QCOMPARE(asHex(rig.connection.take()), asHex(frames({"ff01002b00012d", "ff01002b00022e"})));
}

void tst_PelcoCameraController::handbrakeWritesElevenStopFrames()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.adopt(); // moving: no braking yet
    QVERIFY(!rig.handbrake()->isActive());
    rig.connection.take();

    QTest::ignoreMessage(QtInfoMsg, "Camera handbrake activated"); // one of the 11
    rig.camera.setPanVelocity(0);
    QCOMPARE(asHex(rig.connection.written), asHex({still1}));
    QVERIFY(rig.handbrake()->isActive());

    // 11 stop frames 100 ms apart, the first 100 ms after the motion frame, and
    // then, braking done, the position queries.
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 1 + 11 + 3, 4000);
    QCOMPARE(rig.connection.count(stop1), 12);
    QCOMPARE(asHex(rig.connection.written.mid(12)), asHex({panQuery1, tiltQuery1, zoomQuery1}));
    // A precise timer: the first tick is never early, and it catches up on a
    // late tick, so the eleventh comes no sooner than 1.1 s after the motion frame.
    const QList<qint64> &t = rig.connection.times;
    // elapsed() gives whole milliseconds, so the difference of two readings can be 1 ms short of
    // the real time. Hence 99 for one interval of 100 and 1099 for eleven.
    QVERIFY2(t.at(1) - t.at(0) >= 99, qPrintable(QString::number(t.at(1) - t.at(0))));
    QVERIFY2(t.at(11) - t.at(0) >= 1099, qPrintable(QString::number(t.at(11) - t.at(0))));
    // The gaps are not compared with 100 ms, as a tick after a late one can come sooner. Rising
    // times still show that the frames were not written in one burst.
    for (int i = 2; i <= 11; ++i)
        QVERIFY(t.at(i) > t.at(i - 1));
    QVERIFY(!rig.handbrake()->isActive());
}

void tst_PelcoCameraController::handbrakeInterruptedByNewVelocity()
{
    Rig rig;
    rig.camera.setTiltVelocity(1);
    rig.adopt();
    rig.connection.take();

    rig.camera.setTiltVelocity(0);
    // Four matches are the still motion frame and three repeats, so braking is under way but far
    // from its end.
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.count(stop1) >= 4, 2000);
    rig.camera.setTiltVelocity(-0.5);
    QVERIFY(!rig.handbrake()->isActive());
    const int stopsBefore = rig.connection.count(stop1);
    QCOMPARE(rig.connection.written.last(), hex("ff010010001f30"));

    // Braking starts over: 11 more stop frames after the next stop.
    rig.connection.take();
    rig.camera.setTiltVelocity(0);
    QVERIFY(rig.handbrake()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.handbrake()->isActive(), 4000);
    QCOMPARE(rig.connection.count(stop1), 1 + 11); // the still motion frame too
    // Proves that the new velocity cut braking short. Had all 11 repeats gone out before it, the
    // inactive timer above would have shown nothing.
    QVERIFY(stopsBefore < 11);
}

void tst_PelcoCameraController::stopFramesDoNotAbortAPresetRecall()
{
    Rig rig;
    rig.camera.setPanVelocity(1);
    rig.adopt();
    rig.camera.setPanVelocity(0);
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.count(stop1) >= 3, 2000);
    rig.connection.take();

    // The operator lets go of the stick and recalls a preset at once.
    rig.controller->loadPreset(1);
    QVERIFY(!rig.handbrake()->isActive());
    // Three intervals are long enough for several stop frames if the timer still ran. A stop frame
    // on the line would cancel the recall, so the preset frame must stay alone.
    QTest::qWait(3 * PelcoCameraController::HandbrakeIntervalMs);
    QCOMPARE(asHex(rig.connection.take()), asHex({hex("ff010007000109")}));

    // Saving a preset is no motion: braking goes on.
    rig.camera.setPanVelocity(1);
    rig.camera.setPanVelocity(0);
    rig.controller->savePreset(2);
    QVERIFY(rig.handbrake()->isActive());
}

void tst_PelcoCameraController::refusedRecallKeepsBraking_data()
{
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("warning");
    QTest::newRow("out of range") << 0 << 256
                                  << QStringLiteral("Pelco-D preset 256 refused: presets are numbered 0 to 255");
    QTest::newRow("too many waiting")
        << PelcoCameraController::maxWaitingPresets << 3
        << QStringLiteral("Pelco-D preset 3 refused: %1 preset requests are still waiting for the line")
               .arg(PelcoCameraController::maxWaitingPresets);
}

// A refused recall once ended the handbrake, so a camera that missed the
// one stop frame kept moving.
void tst_PelcoCameraController::refusedRecallKeepsBraking()
{
    QFETCH(int, waiting);
    QFETCH(int, slot);
    QFETCH(QString, warning);
    Rig rig;
    rig.camera.setPanVelocity(1);
    rig.adopt();
    rig.camera.setPanVelocity(0);
    QVERIFY(rig.handbrake()->isActive());
    // The two rows reach the refusal by different ways. With nothing waiting the line stays ready
    // and the number itself is refused; otherwise the line is held and the saves fill the queue up
    // to its limit.
    rig.connection.ready = waiting == 0;
    for (int i = 0; i < waiting; ++i)
        rig.controller->savePreset(i);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    rig.controller->loadPreset(slot);
    QVERIFY(rig.handbrake()->isActive());
    // Set without the ready signal, so the stop frames counted below come from ticks of the
    // handbrake that the refused recall left running.
    rig.connection.ready = true;
    rig.connection.take();
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.count(stop1) >= 2, 1000);
}

void tst_PelcoCameraController::handbrakeWaitsForReadyConnection()
{
    Rig rig;
    rig.camera.setZoomVelocity(1);
    rig.adopt();
    rig.connection.take();
    rig.connection.ready = false;
    rig.camera.setZoomVelocity(0);
    QVERIFY(rig.connection.written.isEmpty());
    // Braking repeats a stop that was already written once, so it must not start while the still
    // motion frame is waiting. It starts with that frame, after becomeReady().
    QVERIFY(!rig.handbrake()->isActive());
    rig.connection.becomeReady();
    QCOMPARE(asHex(rig.connection.written), asHex({still1}));
    QVERIFY(rig.handbrake()->isActive());
}

void tst_PelcoCameraController::nanVelocityIsBrakedAsStop()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.adopt();
    rig.connection.take();
    // NaN compares unequal to everything, zero included, so a plain test for zero would take it
    // for motion. It has to give the still frame and start the handbrake like 0 does.
    rig.camera.setPanVelocity(std::numeric_limits<double>::quiet_NaN());
    QCOMPARE(asHex(rig.connection.written), asHex({still1}));
    QVERIFY(rig.handbrake()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.count(stop1) >= 2, 1000);
}

// A focus value has no Pelco-D frame here; it used to hold the handbrake off.
void tst_PelcoCameraController::nonZeroFocusStillBrakes()
{
    Rig rig;
    // The focus value stays at 0.5 throughout. Rest is judged by the axes that have frames, so
    // stopping the pan must be enough to start braking.
    rig.camera.setFocus(0.5);
    rig.camera.setPanVelocity(1);
    rig.adopt();
    rig.connection.take();
    rig.camera.setPanVelocity(0);
    QVERIFY(rig.handbrake()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.count(stop1) >= 3, 1000);
}

void tst_PelcoCameraController::refusedLastStopFrameIsRetried()
{
    Rig rig;
    rig.camera.setPanVelocity(1);
    rig.adopt();
    rig.connection.take();
    rig.camera.setPanVelocity(0);
    QCOMPARE(asHex(rig.connection.written), asHex({still1}));
    // The still motion frame was accepted just before, and from here the line refuses writes while
    // it stays open and ready. Resetting attempts leaves it counting the handbrake's tries alone.
    rig.connection.acceptWrites = false;
    rig.connection.attempts = 0;
    QTest::ignoreMessage(QtWarningMsg, "Camera handbrake could not write the stop frame, retrying");

    // The 11 stop frames of the handbrake are refused; it keeps trying past them.
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection.attempts >= 13, 3000);
    QVERIFY(rig.handbrake()->isActive());
    QCOMPARE(rig.connection.written.size(), 1);

    rig.connection.acceptWrites = true;
    // One accepted stop frame is enough to finish, as the regular count is long past. Position
    // queries may follow it, so only the packet after the still frame is compared.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.handbrake()->isActive(), 1000);
    QCOMPARE(rig.connection.written.value(1), stop1);
}

void tst_PelcoCameraController::stopMissedWhileClosedGoesOutOnReopen()
{
    Rig rig;
    rig.camera.setPanVelocity(1);
    rig.adopt();
    rig.connection.take();
    rig.camera.setPanVelocity(0);
    rig.connection.opened = false; // the port went away during braking
    // On a closed connection the handbrake does run out, unlike on an open one that refuses the
    // frame. The missed stop is made up for by the full pass on reopening.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.handbrake()->isActive(), 3000);
    QCOMPARE(asHex(rig.connection.take()), asHex({still1}));

    rig.connection.open();
    const QByteArrayList written = rig.connection.take();
    // Just the first four packets are compared, because whether queries follow depends on how much
    // time has passed since the last ones.
    QCOMPARE(written.value(0), still1);
    QCOMPARE(written.value(1), hex("ff01002b00022e")); // auto focus off
    QCOMPARE(written.value(2), hex("ff01002d00012f")); // auto iris, for the camera on the line
    QCOMPARE(written.value(3), stop1);
    QVERIFY(rig.handbrake()->isActive()); // and braking once more
}

void tst_PelcoCameraController::stopFrameNotSentWhileMoving()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.adopt();
    QCOMPARE(rig.connection.count(stop1), 0);
    rig.connection.take();
    rig.camera.setTiltVelocity(0.5);
    // Pan ends but tilt still moves, so the camera as a whole is not at rest. The frame for this
    // change carries the tilt, and neither a stop frame nor braking may follow.
    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.connection.count(stop1), 0);
    QVERIFY(!rig.handbrake()->isActive());
}

void tst_PelcoCameraController::addressChangeWhileMovingStopsOldCamera()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.adopt();
    rig.connection.take();
    // The old camera would keep panning on its last motion frame, so its stop has to come first.
    // Camera 2 gets the motion with its own checksum, 02 + 02 + 1f = 23, and no stop frame as it
    // is moving.
    rig.camera.setCameraID(2);
    // Camera 1 is told to stop; camera 2 takes over the motion.
    QCOMPARE(asHex(rig.connection.take()),
             asHex(frames({"ff010000000001", "ff0200021f0023", "ff02002b00022f",
                           "ff02002d000130"})));
}

void tst_PelcoCameraController::destroyedWhileMovingStopsCamera()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.adopt();
    rig.connection.take();
    // Destroying the controller writes the stop from its destructor. The connection belongs to the
    // Rig and is still alive to record it.
    rig.controller.reset();
    QCOMPARE(asHex(rig.connection.take()), asHex({stop1}));
}

void tst_PelcoCameraController::destroyedAtRestWritesNothing()
{
    Rig rig;
    rig.adopt();
    // Braking has to be over first, or the camera would not yet count as stopped for good. After
    // that the destructor has nothing left to send.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.handbrake()->isActive(), 3000);
    rig.connection.take();
    rig.controller.reset();
    QVERIFY(rig.connection.written.isEmpty());
}

void tst_PelcoCameraController::positionAnswersAreReported_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<double>("pan");
    QTest::addColumn<double>("tilt");
    QTest::addColumn<double>("zoom");

    // The command byte of an answer names the axis: 59 pan, 5b tilt, 5d zoom. The value is 16 bits
    // with the high byte first, so 12 34 is 0x1234 or 4660, and the checksum is 01 + 59 + 12 + 34
    // = a0.
    QTest::newRow("pan") << hex("ff0100591234a0") << double(0x1234) << 0.0 << 0.0;
    QTest::newRow("tilt") << hex("ff01005b00106c") << 0.0 << 16.0 << 0.0;
    QTest::newRow("zoom") << hex("ff01005dffff5c") << 0.0 << 0.0 << 65535.0;
    QTest::newRow("inside a datagram with garbage") << hex("00ff0100591234a000") << double(0x1234)
                                                    << 0.0 << 0.0;
    QTest::newRow("two answers in one datagram") << hex("ff0100591234a0ff01005b00106c")
                                                 << double(0x1234) << 16.0 << 0.0;
    QTest::newRow("bad checksum") << hex("ff0100591234a1") << 0.0 << 0.0 << 0.0;
    // The checksum is right for address 02, so the answer is ignored for its address alone. In the
    // same way the row "not an answer" is a valid frame with an unsuitable command.
    QTest::newRow("another camera") << hex("ff0200591234a1") << 0.0 << 0.0 << 0.0;
    QTest::newRow("truncated") << hex("ff0100591234") << 0.0 << 0.0 << 0.0;
    QTest::newRow("not an answer") << hex("ff010004200025") << 0.0 << 0.0 << 0.0;
}

void tst_PelcoCameraController::positionAnswersAreReported()
{
    QFETCH(QByteArray, answer);
    QFETCH(double, pan);
    QFETCH(double, tilt);
    QFETCH(double, zoom);

    Rig rig;
    rig.adopt();
    QSignalSpy panChanged(&rig.camera, &PTZCamera::panPositionChanged);
    QSignalSpy tiltChanged(&rig.camera, &PTZCamera::tiltPositionChanged);
    QSignalSpy zoomChanged(&rig.camera, &PTZCamera::zoomRatioChanged);
    rig.connection.inject(answer);
    QCOMPARE(rig.camera.getPanPosition(), pan);
    QCOMPARE(rig.camera.getTiltPosition(), tilt);
    QCOMPARE(rig.camera.getZoomRatio(), zoom);
    // The camera starts at 0, so an axis that expects 0 must also stay silent. That catches an
    // answer reported on the wrong axis.
    QCOMPARE(panChanged.count(), pan != 0 ? 1 : 0);
    QCOMPARE(tiltChanged.count(), tilt != 0 ? 1 : 0);
    QCOMPARE(zoomChanged.count(), zoom != 0 ? 1 : 0);
}

void tst_PelcoCameraController::repeatedAnswerIsNotAnnouncedAgain()
{
    Rig rig;
    rig.adopt();
    QSignalSpy panChanged(&rig.camera, &PTZCamera::panPositionChanged);
    rig.connection.inject(hex("ff0100591234a0"));
    // The same value again changes nothing and gives no second signal. The next answer, with the
    // value 1, shows that reports still get through.
    rig.connection.inject(hex("ff0100591234a0"));
    QCOMPARE(panChanged.count(), 1);
    rig.connection.inject(hex("ff01005900015b"));
    QCOMPARE(panChanged.count(), 2);
    QCOMPARE(rig.camera.getPanPosition(), 1.0);
}

void tst_PelcoCameraController::queriesAtMostOnceASecond()
{
    // Created before the controller so that the queries of the adoption are already timed by it.
    // The test then moves time by exact steps and does not sleep.
    ManualClock clock;
    Rig rig;
    rig.adopt();
    QCOMPARE(rig.connection.count(panQuery1), 1);
    rig.connection.take();

    // A second connection within the second: the queries wait for it to pass.
    clock.advance(400);
    TimedConnection second;
    // The limit belongs to the controller and not to the connection: a new connection gets its
    // state at once but no queries, 400 ms after the last ones.
    rig.controller->setConnection(&second);
    QCOMPARE(second.count(panQuery1), 0);
    // 400 + 599 = 999 ms is still too early, and the next step reaches exactly 1000. The two ready
    // signals test both sides of that boundary.
    clock.advance(599);
    second.becomeReady();
    QCOMPARE(second.count(panQuery1), 0);
    clock.advance(1);
    second.becomeReady();
    QCOMPARE(asHex(second.written.mid(second.written.size() - 3)),
             asHex({panQuery1, tiltQuery1, zoomQuery1}));
    second.take();
    second.becomeReady();
    QVERIFY(second.written.isEmpty());
}

void tst_PelcoCameraController::queriesAfterHandbrake()
{
    Rig rig;
    rig.adopt(); // at rest: braking, then the queries once more
    rig.connection.take();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.count(panQuery1), 1, 3000);
    // The frames of the adoption were taken away, so the first 11 packets are the repeated stops
    // and the queries start at index 11.
    QCOMPARE(asHex(rig.connection.written.mid(11)), asHex({panQuery1, tiltQuery1, zoomQuery1}));
}

void tst_PelcoCameraController::answerDoesNotRequestAgain()
{
    ManualClock clock;
    Rig rig;
    rig.adopt();
    rig.connection.take();
    // Well past the one second limit, so silence here cannot come from the limit. It shows that an
    // answer, or a ready line with nothing pending, does not start a new round of queries.
    clock.advance(5000);
    rig.connection.inject(hex("ff0100591234a0"));
    QVERIFY(rig.connection.written.isEmpty());
    rig.connection.becomeReady();
    QVERIFY(rig.connection.written.isEmpty());
}

void tst_PelcoCameraController::replacedConnectionIsLetGo()
{
    Rig rig;
    rig.adopt();
    // Declared after rig and so destroyed before it, which means the controller outlives the
    // connection it is using at the end of the test.
    TimedConnection second;
    rig.controller->setConnection(&second);
    rig.connection.take();
    // The old connection must be cut off in both directions: its answer no longer moves the
    // camera, and its ready signal no longer draws frames.
    rig.connection.inject(hex("ff0100591234a0"));
    QCOMPARE(rig.camera.getPanPosition(), 0.0);
    rig.camera.setPanVelocity(1);
    rig.connection.becomeReady();
    QVERIFY(rig.connection.written.isEmpty());
    QCOMPARE(second.written.last(), hex("ff0100023f0042"));
    second.inject(hex("ff0100591234a0"));
    QCOMPARE(rig.camera.getPanPosition(), double(0x1234));
}

void tst_PelcoCameraController::connectionErrorIsLogged()
{
    Rig rig;
    rig.adopt();
    // The message check is the whole test. The debug lines of the pelco category are filtered out
    // by initTestCase, so the error has to be logged outside that category to be seen here.
    QTest::ignoreMessage(QtDebugMsg, "PTZ connection error: \"cable gone\"");
    emit rig.connection.error(QStringLiteral("cable gone"));
}

// Runs with a QCoreApplication, so timers and waiting work without a display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_PelcoCameraController)
#include "tst_pelcocameracontroller.moc"
