#include "common/loglimit.h"
#include "visca/viscacameracontroller.h"

#include "camera/ptzcamera.h"
#include "common/postedcall.h"
#include "fakeconnection.h"
#include "manualclock.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>

using visca::CommandStatus;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

QByteArray answerFrom(const QByteArray &packet, const char *rest)
{
    const char sender = char((((packet[0] & 0x0F) + 8) << 4) & 0xF0);
    return QByteArray(1, sender) + hex(rest);
}

// Records every log line instead of printing it, so that a test can count
// how often a line was logged.
class LogRecorder
{
public:
    LogRecorder()
    {
        lines.clear();
        previous = qInstallMessageHandler(record);
    }
    ~LogRecorder() { qInstallMessageHandler(previous); }
    int count(QtMsgType type, const QString &text) const { return lines.count({type, text}); }

private:
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        lines.append({type, text});
    }
    static inline QVector<QPair<QtMsgType, QString>> lines;
    QtMessageHandler previous;
};

bool isCommand(const QByteArray &packet) { return packet.size() > 3 && packet[1] == 0x01; }
bool isInquiry(const QByteArray &packet) { return packet.size() > 3 && packet[1] == 0x09; }

// Plays a camera with two command sockets behind a recording transport: a
// command goes into a free socket and is acknowledged, a short one completes
// at once, a long one (absolute move, zoom to target, recall) when told; a
// cancel ends what its socket runs (error 4) or finds it idle (error 5).
// While held, its answers wait, as they do on the wire before the first
// answer of a camera reaches the controller.
struct SocketCamera
{
    explicit SocketCamera(FakeConnection &wire) : wire(wire) {}

    void serve()
    {
        for (int round = 0; round < 100; ++round) {
            const QByteArrayList batch = wire.takeWritten();
            for (const QByteArray &packet : batch)
                hear(packet);
            if (!held) {
                const QByteArrayList answers = std::exchange(pending, {});
                for (const QByteArray &answer : answers)
                    wire.inject(answer);
            }
            // Answers may have made the controller write more.
            PostedCall::sendPostedEventsAndCalls();
            if (wire.written.isEmpty() && (held || pending.isEmpty()))
                return;
        }
    }
    void completeLong()
    {
        for (int socket = 1; socket <= 2; ++socket) {
            if (!running[socket - 1].isEmpty()) {
                running[socket - 1].clear();
                pending.append(answer(0x50 | socket));
            }
        }
        serve();
    }

    bool held = false;
    QByteArrayList heard;
    std::array<QByteArray, 2> running; // the long command in each socket

private:
    static bool isLong(const QByteArray &packet)
    {
        const QByteArray kind = packet.mid(1, 3);
        return kind == hex("010602") || kind == hex("010447")
            || (kind == hex("01043f") && packet.size() > 4 && packet[4] == 0x02);
    }
    QByteArray answer(int kind, int error = -1) const
    {
        QByteArray bytes(1, char(0x90));
        bytes.append(char(kind));
        if (error >= 0)
            bytes.append(char(error));
        return bytes.append(char(0xFF));
    }
    void hear(const QByteArray &packet)
    {
        heard.append(packet);
        if (packet.size() == 3 && (packet[1] & 0xF0) == 0x20) {
            const int socket = packet[1] & 0x0F;
            const bool busy = (socket == 1 || socket == 2) && !running[socket - 1].isEmpty();
            if (busy)
                running[socket - 1].clear();
            pending.append(answer(0x60 | socket, busy ? 4 : 5));
            return;
        }
        if (!isCommand(packet))
            return;
        const int socket = running[0].isEmpty() ? 1 : running[1].isEmpty() ? 2 : 0;
        if (socket == 0) {
            pending.append(answer(0x60, 3));
            return;
        }
        pending.append(answer(0x40 | socket));
        if (isLong(packet))
            running[socket - 1] = packet;
        else
            pending.append(answer(0x50 | socket));
    }

    FakeConnection &wire;
    QByteArrayList pending;
};

// A controller on a recording transport, for camera 1 unless told otherwise.
// The tick count stands still unless the test moves it: the 300 ms
// acknowledge time-out must not run out on a slow machine between two steps
// of a test. A test of what real timers do by themselves asks for real time.
struct Rig
{
    enum class Time { Frozen, Real };
    explicit Rig(int cameraID = 1, Time time = Time::Frozen)
    {
        if (time == Time::Frozen)
            clock.emplace();
        camera.setCameraID(cameraID);
        controller = new ViscaCameraController(&camera);
        controller->setConnection(&wire);
    }
    ~Rig() { delete controller; }

    // The camera answers after the pass of the event loop that wrote the requests.
    void reply(const char *packet)
    {
        PostedCall::sendPostedEventsAndCalls();
        wire.inject(hex(packet));
    }
    QByteArrayList written() { return wire.takeWritten(); }

    // Plays a camera that takes every command into socket 1 and completes it
    // at once, and answers position inquiries unless told not to; returns
    // everything written.
    QByteArrayList answerEverything(bool inquiriesToo = true)
    {
        QByteArrayList log;
        for (int round = 0; round < 100; ++round) {
            const QByteArrayList batch = wire.takeWritten();
            if (batch.isEmpty())
                break;
            for (const QByteArray &packet : batch) {
                log.append(packet);
                if (isCommand(packet)) {
                    wire.inject(answerFrom(packet, "41ff"));
                    wire.inject(answerFrom(packet, "51ff"));
                } else if (packet.size() == 3 && (packet[1] & 0xF0) == 0x20) {
                    // Socket 1 holds the completed command: nothing to cancel.
                    QByteArray noSocket = answerFrom(packet, "6005ff");
                    noSocket[1] = char(0x60 | (packet[1] & 0x0F));
                    wire.inject(noSocket);
                } else if (!inquiriesToo) {
                    continue;
                } else if (isInquiry(packet) && packet.mid(2, 2) == hex("0612")) {
                    wire.inject(answerFrom(packet, "5000000001 00000002ff"));
                } else if (isInquiry(packet) && packet.mid(2, 2) == hex("0447")) {
                    wire.inject(answerFrom(packet, "5000000003ff"));
                }
            }
        }
        return log;
    }

    std::optional<ManualClock> clock;
    PTZCamera camera;
    FakeConnection wire;
    ViscaCameraController *controller = nullptr;
};

// Lets the packet go unanswered through its resends until the controller
// gives it up; false when anything else was written meanwhile.
bool sentUnansweredUntilGivenUp(Rig &rig, ManualClock &clock, const QByteArray &packet)
{
    for (int sent = 0; sent <= ViscaFamilyController::maxResends; ++sent) {
        if (rig.written() != QByteArrayList{packet})
            return false;
        clock.advance(visca::Command::acknowledgeTimeout);
        rig.wire.becomeReady();
    }
    return true;
}

} // namespace

class tst_ViscaController : public QObject
{
    Q_OBJECT

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void installsParserAndConnectsOnce();
    void noConnectionSendsNothing();
    void panVelocityTypicalExchange();
    void identicalVelocityIsCoalesced();
    void zoomStopAfterZoom();
    void nanVelocityStops();
    void changeWhileSentWaitsForAcknowledge();
    void twoPlacesOneAwaitingAcknowledge();
    void refusedWriteStaysDirty();
    void absoluteMoveAndCompletion();
    void panAndTiltTargetsCoalesce();
    void driveIsWrittenInsideItsRequest();
    void stickOnBothAxesSharesOnePacket();
    void driveAskedForWhileAnAnswerIsTakenFollowsIt();
    void presetRecallReachesPosition();
    void supersededLongMoveIsCancelled();
    void cancelWantedBeforeAcknowledge();
    void completionRacingCancelReleasesTheMove();
    void commandRefusedByCamera();
    void unhandledCameraError();
    void lateRefusalOfAGivenUpCommandIsNotTheCancels();
    void copiedAcknowledgeIntoABusySocketLeavesTheMoveUnsure();
    void answersFromAnotherAddressAreIgnored();
    void acknowledgeOnASocketTheCameraLacksIsIgnored_data();
    void acknowledgeOnASocketTheCameraLacksIsIgnored();
    void completionWithOneDataByteChangesNothing();
    void lostStopIsResent();
    void lostCommandIsGivenUpAfterThreeResends();
    void lostCommandRewrittenMeanwhileSendsLatestBytes();
    void unansweredCommandPacesTheWire();
    void timeoutTimerReleasesUnansweredCommand();
    void longCommandPastItsTimeoutIsCancelled();
    void stopAfterLostAcknowledgeOfAMoveIsNotHeldBack();
    void unansweredCancelIsReleased();
    void stopReachesACameraThatComesBack();
    void refusedProbeFailsNoCommand();
    void newerMoveReplacesAnOwedStop();
    void olderTargetNeverFollowsANewerDrive_data();
    void olderTargetNeverFollowsANewerDrive();
    void givenUpDriveNeverOverridesANewerMove_data();
    void givenUpDriveNeverOverridesANewerMove();
    void recallDroppedForOneAxisStopsTheDriveOfTheOthers_data();
    void recallDroppedForOneAxisStopsTheDriveOfTheOthers();
    void driveWaitingBehindItsPacketNeverFollowsANewerMove_data();
    void driveWaitingBehindItsPacketNeverFollowsANewerMove();
    void lateAnswersOfAGivenUpTargetNeverEndANewerDrive();
    void lateAnswerOfAGivenUpInquiryIsNotTheBarriers();
    void inquiryGivenUpBeforeAFullListOfGhostsIsNotForgotten();
    void answerNobodyAwaitedMakesTheNextOneUnsure();
    void velocitiesGoOnceMoreWhenADisturbedLinkSettles();
    void driveLostBehindACopiedAcknowledgeGoesOnceMore();
    void driveAcknowledgedWithoutItsCompletionGoesAgain_data();
    void driveAcknowledgedWithoutItsCompletionGoesAgain();
    void driveLostBehindASpoofedAcknowledgeGoesAgain();
    void completionOfADriveLetGoIsNotTakenForTheNextOnes();
    void driveTakingTheAnswersOwedToThePacketBeforeGoesAgain();
    void givenUpMoveIsOwedUntilTheCameraAnswers_data();
    void givenUpMoveIsOwedUntilTheCameraAnswers();
    void owedRecallDroppedForANewerMoveStopsTheOlderDrive();
    void cancelledMoveWhoseAcknowledgeMayBeALateOneStopsItsAxes_data();
    void cancelledMoveWhoseAcknowledgeMayBeALateOneStopsItsAxes();
    void moveWhoseAcknowledgeMayBeALateOneGoesAgainWhenTheLinkGoes();
    void runningMoveGoesAgainAfterTheCancelsOfAReconnect_data();
    void runningMoveGoesAgainAfterTheCancelsOfAReconnect();
    void recallLostWithTheLinkAfterANewerTiltStopsTheZoom();
    void driveInFlightOnALostLinkGoesAgain_data();
    void driveInFlightOnALostLinkGoesAgain();
    void driveEndedOrRefusedByABusyCameraGoesAgain_data();
    void driveEndedOrRefusedByABusyCameraGoesAgain();
    void velocityWithUnchangedBytesAfterANewerMoveStillGoes();
    void tallyFollowsModelMatch_data();
    void tallyFollowsModelMatch();
    void cameraAddressChange();
    void driveGoesAgainToANewCameraAddress();
    void stopGoesToANewCameraAddressOnceConnected();
    void lateAnswerFromAnEarlierStayAtTheAddressIsNotTheStops();
    void inquiryAtANewCameraAddressTakesItsAnswer();
    void reconnectSendsTheCurrentDriveAgain();
    void saveOverARecallStillToGoStopsWhatItReplaced();
    void connectClearsSocketsAndSwitchesTallyOff();
    void moveRequestedBeforeConnectHappens_data();
    void moveRequestedBeforeConnectHappens();
    void olderDriveOnConnectLeavesANewerMove();
    void connectionErrorAndDisconnectRelease();
    void destructorSwitchesTallyOff();
    void positionsPolledAfterConnect();
    void inquiryNeverDelaysCommand();
    void positionsPolledWhileMoving();
    void pollDuringVelocityStreamGoesBehindTheNextVelocity();
    void answersRoutedByLength();
    void garbageIsNotReportedAsAPosition_data();
    void garbageIsNotReportedAsAPosition();
    void answerShapedNoiseIsNoAnswer_data();
    void answerShapedNoiseIsNoAnswer();
    void unansweredInquiryIsReleased();
    void inquiryRefusedIsNotACommandError();
    void outOfRangePresetsAndCameraIDsAreRefused();
    void negativePositionsAreSignExtended();
    void olderMovesAreDroppedByANewerStop();
    void speedsStayInViscaRange_data();
    void speedsStayInViscaRange();
};

void tst_ViscaController::installsParserAndConnectsOnce()
{
    Rig rig;
    QVERIFY(bool(rig.wire.installedParser()));
    QCOMPARE(rig.wire.frame(hex("009041ff90")), QByteArrayList{hex("9041ff")});

    rig.controller->setConnection(&rig.wire); // again: still one set of connections
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written().size(), 1);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setPanVelocity(1);
    QCOMPARE(rig.written().size(), 1);

    rig.controller->setConnection(nullptr);
    rig.camera.setPanVelocity(-1);
    emit rig.wire.readyToWrite();
    QVERIFY(rig.written().isEmpty());
}

void tst_ViscaController::noConnectionSendsNothing()
{
    PTZCamera camera;
    camera.setCameraID(1);
    ViscaCameraController controller(&camera);
    camera.setPanVelocity(0.5);
    QVERIFY(!controller.updateCameraControls());
    FakeConnection wire;
    controller.setConnection(&wire);
    // The dirty request goes out with the first send step on a ready transport.
    QVERIFY(controller.updateCameraControls());
    QCOMPARE(wire.written, QByteArrayList{hex("810106010c000203ff")});
    controller.setConnection(nullptr);
}

void tst_ViscaController::panVelocityTypicalExchange()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Sent);
    rig.reply("9041ff");
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Executing);
    QCOMPARE(int(rig.controller->commandInPlace(0)->socket()), 1);
    rig.reply("9051ff");
    QVERIFY(!rig.controller->commandInPlace(0));
    QVERIFY(rig.written().isEmpty());

    rig.camera.setTiltVelocity(-1);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c140202ff")});
}

void tst_ViscaController::identicalVelocityIsCoalesced()
{
    Rig rig;
    rig.controller->onPanVelocityChanged(0.5);
    rig.controller->onPanVelocityChanged(0.5);
    QCOMPARE(rig.written().size(), 1);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.controller->onPanVelocityChanged(0.5);
    QVERIFY(rig.written().isEmpty());
}

void tst_ViscaController::zoomStopAfterZoom()
{
    Rig rig;
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setZoomVelocity(0);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040700ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setZoomVelocity(-0.3);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040732ff")});
}

void tst_ViscaController::nanVelocityStops()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();
    rig.camera.setPanVelocity(std::nan(""));
    rig.camera.setTiltVelocity(std::nan(""));
    rig.camera.setZoomVelocity(std::nan(""));
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060100000303ff")});
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040700ff")});
}

void tst_ViscaController::changeWhileSentWaitsForAcknowledge()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.written();
    QTest::ignoreMessage(QtDebugMsg, "updateCameraControls, return false: haven't ACK");
    rig.camera.setPanVelocity(1);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff"); // executing: a short command on its way is not sent twice
    QVERIFY(rig.written().isEmpty());
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060118000203ff")});
}

void tst_ViscaController::twoPlacesOneAwaitingAcknowledge()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.camera.setZoomVelocity(0.5); // waits: the velocity awaits its acknowledge
    QCOMPARE(rig.written().size(), 1);
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
    rig.reply("9042ff");
    rig.camera.setAutoFocus(true); // both places are taken
    QVERIFY(rig.written().isEmpty());
    rig.reply("9052ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    QVERIFY(rig.controller->commandInPlace(0));
    QVERIFY(rig.controller->commandInPlace(1));
}

void tst_ViscaController::refusedWriteStaysDirty()
{
    Rig rig;
    rig.wire.acceptWrites = false;
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    rig.wire.acceptWrites = true;
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
}

void tst_ViscaController::absoluteMoveAndCompletion()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->setPanPosition(8999); // 90 degrees with the default limits
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a02030207 00000000ff")});
    rig.reply("9041ff");
    QCOMPARE(reached.count(), 0);
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);

    rig.controller->setZoomPosition(0x8000);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044708000000ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1); // only pan-tilt moves and recalls report
}

void tst_ViscaController::panAndTiltTargetsCoalesce()
{
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    rig.controller->setPanPosition(8999);
    rig.controller->setTiltPosition(0x1234);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0203020701020304ff")});
}

void tst_ViscaController::driveIsWrittenInsideItsRequest()
{
    // A camera among many that a slot updates: its drive does not wait for
    // the other cameras' requests and send steps.
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.wire.written, QByteArrayList{hex("810106010c000203ff")});
    rig.written();
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.wire.written, QByteArrayList{hex("8101040723ff")});
    rig.written();
    // A drive behind a packet that awaits its answer still waits for it.
    rig.camera.setPanVelocity(-0.5);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000103ff")});
}

void tst_ViscaController::stickOnBothAxesSharesOnePacket()
{
    Rig rig;
    // The first update of a stick moved on both axes goes as it comes.
    rig.camera.setPanVelocity(0.5);
    rig.camera.setTiltVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c0a0201ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    // Its next updates come 40 ms apart: each goes out whole, once.
    for (int update = 0; update < 3; ++update) {
        rig.clock->advance(40);
        const double v = update % 2 ? 0.5 : -0.5;
        rig.camera.setPanVelocity(v);
        rig.camera.setTiltVelocity(v);
        QVERIFY(rig.wire.written.isEmpty());
        QCOMPARE(rig.written(), QByteArrayList{hex(v > 0 ? "810106010c0a0201ff" : "810106010c0a0102ff")});
        rig.reply("9041ff");
        rig.reply("9051ff");
    }
    // A stick moved on one axis alone again.
    rig.clock->advance(250);
    rig.camera.setPanVelocity(0.25);
    QCOMPARE(rig.wire.written, QByteArrayList{hex("81010601060a0202ff")});
}

void tst_ViscaController::driveAskedForWhileAnAnswerIsTakenFollowsIt()
{
    Rig rig;
    QObject::connect(&rig.camera, &PTZCamera::requestedPositionReached, &rig.camera,
                     [&rig] { rig.camera.setPanVelocity(0.5); });
    rig.controller->setPanPosition(8999);
    rig.written();
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::presetRecallReachesPosition()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->loadPreset(3);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0203ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);

    rig.controller->savePreset(3);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0103ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.controller->clearPreset(4);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0004ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);
}

void tst_ViscaController::supersededLongMoveIsCancelled()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->setPanPosition(8999);
    rig.written();
    rig.reply("9041ff");
    rig.camera.setPanVelocity(0.5);
    // The cancel goes first and awaits its answer like any packet; the
    // velocity follows it into the other place.
    QCOMPARE(rig.written(), (QByteArrayList{hex("8121ff")}));
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Cancelling);
    QTest::ignoreMessage(QtInfoMsg, "VISCA Error: packet.error = Command canceled 4");
    QTest::ignoreMessage(QtWarningMsg, "VISCA command failed: command was cancelled (socket 1)");
    rig.reply("906104ff");
    QCOMPARE(rig.written(), (QByteArrayList{hex("810106010c000203ff")}));
    QCOMPARE(reached.count(), 0);
}

void tst_ViscaController::cancelWantedBeforeAcknowledge()
{
    Rig rig;
    rig.controller->loadPreset(2);
    rig.written();
    rig.camera.setTiltVelocity(0.5); // the recall has no socket yet: no cancel packet
    QVERIFY(rig.written().isEmpty());
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::CancelRequested);
    rig.reply("9042ff"); // the late acknowledge names the socket: cancel it now
    QCOMPARE(rig.written(), QByteArrayList{hex("8122ff")});
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Cancelling);
    QTest::ignoreMessage(QtWarningMsg, "VISCA command failed: command was cancelled (socket 2)");
    rig.reply("906204ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("81010601000a0301ff")});
}

// A command in Cancelling used to take only errors 4/5: with its cancel lost,
// its own completion was ignored and it held its place for 10 s.
void tst_ViscaController::completionRacingCancelReleasesTheMove()
{
    Rig rig;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->setPanPosition(100);
    rig.written();
    rig.reply("9041ff");
    rig.camera.setZoomVelocity(0.5); // cancels the move
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    // The camera had finished: the completion releases the move (superseded,
    // so not reported as reached), and the cancel's "no socket" is its answer.
    rig.reply("9051ff");
    QVERIFY(!rig.controller->commandInPlace(0));
    QVERIFY(rig.controller->awaitsFirstAnswer());
    rig.reply("906105ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
    QCOMPARE(reached.count(), 0);
}

void tst_ViscaController::commandRefusedByCamera()
{
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    QTest::ignoreMessage(QtWarningMsg, "VISCA command failed: command can't be executed right now (socket 0)");
    rig.reply("906041ff");
    QVERIFY(!rig.controller->commandInPlace(0));
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty()); // not repeated unless rewritten
}

void tst_ViscaController::unhandledCameraError()
{
    {
        Rig rig;
        QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
        QTest::ignoreMessage(QtWarningMsg,
                             "Unexpected and unhandled camera error: command was cancelled \"\" \"90 60 04 FF\"");
        rig.reply("906004ff");
    }

    // An error for socket 0 answers the one packet awaiting its first answer:
    // here the cancel of a camera without cancel, not the velocity behind it
    // nor the move running in socket 1. (On the link above, the stray error
    // leaves the acknowledge of the move unsure, and an error after it may be
    // the move's own first answer.)
    Rig rig;
    rig.controller->setZoomPosition(5);
    rig.reply("9041ff");
    rig.written();
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    QTest::ignoreMessage(QtInfoMsg, "Cancel refused by the camera (syntax error), not sent again until the next connect");
    rig.reply("906002ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Cancelling);
    QCOMPARE(rig.controller->commandInPlace(1)->status(), CommandStatus::Sent);
    // The move ends with its completion; no cancel goes out for it again.
    rig.reply("9042ff");
    rig.reply("9051ff");
    QVERIFY(!rig.controller->commandInPlace(0));
    rig.controller->setZoomPosition(7);
    rig.reply("9052ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044700000007ff")});
}

// A command given up unanswered is refused late, with the syntax error of a
// model that lacks it, while a cancel awaits its answer. Packets travel in
// order: the error is the given-up command's. Taken for the cancel's, it
// switched cancels off until the next connect, and a move that a later
// request superseded ran on.
void tst_ViscaController::lateRefusalOfAGivenUpCommandIsNotTheCancels()
{
    ManualClock clock;
    Rig rig;
    const QByteArray cancel = hex("8121ff");
    rig.camera.setAutoFocus(true);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101043802ff")));
    rig.controller->setZoomPosition(5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044700000005ff")});
    rig.reply("9041ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{cancel});
    rig.reply("906002ff"); // the focus command's
    QVERIFY(rig.written().isEmpty()); // the cancel awaits its own
    QTest::ignoreMessage(QtWarningMsg, "VISCA command failed: command was cancelled (socket 1)");
    rig.reply("906104ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.reply("9042ff");
    rig.reply("9052ff");
    rig.answerEverything();

    // The next move that a request supersedes is cancelled too.
    rig.controller->setZoomPosition(7);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044700000007ff")});
    rig.reply("9041ff");
    rig.camera.setPanVelocity(-0.5);
    QCOMPARE(rig.written(), QByteArrayList{cancel});
}

// A copy of the acknowledge of a focus command still running in socket 1
// comes while a move awaits its first answer, and then the focus command's
// completion: the camera never got the move (lost on the way), and the drive
// before it goes on. A camera never acknowledges into a busy socket, so the
// move's answers are unsure, and it goes once more. Found by the FreeD
// controller fuzzer, where the pan drove on.
void tst_ViscaController::copiedAcknowledgeIntoABusySocketLeavesTheMoveUnsure()
{
    Rig rig;
    const QByteArray move = hex("810106020c0a0000060400000000ff");
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    rig.reply("9041ff");
    rig.controller->setPanPosition(100);
    QCOMPARE(rig.written(), QByteArrayList{move});
    rig.reply("9041ff"); // the copy
    rig.reply("9051ff"); // the focus command's completion
    QCOMPARE(rig.written(), QByteArrayList{move});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::answersFromAnotherAddressAreIgnored()
{
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
    rig.reply("a041ff");
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Sent);
    QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
    rig.reply("9071ff");

    // Camera -1 (the camera's initial ID) is no VISCA address (1-7): refused
    // with one warning, the commands keep addressing camera 1.
    QTest::ignoreMessage(QtWarningMsg, "VISCA camera ID -1 is outside 1-7, ignored; commands go to camera 1");
    Rig unset(-1);
    unset.camera.setAutoFocus(true);
    QCOMPARE(unset.written(), QByteArrayList{hex("8101043802ff")});
    QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
    unset.reply("f041ff");
}

void tst_ViscaController::acknowledgeOnASocketTheCameraLacksIsIgnored_data()
{
    QTest::addColumn<QByteArray>("stray");
    QTest::newRow("socket 0") << hex("9040ff");
    QTest::newRow("socket 3") << hex("9043ff");
    QTest::newRow("socket B") << hex("904bff");
    QTest::newRow("socket F") << hex("904fff");
}

void tst_ViscaController::acknowledgeOnASocketTheCameraLacksIsIgnored()
{
    // Broke: a stray acknowledge on socket 3 to 15 gave the command waiting
    // for its first answer a socket the camera does not have; the camera's
    // own answers were then ignored, and a stray error on that socket
    // failed the command.
    QFETCH(QByteArray, stray);
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
    rig.reply(stray.toHex().constData());
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Sent);
    rig.reply("9041ff");
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Executing);
    QCOMPARE(int(rig.controller->commandInPlace(0)->socket()), 1);
    rig.reply("9051ff");
    QVERIFY(!rig.controller->commandInPlace(0));
}

void tst_ViscaController::completionWithOneDataByteChangesNothing()
{
    Rig rig;
    rig.wire.ready = false;
    rig.camera.setAutoFocus(true); // dirty, not sent
    QVERIFY(rig.written().isEmpty());
    rig.wire.ready = true;         // ready, but nobody said so
    rig.reply("905002ff");
    QVERIFY(rig.written().isEmpty()); // no send step
    QTest::ignoreMessage(QtWarningMsg, "Packet ignored!");
    rig.reply("9051ff"); // any other answer runs one
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
}

void tst_ViscaController::lostStopIsResent()
{
    ManualClock clock;
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();

    rig.camera.setPanVelocity(0);
    const QByteArray stop = hex("8101060100000303ff");
    QCOMPARE(rig.written(), QByteArrayList{stop});
    // The stop is lost on the wire: nothing comes back.
    clock.advance(300);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTVelocity, socket: 0 0.3 s)");
    QTest::ignoreMessage(QtInfoMsg, "Resending unacknowledged command (1 of 3): "
                                    "visca::CommandPTVelocity: 81 01 06 01 00 00 03 03 FF");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{stop});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(!rig.controller->commandInPlace(0));
    clock.advance(1000);
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
}

void tst_ViscaController::lostCommandIsGivenUpAfterThreeResends()
{
    ManualClock clock;
    Rig rig;
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written().size(), 1);
    for (int resend = 1; resend <= 3; ++resend) {
        clock.advance(300);
        QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandAutoFocus, socket: 0 0.3 s)");
        QTest::ignoreMessage(QtInfoMsg, qPrintable(QString("Resending unacknowledged command (%1 of 3): "
                                                           "visca::CommandAutoFocus: 81 01 04 38 02 FF")
                                                       .arg(resend)));
        rig.wire.becomeReady();
        QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    }
    clock.advance(300);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandAutoFocus, socket: 0 0.3 s)");
    QTest::ignoreMessage(QtWarningMsg, "Command given up, no acknowledge after 3 resends: "
                                       "visca::CommandAutoFocus: 81 01 04 38 02 FF");
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0));

    // A new request starts counting afresh, and an answer resets the count.
    rig.camera.setAutoFocus(false);
    QCOMPARE(rig.written().size(), 1);
    rig.reply("9041ff");
    rig.reply("9051ff");
}

void tst_ViscaController::lostCommandRewrittenMeanwhileSendsLatestBytes()
{
    ManualClock clock;
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.written();
    rig.camera.setPanVelocity(-1); // waits for the acknowledge that never comes
    QVERIFY(rig.written().isEmpty());
    clock.advance(300);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTVelocity, socket: 0 0.3 s)");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060118000103ff")});
}

void tst_ViscaController::unansweredCommandPacesTheWire()
{
    // A camera that never answers sees one command per time-out at most.
    ManualClock clock;
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    rig.camera.setZoomVelocity(0.5);
    rig.camera.setPanVelocity(0.5);
    QVERIFY(rig.written().isEmpty());
    clock.advance(299);
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
    clock.advance(1);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandAutoFocus, socket: 0 0.3 s)");
    rig.wire.becomeReady();
    // Priority order: the pan-tilt velocity goes before the zoom and the resend.
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
}

void tst_ViscaController::timeoutTimerReleasesUnansweredCommand()
{
    // The per-place timer (real, 300 ms) runs the expiry by itself.
    Rig rig(1, Rig::Time::Real);
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written().size(), 1);
    QTest::ignoreMessage(QtInfoMsg, "onCommandReachedTimeout() \"visca::CommandAutoFocus: 81 01 04 38 02 FF\"");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Command expired! \\(visca::CommandAutoFocus, socket: 0 \\d+\\.\\d s\\)"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Resending unacknowledged command \\(1 of 3\\).*"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire.written.size(), 1, 2000);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
}

void tst_ViscaController::longCommandPastItsTimeoutIsCancelled()
{
    ManualClock clock;
    Rig rig;
    rig.controller->setPanPosition(8999);
    rig.written();
    rig.reply("9042ff");
    clock.advance(9999);
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
    clock.advance(1);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTPosition, socket: 2 10.0 s)");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8122ff")});
    QVERIFY(!rig.controller->commandInPlace(0));
}

void tst_ViscaController::stopAfterLostAcknowledgeOfAMoveIsNotHeldBack()
{
    // A long command used to wait its 10 s for the acknowledge too, holding
    // back every request meanwhile.
    ManualClock clock;
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();
    rig.controller->setPanPosition(8999);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0203020700000000ff")});
    // The camera runs the move, but its acknowledge is lost; a stop follows.
    rig.camera.setPanVelocity(0);
    QVERIFY(rig.written().isEmpty());
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::CancelRequested);
    clock.advance(299);
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
    clock.advance(1);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTPosition, socket: 0 0.3 s)");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060100000303ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    // That acknowledge may have been the move's, late, and the stop lost: the
    // stop goes once more, once a position inquiry has been answered (the
    // stop's own answers may still be on their way, and must not be taken
    // for the resend's).
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060100000303ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");

    // Nothing else asked for: the move is resent like any unacknowledged
    // command, and its 10 s run from its acknowledge on.
    rig.controller->setPanPosition(100);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0000060400000000ff")});
    clock.advance(300);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTPosition, socket: 0 0.3 s)");
    QTest::ignoreMessage(QtInfoMsg, "Resending unacknowledged command (1 of 3): visca::CommandPTPosition: "
                                    "81 01 06 02 0C 0A 00 00 06 04 00 00 00 00 FF");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0000060400000000ff")});
    clock.advance(200);
    rig.reply("9042ff");
    clock.advance(9999);
    rig.wire.becomeReady();
    QVERIFY(rig.written().isEmpty());
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Executing);
    clock.advance(1);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandPTPosition, socket: 2 10.2 s)");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8122ff")});
    QVERIFY(!rig.controller->commandInPlace(0));
}

void tst_ViscaController::unansweredCancelIsReleased()
{
    ManualClock clock;
    Rig rig;
    rig.controller->setZoomPosition(1000);
    rig.written();
    rig.reply("9041ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), (QByteArrayList{hex("8121ff")}));
    // Its cancel unanswered: after its time-out the velocity goes anyway.
    clock.advance(300);
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), (QByteArrayList{hex("810106010c000203ff")}));
    rig.reply("9042ff");
    rig.reply("9052ff");
    // The camera never answers the cancel: the move holds its place until its
    // own time-out, then goes like any acknowledged command past its time.
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Cancelling);
    clock.advance(10000);
    QTest::ignoreMessage(QtWarningMsg, "Command expired! (visca::CommandZoomPosition, socket: 1 10.3 s)");
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    QVERIFY(!rig.controller->commandInPlace(0));
    QVERIFY(!rig.controller->commandInPlace(1));
}

void tst_ViscaController::stopReachesACameraThatComesBack()
{
    // A stop given up after its resends used to be lost for good: the camera
    // came back moving, and nothing was sent until the next request.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();

    // The camera goes away: the stop and its three resends go unanswered.
    const QByteArray stop = hex("8101060100000303ff");
    const QByteArray probe = hex("81090612ff");
    rig.camera.setPanVelocity(0);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, stop));
    QVERIFY(rig.written().isEmpty());
    const QString givenUp = "Command given up, no acknowledge after 3 resends: "
                            "visca::CommandPTVelocity: 81 01 06 01 00 00 03 03 FF";
    QCOMPARE(log.count(QtWarningMsg, givenUp), 1);
    QVERIFY(rig.controller->isProbing());

    // It is probed once a second, never more often, and said so only once.
    rig.controller->probeCamera();
    QVERIFY(rig.written().isEmpty());
    for (int second = 0; second < 10; ++second) {
        clock.advance(999);
        rig.controller->probeCamera();
        QVERIFY(rig.written().isEmpty());
        clock.advance(1);
        rig.controller->probeCamera();
        QCOMPARE(rig.written(), QByteArrayList{probe});
    }
    QCOMPARE(log.count(QtWarningMsg, givenUp), 1);

    // Back: its answer to the probe sends the stop at once.
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{stop});
    QVERIFY(!rig.controller->isProbing());
    rig.reply("9041ff");
    rig.reply("9051ff");
    const QString delivered = "Command delivered after the camera came back: "
                              "visca::CommandPTVelocity: 81 01 06 01 00 00 03 03 FF";
    QCOMPARE(log.count(QtInfoMsg, delivered), 1);
    clock.advance(1000);
    rig.controller->probeCamera();
    QVERIFY(rig.written().isEmpty());

    // Away again, with a zoom drive: a newer zoom request replaces the owed
    // one, and the camera gets the latest when it answers again.
    rig.camera.setZoomVelocity(0.5);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101040723ff")));
    QVERIFY(rig.controller->isProbing());
    rig.camera.setZoomVelocity(-1);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101040737ff")));
    QVERIFY(rig.written().isEmpty());
    QCOMPARE(log.count(QtWarningMsg, "Command given up, no acknowledge after 3 resends: "
                                     "visca::CommandZoomVelocity: 81 01 04 07 23 FF"),
             1);
    QCOMPARE(log.count(QtWarningMsg, "Command given up, no acknowledge after 3 resends: "
                                     "visca::CommandZoomVelocity: 81 01 04 07 37 FF"),
             0);
    // Any answer of the camera's counts, not only the probe's.
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040737ff")});
    rig.reply("9041ff");
    QCOMPARE(log.count(QtInfoMsg, "Command delivered after the camera came back: "
                                  "visca::CommandZoomVelocity: 81 01 04 07 37 FF"),
             1);
    QVERIFY(!rig.controller->isProbing());
}

void tst_ViscaController::refusedProbeFailsNoCommand()
{
    // A camera that does not know the probe's inquiry refuses it with an
    // error for socket 0, which an acknowledged command would otherwise take
    // as its own end. Here a lossy line loses every zoom drive, not the move.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    const QByteArray zoom = hex("8101040723ff");
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{zoom});
    rig.controller->setPanPosition(8999);
    clock.advance(300);
    rig.wire.becomeReady(); // the move goes before the zoom's resend
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0203020700000000ff")});
    rig.reply("9041ff");
    for (int resend = 1; resend <= 3; ++resend) {
        QCOMPARE(rig.written(), QByteArrayList{zoom});
        clock.advance(300);
        rig.wire.becomeReady();
    }
    QVERIFY(rig.controller->isProbing());
    clock.advance(1000);
    rig.controller->probeCamera();
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("906002ff");
    QCOMPARE(rig.controller->commandInPlace(0)->status(), CommandStatus::Executing);
    QCOMPARE(rig.written(), QByteArrayList{zoom}); // and the camera's answer delivers the zoom
    QVERIFY(!rig.controller->isProbing());
}

// The requests of the rows below, by name.
static void requestMove(Rig &rig, const QString &move)
{
    if (move == QLatin1String("pan-tilt target"))
        rig.controller->setPanPosition(8999);
    else if (move == QLatin1String("zoom target"))
        rig.controller->setZoomPosition(0x1000);
    else
        rig.controller->loadPreset(3);
}

static void requestDrive(Rig &rig, const QString &drive)
{
    if (drive == QLatin1String("tilt"))
        rig.camera.setTiltVelocity(0.5);
    else
        rig.camera.setZoomVelocity(0.5);
}

void tst_ViscaController::olderTargetNeverFollowsANewerDrive_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QByteArray>("drivePacket");
    QTest::newRow("pan-tilt target, tilt drive") << "pan-tilt target" << "tilt" << hex("81010601000a0301ff");
    QTest::newRow("zoom target, zoom drive") << "zoom target" << "zoom" << hex("8101040723ff");
    QTest::newRow("recall, tilt drive") << "recall" << "tilt" << hex("81010601000a0301ff");
    QTest::newRow("recall, zoom drive") << "recall" << "zoom" << hex("8101040723ff");
}

void tst_ViscaController::olderTargetNeverFollowsANewerDrive()
{
    // The move waits behind the focus switch, then the operator drives the
    // same axis: sent after the drive, the move would end it.
    QFETCH(QString, move);
    QFETCH(QString, drive);
    QFETCH(QByteArray, drivePacket);
    Rig rig;
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    requestMove(rig, move);
    requestDrive(rig, drive);
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{drivePacket});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::givenUpDriveNeverOverridesANewerMove_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QByteArray>("drivePacket");
    QTest::addColumn<QByteArray>("movePacket");
    QTest::newRow("tilt drive, pan-tilt target")
        << "pan-tilt target" << "tilt" << hex("81010601000a0301ff") << hex("810106020c0a0203020700000000ff");
    QTest::newRow("zoom drive, zoom target")
        << "zoom target" << "zoom" << hex("8101040723ff") << hex("8101044701000000ff");
    QTest::newRow("zoom drive, recall") << "recall" << "zoom" << hex("8101040723ff") << hex("8101043f0203ff");
}

void tst_ViscaController::givenUpDriveNeverOverridesANewerMove()
{
    // The drive never got through and is owed; the operator then asks for a
    // move of the same axes, which the camera refuses: its answer says the
    // camera is back, but the owed drive is older than the move.
    QFETCH(QString, move);
    QFETCH(QString, drive);
    QFETCH(QByteArray, drivePacket);
    QFETCH(QByteArray, movePacket);
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    requestDrive(rig, drive);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, drivePacket));
    QVERIFY(rig.controller->isProbing());
    requestMove(rig, move);
    QCOMPARE(rig.written(), QByteArrayList{movePacket});
    rig.reply("906041ff");
    // The refusal may be a late answer of a lost drive's: an inquiry first,
    // whose answer says every earlier packet has been answered or lost, then
    // the move once more.
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{movePacket});
    rig.reply("906041ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    clock.advance(1000);
    rig.controller->probeCamera();
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->isProbing());
}

void tst_ViscaController::recallDroppedForOneAxisStopsTheDriveOfTheOthers_data()
{
    QTest::addColumn<QString>("olderDrive");
    QTest::addColumn<QByteArray>("olderDrivePacket");
    QTest::addColumn<QString>("newerDrive");
    QTest::addColumn<QByteArrayList>("after");
    QTest::newRow("tilt drive, recall, zoom drive")
        << "tilt" << hex("81010601000a0301ff") << "zoom"
        << QByteArrayList{hex("8101060100000303ff"), hex("8101040723ff")};
    QTest::newRow("zoom drive, recall, tilt drive")
        << "zoom" << hex("8101040723ff") << "tilt"
        << QByteArrayList{hex("81010601000a0301ff"), hex("8101040700ff")};
}

void tst_ViscaController::recallDroppedForOneAxisStopsTheDriveOfTheOthers()
{
    // The camera drives; the recall that was to end the drive waits behind
    // the focus switch, and a newer drive of the other axes drops it. VISCA
    // recalls all axes or none: the axes the newer drive leaves alone must
    // come to rest, not keep the drive asked for before the recall.
    QFETCH(QString, olderDrive);
    QFETCH(QByteArray, olderDrivePacket);
    QFETCH(QString, newerDrive);
    QFETCH(QByteArrayList, after);
    Rig rig;
    requestDrive(rig, olderDrive);
    QCOMPARE(rig.written(), QByteArrayList{olderDrivePacket});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    rig.controller->loadPreset(3);
    requestDrive(rig, newerDrive);
    rig.reply("9041ff");
    rig.reply("9051ff");
    QByteArrayList written;
    for (int packet = 0; packet < after.size(); ++packet) {
        written += rig.written();
        rig.reply("9041ff");
        rig.reply("9051ff");
    }
    written += rig.written();
    QCOMPARE(written, after);
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    // Connected again, the controller does not take the old drive up again.
    rig.wire.open();
    QVERIFY(!rig.answerEverything().contains(olderDrivePacket));
}

void tst_ViscaController::driveWaitingBehindItsPacketNeverFollowsANewerMove_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QByteArray>("movePacket");
    QTest::newRow("tilt drive, pan-tilt target")
        << "pan-tilt target" << "tilt" << hex("810106020c0a0203020700000000ff");
    QTest::newRow("zoom drive, zoom target") << "zoom target" << "zoom" << hex("8101044701000000ff");
    QTest::newRow("tilt drive, recall") << "recall" << "tilt" << hex("8101043f0203ff");
}

void tst_ViscaController::driveWaitingBehindItsPacketNeverFollowsANewerMove()
{
    // The drive is rewritten while its previous packet awaits the
    // acknowledge, then the operator asks for a move of the same axes, which
    // takes the free place: the rewritten drive, older than the move, must
    // not follow it and end it.
    QFETCH(QString, move);
    QFETCH(QString, drive);
    QFETCH(QByteArray, movePacket);
    Rig rig;
    requestDrive(rig, drive);
    QCOMPARE(rig.written().size(), 1);
    if (drive == QLatin1String("tilt"))
        rig.camera.setTiltVelocity(0.25);
    else
        rig.camera.setZoomVelocity(0.25);
    requestMove(rig, move);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{movePacket});
    rig.reply("9051ff");
    rig.reply("9042ff");
    QVERIFY(rig.written().isEmpty());
    rig.reply("9052ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::lateAnswersOfAGivenUpTargetNeverEndANewerDrive()
{
    // The zoom target's four packets get no answer in time and it is given
    // up; the operator then drives the zoom. The target's packets reach the
    // camera seconds late and run there, the drive's packet is lost, and on
    // a plain link the target's answers are taken for the drive's.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    const QByteArray target = hex("8101044701000000ff");
    const QByteArray drive = hex("8101040723ff");
    rig.controller->setZoomPosition(0x1000);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, target));
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    // The answers may have been a late packet's: an inquiry, whose answer
    // comes after every earlier packet's, then the drive once more.
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::answerNobodyAwaitedMakesTheNextOneUnsure()
{
    // An acknowledge comes while no packet awaits one: a copy made on the
    // way, or the answer of a packet that took a copy before. The answers
    // run ahead of the packets, so the stop written next may take an answer
    // that is not its own; found by the controller fuzzer, where the stop
    // never reached the camera and the tilt drove on.
    Rig rig;
    const QByteArray stop = hex("8101060100000303ff");
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.reply("9041ff"); // nobody's
    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.written(), QByteArrayList{stop});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{stop});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
}

// Late packets and answers can fool the books in ways no rule catches (the
// controller fuzzers found one after another): once no late packet can come
// any more and the camera answers, the newest velocity request of each axis
// group goes once more. A link that was never disturbed gets nothing extra.
void tst_ViscaController::velocitiesGoOnceMoreWhenADisturbedLinkSettles()
{
    ManualClock clock;
    Rig rig;
    const QByteArray stop = hex("8101060100000303ff");
    const auto afterTheWindow = [&] {
        clock.advance(ViscaFamilyController::lateDeliveryWindowMs + 100);
        rig.wire.becomeReady();
        return rig.answerEverything();
    };
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.camera.setPanVelocity(0);
    QVERIFY(rig.answerEverything().contains(stop));
    QVERIFY(!afterTheWindow().contains(stop));

    rig.wire.close();
    rig.wire.open();
    QVERIFY(!rig.answerEverything().contains(stop));
    QCOMPARE(afterTheWindow().count(stop), 1);
    QVERIFY(!afterTheWindow().contains(stop)); // once

    // A link left with nothing in flight lost nothing.
    FakeConnection unused;
    rig.controller->setConnection(&unused);
    rig.controller->setConnection(&rig.wire);
    rig.answerEverything();
    QVERIFY(!afterTheWindow().contains(stop));

    // Nor did one that closed before anything went on it (a UDP transport
    // that held the connect step back until it was given the camera's
    // address, and opens again on it).
    FakeConnection held;
    held.ready = false;
    rig.controller->setConnection(&held);
    held.open();
    held.close();
    rig.controller->setConnection(&rig.wire);
    rig.answerEverything();
    QVERIFY(!afterTheWindow().contains(stop));
}

// A network may deliver an answer twice, the copy after later answers. A copy
// of the zoom drive's acknowledge and completion, taken for the zoom stop's,
// let the pan drive go while the stop's own answers were on their way; taken
// for the pan drive's, they counted it as delivered, though it was lost. The
// answers balance, and the camera never drove: the velocities go once more
// when the link settles. A command answered alone in its window gets nothing
// extra.
void tst_ViscaController::driveLostBehindACopiedAcknowledgeGoesOnceMore()
{
    ManualClock clock;
    Rig rig;
    rig.wire.datagrams = true;
    const QByteArray zoomStop = hex("8101040700ff");
    const QByteArray panDrive = hex("8101060118000103ff");
    const auto afterTheWindow = [&] {
        clock.advance(ViscaFamilyController::lateDeliveryWindowMs + 100);
        rig.wire.becomeReady();
        return rig.answerEverything();
    };
    rig.camera.setZoomVelocity(0.5);
    rig.answerEverything();
    rig.camera.setZoomVelocity(0);
    rig.camera.setPanVelocity(-1);
    QCOMPARE(rig.written(), QByteArrayList{zoomStop});
    rig.reply("9041ff"); // the copy
    QCOMPARE(rig.written(), QByteArrayList{panDrive}); // lost on the way
    rig.reply("9051ff"); // the copy
    rig.reply("9041ff"); // the stop's own
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    // Each axis group alone in its window, or the second packet's answers
    // could be copies of the first's, and the refresh would feed itself.
    QCOMPARE(afterTheWindow(), QByteArrayList{panDrive});
    QCOMPARE(afterTheWindow(), QByteArrayList{zoomStop});
    QVERIFY(afterTheWindow().isEmpty());

    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.answerEverything(), QByteArrayList{hex("8101060100000303ff")});
    QVERIFY(afterTheWindow().isEmpty());
}

void tst_ViscaController::lateAnswerOfAGivenUpInquiryIsNotTheBarriers()
{
    // A zoom target and then the probe get no answer in time; the operator
    // drives the zoom. All of it reaches the camera late and is answered in
    // order. The inquiry that guards the drive's resend used to take the
    // given-up probe's data for its own: the resend then went out with the
    // drive's and the inquiry's answers still to come, and was credited with
    // them, so every later answer belonged to the packet before (a drive
    // the busy camera refused was taken as delivered and never sent again).
    ManualClock clock;
    Rig rig;
    const QByteArray target = hex("8101044701000000ff");
    const QByteArray drive = hex("8101040723ff");
    const QByteArray probe = hex("81090612ff");
    const char *position = "90500000000000000000ff";
    rig.controller->setZoomPosition(0x1000);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, target));
    clock.advance(1000);
    rig.controller->probeCamera();
    QCOMPARE(rig.written(), QByteArrayList{probe});
    clock.advance(300);
    rig.wire.becomeReady();
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{drive});

    // The first target's answers, taken for the drive's: the guard goes out.
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{probe});
    for (int late = 1; late <= 3; ++late) {
        rig.reply("9041ff");
        rig.reply("9051ff");
    }
    // The given-up probe's answer, then the drive's own: the guard waits.
    rig.reply(position);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    // Its own answer: nothing older is left to come, and the drive goes once more.
    rig.reply(position);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    QVERIFY(!rig.controller->awaitsFirstAnswer());
}

// The position poll went with the link, and the drive after it too, a
// list's worth of times: its ghosts filled the bounded list, which dropped
// the oldest, the poll's. Copies of earlier answers then let the controller
// run ahead of the camera's own, which come late and in order, the poll's
// data first. The inquiry that guards the drive's resend took that data for
// its own and counted every ghost as resolved: the resend went out at once,
// was credited with a late acknowledge, and the drive before it went on
// (found by the controller fuzzer, with a move's resend).
void tst_ViscaController::inquiryGivenUpBeforeAFullListOfGhostsIsNotForgotten()
{
    Rig rig;
    const QByteArray drive = hex("810106010c000203ff");
    const QByteArray probe = hex("81090612ff");
    const char *position = "90500000000000000000ff";
    rig.wire.open();
    rig.answerEverything(false);
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything(false);
    QVERIFY(rig.controller->awaitsFirstAnswer()); // the poll
    // Each connect clears both sockets first: copies of their first
    // "no socket" answers reach the controller before the camera's own.
    const auto connectUpToTheDrive = [&] {
        rig.wire.open();
        for (const char *noSocket : {"906105ff", "906205ff"}) {
            if (rig.written().size() != 1)
                return false;
            rig.reply(noSocket);
        }
        return rig.written() == QByteArrayList{drive};
    };
    for (int lost = 0; lost <= 32; ++lost) {
        rig.wire.close();
        QVERIFY(connectUpToTheDrive());
    }
    // Copies of the answers of a drive and of the zoom stop of the connect.
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040700ff")});
    rig.reply("9051ff");
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{probe});
    rig.reply("9051ff");
    // The poll's data, late: not the guard's, which waits for its own.
    rig.reply(position);
    QVERIFY(rig.written().isEmpty());
    // The drives' own answers, then the guard's: the drive goes once more.
    for (int late = 0; late <= 33; ++late) {
        rig.reply("9041ff");
        rig.reply("9051ff");
    }
    QVERIFY(rig.written().isEmpty());
    rig.reply(position);
    QCOMPARE(rig.written(), QByteArrayList{drive});
}

void tst_ViscaController::driveAcknowledgedWithoutItsCompletionGoesAgain_data()
{
    QTest::addColumn<bool>("socketTakenAgain");
    QTest::newRow("completion never comes") << false;
    QTest::newRow("socket taken by the next command") << true;
}

void tst_ViscaController::driveAcknowledgedWithoutItsCompletionGoesAgain()
{
    // A camera completes a drive right after its acknowledge: an acknowledge
    // with no completion may have been another packet's, and the drive lost.
    QFETCH(bool, socketTakenAgain);
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    const QByteArray drive = hex("810106010c000203ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    if (socketTakenAgain) {
        rig.camera.setZoomVelocity(0.5);
        QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
        rig.reply("9041ff");
        rig.reply("9051ff");
    } else {
        clock.advance(300);
        rig.wire.becomeReady();
        // Its socket is cleared first, in case the drive holds it.
        QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
        rig.reply("906105ff");
    }
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    if (socketTakenAgain) {
        // The zoom drive's acknowledge may as well have been the pan drive's:
        // once an inquiry shows every answer before it is in, the zoom drive
        // goes once more.
        QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
        rig.reply("90500000000000000000ff");
        QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
        rig.reply("9041ff");
        rig.reply("9051ff");
    }
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::driveLostBehindASpoofedAcknowledgeGoesAgain()
{
    // Stray bytes on the line read as an acknowledge of the pan drive; the
    // zoom drive then is lost, and the pan drive's own acknowledge and
    // completion come late and are taken for the zoom drive's. The zoom used
    // to count as delivered and the camera never drove it.
    Rig rig;
    const QByteArray pan = hex("810106010c000203ff");
    const QByteArray zoom = hex("8101040723ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{pan});
    rig.reply("9041ff"); // spoofed
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{zoom}); // lost on its way
    rig.reply("9041ff"); // the pan drive's own, late
    rig.reply("9051ff");
    const QByteArrayList log = rig.answerEverything();
    QVERIFY2(log.contains(zoom), log.join().toHex(' ').constData());
    QCOMPARE(log.count(zoom), 1);
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    QVERIFY(!rig.controller->awaitsFirstAnswer());
}

void tst_ViscaController::driveTakingTheAnswersOwedToThePacketBeforeGoesAgain()
{
    // The pan drive's first packet reaches the camera late, and its answers
    // are taken for the resend's; every later answer then belongs to the
    // packet before the one that takes it. The zoom drive, lost, took the
    // focus command's answers and counted as delivered: a packet that takes
    // an answer while a given-up one may still be answered is owed an answer
    // of its own.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    const QByteArray pan = hex("810106010c000203ff");
    const QByteArray zoom = hex("8101040723ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{pan});
    clock.advance(300);
    rig.wire.becomeReady();
    QCOMPARE(rig.written(), QByteArrayList{pan});
    rig.reply("9041ff"); // the first packet's
    rig.reply("9051ff");
    rig.camera.setAutoFocus(true);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    rig.reply("9041ff"); // the resend's
    rig.reply("9051ff");
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{zoom}); // lost on its way
    rig.reply("9041ff"); // the focus command's
    rig.reply("9051ff");
    const QByteArrayList sent = rig.answerEverything();
    QVERIFY2(sent.contains(zoom), sent.join().toHex(' ').constData());
    QCOMPARE(sent.count(zoom), 1);
    QVERIFY(!rig.controller->awaitsFirstAnswer());
}

void tst_ViscaController::givenUpMoveIsOwedUntilTheCameraAnswers_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<QByteArray>("movePacket");
    QTest::newRow("pan-tilt target") << "pan-tilt target" << hex("810106020c0a0203020700000000ff");
    QTest::newRow("zoom target") << "zoom target" << hex("8101044701000000ff");
    QTest::newRow("recall") << "recall" << hex("8101043f0203ff");
}

void tst_ViscaController::givenUpMoveIsOwedUntilTheCameraAnswers()
{
    // Given up for good, the move left the camera with the motion before it.
    QFETCH(QString, move);
    QFETCH(QByteArray, movePacket);
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    requestMove(rig, move);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, movePacket));
    QVERIFY(rig.written().isEmpty());
    QVERIFY(rig.controller->isProbing());
    clock.advance(1000);
    rig.controller->probeCamera();
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    QCOMPARE(rig.written(), QByteArrayList{movePacket});
    QVERIFY(!rig.controller->isProbing());
}

void tst_ViscaController::owedRecallDroppedForANewerMoveStopsTheOlderDrive()
{
    // The recall was to end the zoom drive; given up, it was owed, and a
    // pan-tilt target asked for meanwhile dropped it when the camera came
    // back. The zoom drove on: VISCA recalls every axis or none.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.controller->loadPreset(3);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101043f0203ff")));
    QVERIFY(rig.controller->isProbing());
    rig.controller->setPanPosition(100);
    const QByteArray target = hex("810106020c0a0000060400000000ff");
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, target));
    clock.advance(1000);
    rig.controller->probeCamera();
    QCOMPARE(rig.written(), QByteArrayList{hex("81090612ff")});
    rig.reply("90500000000000000000ff");
    const QByteArrayList sent = rig.answerEverything();
    QVERIFY2(sent.contains(hex("8101040700ff")), sent.join().toHex(' ').constData());
    QVERIFY(sent.contains(target));
    QVERIFY(!sent.contains(hex("8101043f0203ff")));
}

void tst_ViscaController::cancelledMoveWhoseAcknowledgeMayBeALateOneStopsItsAxes_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel answered") << QStringLiteral("answered");
    // The cancel lost, and the move let go without an answer of its own
    // (found by the controller fuzzer).
    QTest::newRow("cancel lost, socket taken again") << QStringLiteral("socket taken");
    QTest::newRow("cancel lost, move past its time-out") << QStringLiteral("time-out");
}

void tst_ViscaController::cancelledMoveWhoseAcknowledgeMayBeALateOneStopsItsAxes()
{
    // The zoom drive, given up, reaches the camera late; its acknowledge is
    // taken for the zoom target's, which never ran. A tilt drive cancels the
    // target, and the camera zoomed on: a cancelled move leaves its axes at
    // rest, so they get a stop when the move may never have run.
    QFETCH(QString, how);
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    rig.camera.setZoomVelocity(0.5);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101040723ff")));
    requestMove(rig, "zoom target");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044701000000ff")});
    rig.reply("9041ff"); // the zoom drive's, late
    rig.camera.setTiltVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    const QByteArray tiltDrive = hex("81010601000a0301ff");
    QByteArrayList sent;
    if (how == "answered") {
        rig.reply("906104ff");
    } else {
        clock.advance(300);
        rig.wire.becomeReady();
        sent = rig.written();
        QCOMPARE(sent, QByteArrayList{tiltDrive});
        if (how == "socket taken") {
            rig.reply("9041ff");
            rig.reply("9051ff");
        } else {
            rig.reply("9042ff");
            rig.reply("9052ff");
            clock.advance(visca::Command::acknowledgeTimeout + 10000);
            rig.wire.becomeReady();
        }
    }
    sent += rig.answerEverything();
    QVERIFY2(sent.contains(hex("8101040700ff")), sent.join().toHex(' ').constData());
    QVERIFY(sent.contains(tiltDrive));
}

void tst_ViscaController::moveWhoseAcknowledgeMayBeALateOneGoesAgainWhenTheLinkGoes()
{
    // The recall took the late acknowledge of the zoom drive given up before
    // it, and the link went before its completion: it may never have run,
    // and the zoom drove on (found by the controller fuzzer).
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    rig.camera.setZoomVelocity(0.5);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101040723ff")));
    rig.controller->loadPreset(3);
    const QByteArray recall = hex("8101043f0203ff");
    QCOMPARE(rig.written(), QByteArrayList{recall});
    rig.reply("9041ff"); // the zoom drive's, late
    emit rig.wire.error(QStringLiteral("scripted failure"));
    const QByteArrayList sent = rig.answerEverything();
    QVERIFY2(sent.contains(recall), sent.join().toHex(' ').constData());
}

// The camera had taken the move, and the link went before its completion.
// The move was let go with the link, the connect step then cancelled both
// sockets, and the camera stopped short of the target, which the element
// never heard of. Still the newest request of its axes, the move goes again
// after those cancels, and only its own completion reports it.
void tst_ViscaController::runningMoveGoesAgainAfterTheCancelsOfAReconnect_data()
{
    QTest::addColumn<bool>("lateCompletion"); // the old move's, before the cancel's answer
    QTest::newRow("cancel answered") << false;
    QTest::newRow("old completion first") << true;
}

void tst_ViscaController::runningMoveGoesAgainAfterTheCancelsOfAReconnect()
{
    QFETCH(bool, lateCompletion);
    Rig rig;
    rig.wire.open();
    rig.answerEverything();
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.controller->setPanPosition(8999);
    const QByteArray move = hex("810106020c0a02030207 00000000ff");
    QCOMPARE(rig.written(), QByteArrayList{move});
    rig.reply("9041ff");
    rig.wire.close();
    rig.wire.open();
    QCOMPARE(rig.written().value(0), hex("8121ff"));
    if (lateCompletion) {
        rig.reply("9051ff"); // the move ended before the cancel came
        QCOMPARE(reached.count(), 0);
        rig.reply("906105ff");
    } else {
        rig.reply("906104ff"); // it stopped the move
    }
    QCOMPARE(rig.written().value(0), hex("8122ff"));
    rig.reply("906205ff");
    // The drives of the connect step complete at once; then the move.
    QByteArrayList sent;
    for (int round = 0; round < 10 && !sent.contains(move); ++round) {
        for (const QByteArray &packet : rig.written()) {
            sent.append(packet);
            if (isInquiry(packet))
                rig.reply(packet.mid(2, 2) == hex("0612") ? "90500000000000000000ff" : "905000000000ff");
            else if (packet != move) {
                rig.reply("9041ff");
                rig.reply("9051ff");
            }
        }
    }
    QVERIFY2(sent.endsWith(move), sent.join().toHex(' ').constData());
    rig.reply("9041ff");
    QCOMPARE(reached.count(), 0);
    rig.reply("9051ff");
    QCOMPARE(reached.count(), 1);
}

void tst_ViscaController::recallLostWithTheLinkAfterANewerTiltStopsTheZoom()
{
    // The recall was to end the zoom drive. A tilt drive asked for while the
    // recall awaited its acknowledge took pan and tilt from it, and then the
    // link went: the recall is not sent again, and may never have run, so
    // the zoom drove on (found by the controller fuzzer). The zoom stop it
    // leaves goes again like any stop when it is lost in turn.
    Rig rig;
    LogRecorder log;
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.controller->loadPreset(3);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f0203ff")});
    rig.camera.setTiltVelocity(0.5);
    PostedCall::sendPostedEventsAndCalls();
    emit rig.wire.error(QStringLiteral("scripted failure"));
    const QByteArray zoomStop = hex("8101040700ff");
    const QByteArray tiltDrive = hex("81010601000a0301ff");
    QCOMPARE(rig.written(), QByteArrayList{tiltDrive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QByteArrayList sent = rig.written();
    QCOMPARE(sent, QByteArrayList{zoomStop});
    // The connect that follows applies the element's requests again, but
    // its zoom velocity is what the recall replaced.
    emit rig.wire.disconnected();
    rig.wire.open();
    sent = rig.answerEverything();
    QVERIFY2(sent.contains(zoomStop), sent.join().toHex(' ').constData());
    QVERIFY(!sent.contains(hex("8101043f0203ff")));
    QVERIFY(!sent.contains(hex("8101040723ff")));
}

void tst_ViscaController::driveInFlightOnALostLinkGoesAgain_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("transport error") << QStringLiteral("error");
    QTest::newRow("disconnect and connect") << QStringLiteral("reconnect");
    // The controller handed another transport (here the same one again), and
    // a stray acknowledge before the connect step: the drive, written on the
    // link it left, was taken as acknowledged and never went again (found by
    // the controller fuzzer).
    QTest::newRow("connection replaced, stray acknowledge") << QStringLiteral("replaced");
}

void tst_ViscaController::driveInFlightOnALostLinkGoesAgain()
{
    // Written just before the link went, the drive may never have reached
    // the camera: it goes again.
    QFETCH(QString, how);
    Rig rig;
    LogRecorder log;
    const QByteArray drive = hex("810106010c000203ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    if (how == "reconnect") {
        emit rig.wire.disconnected();
        rig.wire.open();
    } else if (how == "replaced") {
        rig.controller->setConnection(nullptr);
        rig.controller->setConnection(&rig.wire);
        rig.wire.inject(hex("9041ff"));
        rig.wire.open();
    } else {
        emit rig.wire.error(QStringLiteral("scripted failure"));
    }
    QVERIFY(rig.answerEverything().contains(drive));
}

void tst_ViscaController::completionOfADriveLetGoIsNotTakenForTheNextOnes()
{
    // A stale "no socket" let the zoom drive go from socket 1 before its
    // completion came; stray bytes read as the pan drive's acknowledge into
    // socket 1, the pan drive was lost, and the zoom drive's completion was
    // taken for the pan drive's: the pan never drove (found by the
    // controller fuzzer). The pan drive goes once more after it.
    Rig rig;
    LogRecorder log;
    const QByteArray zoom = hex("8101040723ff");
    const QByteArray pan = hex("810106010c000203ff");
    rig.camera.setZoomVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{zoom});
    rig.reply("9041ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{pan}); // lost on its way
    rig.reply("906105ff"); // stale
    rig.reply("9041ff");   // stray bytes
    rig.reply("9051ff");   // the zoom drive's own, late
    const QByteArrayList sent = rig.answerEverything();
    QVERIFY2(sent.contains(pan), sent.join().toHex(' ').constData());
    // The zoom drive goes again after the stale error, and once more when
    // its answer may have been the pan drive's own, come late.
    QVERIFY(sent.contains(zoom));
    QVERIFY(sent.count(zoom) <= 1 + ViscaFamilyController::maxConfirmations);
}

void tst_ViscaController::driveEndedOrRefusedByABusyCameraGoesAgain_data()
{
    QTest::addColumn<QByteArrayList>("answers");
    // Both sockets held by moves the camera still runs.
    QTest::newRow("buffer full") << QByteArrayList{hex("906003ff")};
    // Its socket's command cancelled, though no cancel of ours was sent: the
    // camera ended another packet there, and the drive was not the one.
    QTest::newRow("cancelled, not by us") << QByteArrayList{hex("9041ff"), hex("906104ff")};
}

void tst_ViscaController::driveEndedOrRefusedByABusyCameraGoesAgain()
{
    QFETCH(QByteArrayList, answers);
    Rig rig;
    LogRecorder log;
    const QByteArray drive = hex("810106010c000203ff");
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    for (const QByteArray &answer : answers) {
        PostedCall::sendPostedEventsAndCalls();
        rig.wire.inject(answer);
    }
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::velocityWithUnchangedBytesAfterANewerMoveStillGoes()
{
    // Pan NaN and then 0 write the same bytes; asked for after the move, the
    // drive of the tilt must still replace the move in the camera.
    Rig rig;
    const QByteArray drive = hex("8101060100020301ff");
    rig.camera.setPanVelocity(NAN);
    rig.camera.setTiltVelocity(0.1);
    QCOMPARE(rig.answerEverything(), QByteArrayList{drive});
    rig.controller->setPanPosition(8999);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a0203020700000000ff")});
    rig.reply("9041ff");
    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.written(), QByteArrayList{hex("8121ff")});
    rig.reply("906104ff");
    QCOMPARE(rig.written(), QByteArrayList{drive});
}

void tst_ViscaController::newerMoveReplacesAnOwedStop()
{
    // A camera that was silent but ran everything: the stop it never
    // acknowledged must not follow, and end, a move asked for after it.
    ManualClock clock;
    Rig rig;
    LogRecorder log;
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    const QByteArray stop = hex("8101060100000303ff");
    auto loseTheStop = [&] {
        QVERIFY(sentUnansweredUntilGivenUp(rig, clock, stop));
        QVERIFY(rig.controller->isProbing());
    };
    rig.camera.setPanVelocity(0.5);
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.written();
    rig.camera.setPanVelocity(0);
    loseTheStop();

    // A zoom move is no move of pan and tilt: its acknowledge delivers the stop.
    rig.controller->setZoomPosition(0x1000);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101044701000000ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    // Away again: the stop goes unanswered, and so does the inquiry that
    // would tell whether that acknowledge was the zoom move's own.
    QByteArrayList heard;
    for (int tries = 0; tries < 16; ++tries) {
        const QByteArrayList batch = rig.written();
        heard += batch;
        if (batch.isEmpty() && tries > 0)
            break;
        clock.advance(300);
        rig.wire.becomeReady();
    }
    QCOMPARE(heard.count(stop), 4);
    QVERIFY(rig.controller->isProbing());

    // Whatever the camera answers from now on, the owed stop may go before
    // the newer move, never after it.
    const QByteArray panMove = hex("810106020c0a0203020700000000ff");
    rig.controller->setPanPosition(8999);
    heard = rig.answerEverything();
    QVERIFY(heard.contains(panMove));
    QVERIFY(heard.lastIndexOf(stop) < heard.lastIndexOf(panMove));
    QVERIFY(reached.count() >= 1);
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
    clock.advance(1000);
    rig.controller->probeCamera();
    QVERIFY(rig.written().isEmpty());
    QVERIFY(!rig.controller->isProbing());
}

void tst_ViscaController::tallyFollowsModelMatch_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("matched");
    QTest::addColumn<QByteArray>("levelOne");
    QTest::newRow("matched") << hex("905000010513010002ff") << true << hex("81017e010a0106ff");
    QTest::newRow("other model") << hex("905000010514010002ff") << false << hex("81017e010a0104ff");
    QTest::newRow("other vendor") << hex("905000020513010002ff") << false << hex("81017e010a0104ff");
}

void tst_ViscaController::tallyFollowsModelMatch()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, matched);
    QFETCH(QByteArray, levelOne);

    Rig rig;
    rig.wire.inject(version);
    QCOMPARE(rig.controller->isModelMatched(), matched);
    rig.answerEverything(); // the version answer re-applies the tally level (0)
    rig.camera.setTallyLevel(1);
    QCOMPARE(rig.written(), QByteArrayList{hex("81017e010a0002ff")});
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{levelOne});
    rig.reply("9042ff");
    rig.reply("9051ff");
    rig.reply("9052ff");
    rig.camera.setTallyLevel(2);
    QCOMPARE(rig.written(), QByteArrayList{hex("81017e010a0002ff")});
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("81017e010a0105ff")});
}

void tst_ViscaController::cameraAddressChange()
{
    Rig rig;
    rig.camera.setCameraID(2);
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("820106010c000203ff")});
    rig.reply("a041ff");
    rig.camera.setTallyLevel(1);
    QCOMPARE(rig.written(), QByteArrayList{hex("82017e010a0002ff")});
    rig.reply("a042ff");
    rig.reply("a051ff");
    rig.reply("a052ff");
    rig.answerEverything();
    rig.controller->setZoomPosition(5);
    rig.reply("a041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8201044700000005ff")});
    // Nothing that went to camera 2 reached camera 3: the zoom target that
    // held a place goes again, and so does the drive.
    rig.camera.setCameraID(3);
    QCOMPARE(rig.written(), QByteArrayList{hex("830106010c000203ff")});
    rig.reply("b041ff");
    rig.reply("b051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8301044700000005ff")});
    rig.reply("b041ff");
    rig.camera.setZoomVelocity(1); // the cancel takes the address at each cancel
    QCOMPARE(rig.written().value(0), hex("8321ff"));
}

// The camera at a new address (the same one renumbered, or another on the
// chain) has not heard the drive the old address took; a stop goes nowhere new.
void tst_ViscaController::driveGoesAgainToANewCameraAddress()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.camera.setZoomVelocity(-1);
    rig.answerEverything();
    rig.camera.setCameraID(2);
    const QByteArrayList resent = rig.answerEverything();
    QCOMPARE(resent.size(), 2);
    QVERIFY(resent.contains(hex("820106010c000203ff")));
    QVERIFY(resent.contains(hex("82010407 37ff")));
    rig.camera.setPanVelocity(0);
    rig.camera.setZoomVelocity(0);
    rig.answerEverything();
    rig.camera.setCameraID(3);
    QVERIFY(rig.answerEverything().isEmpty());
}

// A camera switched off and on, or a line re-plugged, holds no drive
// however sure its answers were before; the element still asks for one.
// Once a connect step has met the camera, the camera at a new address may be
// the one just driven, renumbered: the stop goes there too (found by the
// controller fuzzer, the ID changed between a drive and its stop). Before
// any connect, the connect step gives it the state.
void tst_ViscaController::stopGoesToANewCameraAddressOnceConnected()
{
    Rig rig;
    rig.wire.open();
    rig.answerEverything();
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.camera.setPanVelocity(0);
    rig.answerEverything();
    rig.camera.setCameraID(4);
    const QByteArrayList stops = rig.answerEverything();
    QVERIFY(stops.contains(hex("8401060100000303ff")));
    QVERIFY(stops.contains(hex("8401040700ff")));
}

// The ID went from camera 1 to 2 while the drive to camera 1 still awaited
// its answers, and came back: those answers name camera 1 again, and the
// stop written there took the drive's late acknowledge for its own (found
// by the controller fuzzer; camera 1 drove on). A late answer from an
// earlier stay at the address makes the stop go again after the barrier.
void tst_ViscaController::lateAnswerFromAnEarlierStayAtTheAddressIsNotTheStops()
{
    ManualClock clock;
    Rig rig;
    rig.wire.open();
    rig.answerEverything();
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")}); // its answers still on the way
    rig.camera.setCameraID(2);
    rig.answerEverything();
    rig.camera.setPanVelocity(0);
    rig.answerEverything();
    rig.camera.setCameraID(1);
    const QByteArray stop = hex("8101060100000303ff");
    QCOMPARE(rig.written(), QByteArrayList{stop});
    rig.reply("9041ff"); // the drive's
    rig.reply("9051ff");
    const QByteArrayList log = rig.answerEverything();
    const int barrier = log.indexOf(hex("81090612ff"));
    QVERIFY(barrier >= 0);
    QCOMPARE(log.mid(barrier).count(stop), 1);
}

// The connect step's cancels went to camera 1, and the answers that no
// command holds were taken only from the address of the last cancel written:
// at camera 2, the answer to an inquiry was no one's, and the next packet
// waited for the inquiry's time-out.
void tst_ViscaController::inquiryAtANewCameraAddressTakesItsAnswer()
{
    Rig rig(1, Rig::Time::Real);
    rig.wire.open();
    rig.answerEverything();
    rig.camera.setCameraID(2);
    rig.answerEverything(false); // the stops, at camera 2 too
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("820106010c000203ff")});
    rig.reply("a041ff");
    rig.reply("a051ff");
    // Polled while it drives.
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.written.contains(hex("82090612ff")), 2000);
    QCOMPARE(rig.written(), QByteArrayList{hex("82090612ff")});
    rig.reply("a050000000050000000aff");
    QCOMPARE(rig.camera.getPanPosition(), 5.0);
    QCOMPARE(rig.written(), QByteArrayList{hex("82090447ff")});
    rig.reply("a05000000003ff");
    QVERIFY(!rig.controller->awaitsFirstAnswer());
    QCOMPARE(rig.camera.getZoomRatio(), 3.0);
    rig.camera.setPanVelocity(0);
    QCOMPARE(rig.written(), QByteArrayList{hex("8201060100000303ff")});
}

void tst_ViscaController::reconnectSendsTheCurrentDriveAgain()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.wire.close();
    rig.wire.open();
    QVERIFY(rig.answerEverything().contains(hex("810106010c000203ff")));
    rig.camera.setPanVelocity(0);
    rig.answerEverything();
    rig.wire.close();
    rig.wire.open();
    const QByteArrayList log = rig.answerEverything();
    QVERIFY(!log.isEmpty());
    QVERIFY(!log.contains(hex("8101060100000303ff"))); // a stop the camera took stays taken
}

// One command carries recalls and saves: a save written over a recall that
// never got out ended it without a trace, and the pan kept the drive the
// recall had replaced.
void tst_ViscaController::saveOverARecallStillToGoStopsWhatItReplaced()
{
    ManualClock clock;
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    rig.controller->loadPreset(5);
    QVERIFY(sentUnansweredUntilGivenUp(rig, clock, hex("8101043f0205ff")));
    rig.controller->savePreset(6);
    const QByteArrayList log = rig.answerEverything(false);
    QVERIFY(log.contains(hex("8101060100000303ff")));
    QVERIFY(log.contains(hex("8101043f0106ff")));
}

void tst_ViscaController::connectClearsSocketsAndSwitchesTallyOff()
{
    Rig rig;
    rig.controller->setConnection(nullptr);
    rig.camera.setTallyLevel(2);
    PostedCall::sendPostedEventsAndCalls(); // its send step finds no connection
    rig.controller->setConnection(&rig.wire);
    rig.written();
    rig.wire.open();
    const QByteArrayList log = rig.answerEverything();
    QVERIFY(log.size() >= 2);
    QCOMPARE(log.at(0), hex("8121ff"));
    QCOMPARE(log.at(1), hex("8122ff"));
    QByteArray lastTally;
    for (const QByteArray &packet : log) {
        if (packet.startsWith(hex("81017e010a00")))
            lastTally = packet;
    }
    QCOMPARE(lastTally, hex("81017e010a0003ff"));
    QVERIFY(log.contains(hex("8101043803ff"))); // manual focus, the camera's state
    QVERIFY(log.contains(hex("8101040700ff")));
}

void tst_ViscaController::moveRequestedBeforeConnectHappens_data()
{
    // On connect the controller re-applied the camera's velocities as new
    // requests, and with them cancelled the move it had just sent.
    QTest::addColumn<bool>("recall");
    QTest::addColumn<bool>("writtenBeforeConnect");
    QTest::addColumn<QByteArray>("packet");
    const QByteArray move = hex("810106020c0a0203020700000000ff");
    const QByteArray recall = hex("8101043f0203ff");
    // A line not ready yet: the request waits and goes after the two cancels.
    QTest::newRow("move, waiting") << false << false << move;
    QTest::newRow("recall, waiting") << true << false << recall;
    // UDP: written at once, before the camera's first answer (the connect);
    // the cancels of the connect end it in the camera, so it goes again.
    QTest::newRow("move, written") << false << true << move;
    QTest::newRow("recall, written") << true << true << recall;
}

void tst_ViscaController::moveRequestedBeforeConnectHappens()
{
    QFETCH(bool, recall);
    QFETCH(bool, writtenBeforeConnect);
    QFETCH(QByteArray, packet);

    Rig rig;
    SocketCamera cam(rig.wire);
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.wire.ready = writtenBeforeConnect;
    if (recall)
        rig.controller->loadPreset(3);
    else
        rig.controller->setPanPosition(8999);
    PostedCall::sendPostedEventsAndCalls();
    QCOMPARE(rig.wire.written, writtenBeforeConnect ? QByteArrayList{packet} : QByteArrayList{});
    cam.held = true;
    cam.serve();

    rig.wire.ready = true;
    rig.wire.open();
    // The cancels go first, one at a time (each awaits its answer); a move
    // written before still awaits its acknowledge, which holds them back.
    const QByteArrayList atConnect = rig.wire.written;
    if (!writtenBeforeConnect)
        QCOMPARE(atConnect, QByteArrayList{hex("8121ff")});
    // Over UDP the first answer is the one to the transport's version inquiry.
    if (writtenBeforeConnect)
        rig.reply("905000010513010002ff");
    cam.held = false;
    cam.serve();
    // It runs in the camera, sent (again) after the cancels.
    QVERIFY(cam.running[0] == packet || cam.running[1] == packet);
    QVERIFY(cam.heard.lastIndexOf(packet) > cam.heard.indexOf(hex("8122ff")));
    QCOMPARE(cam.heard.count(packet), writtenBeforeConnect ? 2 : 1);
    cam.completeLong();
    QCOMPARE(reached.count(), 1);
    QVERIFY(!rig.controller->commandInPlace(0) && !rig.controller->commandInPlace(1));
}

void tst_ViscaController::olderDriveOnConnectLeavesANewerMove()
{
    // The drive held before the move is older than it: re-applied on a
    // connect, it must not end the move, which goes again after the cancels.
    Rig rig;
    SocketCamera cam(rig.wire);
    QSignalSpy reached(&rig.camera, &PTZCamera::requestedPositionReached);
    rig.camera.setTiltVelocity(0.5);
    cam.serve();
    rig.controller->setPanPosition(8999);
    cam.serve();
    QCOMPARE(cam.running[0], hex("810106020c0a0203020700000000ff"));
    rig.wire.open();
    cam.serve();
    QCOMPARE(cam.heard.count(hex("810106020c0a0203020700000000ff")), 2);
    QCOMPARE(cam.heard.count(hex("81010601000a0301ff")), 1);
}

void tst_ViscaController::connectionErrorAndDisconnectRelease()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.written();
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"cable cut\"");
    emit rig.wire.error("cable cut");
    QVERIFY(!rig.controller->commandInPlace(0));
    rig.camera.setPanVelocity(1);
    QCOMPARE(rig.written().size(), 1);
    rig.wire.close();
    QVERIFY(!rig.controller->commandInPlace(0));
}

void tst_ViscaController::destructorSwitchesTallyOff()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5); // in a place, cleared by the destructor
    rig.written();
    delete rig.controller;
    rig.controller = nullptr;
    QCOMPARE(rig.written(), QByteArrayList{hex("81017e010a0003ff")});
}

void tst_ViscaController::positionsPolledAfterConnect()
{
    Rig rig;
    QSignalSpy pan(&rig.camera, &PTZCamera::panPositionChanged);
    QSignalSpy tilt(&rig.camera, &PTZCamera::tiltPositionChanged);
    QSignalSpy zoom(&rig.camera, &PTZCamera::zoomRatioChanged);
    rig.wire.open();
    const QByteArrayList log = rig.answerEverything();
    QVERIFY(log.contains(hex("81090612ff")));
    QVERIFY(log.contains(hex("81090447ff")));
    // Inquiries go last, after every command was answered.
    QVERIFY(log.indexOf(hex("81090612ff")) > log.indexOf(hex("81017e010a0003ff")));
    QCOMPARE(rig.camera.getPanPosition(), 1.0);
    QCOMPARE(rig.camera.getTiltPosition(), 2.0);
    QCOMPARE(rig.camera.getZoomRatio(), 3.0);
    QCOMPARE(pan.count(), 1);
    QCOMPARE(tilt.count(), 1);
    QCOMPARE(zoom.count(), 1);

    rig.reply("9050000000010000000fff"); // same pan, new tilt
    QCOMPARE(pan.count(), 1);
    QCOMPARE(tilt.count(), 2);
    QCOMPARE(rig.camera.getTiltPosition(), 15.0);
}

void tst_ViscaController::inquiryNeverDelaysCommand()
{
    Rig rig;
    rig.camera.setAutoFocus(true);
    rig.written();
    rig.wire.open(); // wants cancels and a poll, but a command awaits its acknowledge
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    rig.reply("9051ff");
    const QByteArrayList log = rig.answerEverything();
    // The cancels, then every dirty command, then the inquiries.
    QCOMPARE(log.value(0), hex("8121ff"));
    QCOMPARE(log.value(1), hex("8122ff"));
    const int firstInquiry = log.indexOf(hex("81090612ff"));
    QVERIFY(firstInquiry > 2);
    for (int i = firstInquiry; i < log.size(); ++i)
        QVERIFY(!isCommand(log.at(i)));
}

void tst_ViscaController::positionsPolledWhileMoving()
{
    Rig rig(1, Rig::Time::Real);
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    QVERIFY(rig.controller->isPolling());
    int inquiries = 0;
    QTRY_VERIFY_WITH_TIMEOUT((inquiries += rig.answerEverything().count(hex("81090612ff"))) >= 3, 3000);

    rig.camera.setPanVelocity(0);
    rig.answerEverything();
    // One more poll after the motion ended, then none.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->isPolling(), 1000);
    rig.answerEverything();
    QTest::qWait(450);
    QVERIFY(rig.answerEverything().isEmpty());

    // A long command under way polls as well.
    rig.controller->setPanPosition(1000);
    rig.written();
    rig.reply("9041ff");
    QVERIFY(rig.controller->isPolling());
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.written.contains(hex("81090612ff")), 1000);
}

// A joystick writes a velocity every few milliseconds here. A poll that fell
// due between two of them and went out at once would make the next velocity
// wait for the inquiry's answer (one packet awaits its first answer at a
// time): it waits for that velocity instead and goes out behind it. A gap
// that lasted the whole hold (a stalled machine) lets it go on its own.
void tst_ViscaController::pollDuringVelocityStreamGoesBehindTheNextVelocity()
{
    Rig rig(1, Rig::Time::Real);
    // The gap is timed from before the velocity is written, as the
    // controller times it from the write: a slow pass through the answers
    // must not count as a short gap.
    QElapsedTimer gap;
    gap.start();
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    QVERIFY(rig.controller->isPolling());
    int polls = 0;
    QElapsedTimer test;
    test.start();
    for (int update = 0; polls < 3 && test.elapsed() < 5000; ++update) {
        QTest::qWait(5);
        PostedCall::sendPostedEventsAndCalls();
        const QByteArrayList inGap = rig.written();
        // Less a millisecond or two: the two clocks round apart.
        if (gap.elapsed() < ViscaCameraController::PollHoldMs - 2)
            QVERIFY2(inGap.isEmpty(), "an inquiry went out between two velocities");
        gap.restart();
        rig.camera.setPanVelocity(update % 2 ? 0.5 : 0.6);
        const QByteArrayList pass = rig.answerEverything();
        QVERIFY(!pass.isEmpty());
        QVERIFY(isCommand(pass.first()));
        polls += int(pass.count(hex("81090612ff")));
    }
    QCOMPARE(polls, 3);
}

void tst_ViscaController::answersRoutedByLength()
{
    Rig rig;
    QSignalSpy pan(&rig.camera, &PTZCamera::panPositionChanged);
    QSignalSpy zoom(&rig.camera, &PTZCamera::zoomRatioChanged);
    rig.reply("90500001020300000000ff"); // 8 bytes: pan, tilt (unasked answers count too)
    QCOMPARE(rig.camera.getPanPosition(), double(0x0123));
    rig.reply("905001020304ff"); // 4 bytes: zoom
    QCOMPARE(rig.camera.getZoomRatio(), double(0x1234));
    rig.reply("905000010513010002ff"); // 7 bytes: version
    QVERIFY(rig.controller->isModelMatched());
    rig.answerEverything();
    rig.reply("905002ff"); // 1 byte, no tally inquiry in flight: nothing
    rig.reply("90500102ff"); // 2 bytes: nobody's
    QCOMPARE(pan.count(), 1);
    QCOMPARE(zoom.count(), 1);
    QVERIFY(rig.written().isEmpty());
}

void tst_ViscaController::garbageIsNotReportedAsAPosition_data()
{
    // Garbage of a position answer's shape (90 50, 8 or 4 data bytes, FF)
    // used to be decoded into a position.
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("log");
    const QString panTilt = "Pan-tilt position answer ignored, not one nibble per byte: \"%1\"";
    const QString zoom = "Zoom position answer ignored, not one nibble per byte: \"%1\"";
    QTest::newRow("pan byte 1f") << hex("90501f0f090c00000100ff") << panTilt.arg("1F 0F 09 0C 00 00 01 00");
    // Bytes with bit 7 inside: no VISCA packet at all.
    const QString noPacket = "Camera answer ignored, not a VISCA packet: \"%1\"";
    QTest::newRow("tilt byte 80") << hex("905000000001000080 00ff")
                                  << noPacket.arg("90 50 00 00 00 01 00 00 80 00 FF");
    QTest::newRow("every byte fe") << hex("9050fefefefefefefefeff")
                                   << noPacket.arg("90 50 FE FE FE FE FE FE FE FE FF");
    QTest::newRow("zoom byte 10") << hex("9050000010 00ff") << zoom.arg("00 00 10 00");
    QTest::newRow("zoom byte a5") << hex("9050a5000000ff") << noPacket.arg("90 50 A5 00 00 00 FF");
}

void tst_ViscaController::answerShapedNoiseIsNoAnswer_data()
{
    // A datagram reaches the controller whole: one that begins like an
    // acknowledge was taken for it, and the drive that still awaited its
    // answer was let go while the next packet went out behind it.
    QTest::addColumn<QByteArray>("noise");
    QTest::newRow("no terminator") << hex("9041");
    QTest::newRow("second start byte inside") << hex("90419051ff");
    QTest::newRow("terminator inside") << hex("9041ff51ff");
    QTest::newRow("seventeen bytes") << hex("904100000000000000000000000000 00ff");
    QTest::newRow("no start byte") << hex("1041ff");
}

void tst_ViscaController::answerShapedNoiseIsNoAnswer()
{
    QFETCH(QByteArray, noise);
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.wire.inject(noise);
    rig.camera.setZoomVelocity(0.5);
    QVERIFY(rig.written().isEmpty());
    QVERIFY(rig.controller->awaitsFirstAnswer());
    rig.reply("9041ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101040723ff")});
}

void tst_ViscaController::garbageIsNotReportedAsAPosition()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, log);

    Rig rig;
    rig.reply("90500001020300040506ff"); // a well-formed position and zoom first
    rig.reply("905001020304ff");
    QSignalSpy pan(&rig.camera, &PTZCamera::panPositionChanged);
    QSignalSpy tilt(&rig.camera, &PTZCamera::tiltPositionChanged);
    QSignalSpy zoom(&rig.camera, &PTZCamera::zoomRatioChanged);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(log));
    rig.wire.inject(packet);
    QCOMPARE(rig.camera.getPanPosition(), double(0x0123));
    QCOMPARE(rig.camera.getTiltPosition(), double(0x0456));
    QCOMPARE(rig.camera.getZoomRatio(), double(0x1234));
    QCOMPARE(pan.count() + tilt.count() + zoom.count(), 0);
}

void tst_ViscaController::unansweredInquiryIsReleased()
{
    Rig rig(1, Rig::Time::Real);
    rig.wire.open();
    const QByteArrayList log = rig.answerEverything(false); // not the inquiries
    QCOMPARE(log.last(), hex("81090612ff"));
    // After its 300 ms the zoom inquiry follows.
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire.written, QByteArrayList{hex("81090447ff")}, 1000);
}

void tst_ViscaController::inquiryRefusedIsNotACommandError()
{
    Rig rig(1, Rig::Time::Real);
    rig.wire.open();
    QCOMPARE(rig.answerEverything(false).last(), hex("81090612ff"));
    // A command waits while the inquiry awaits its answer: the camera's
    // error for socket 0 then belongs to one packet only.
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.written().isEmpty());
    // A camera without the pan-tilt inquiry refuses it with a syntax error.
    QTest::ignoreMessage(QtInfoMsg, "VISCA Error: packet.error = Syntax Error 2");
    QTest::ignoreMessage(QtInfoMsg, "Inquiry refused by the camera, not asked again: "
                                    "\"visca::QueryPTPosition: 81 09 06 12 FF\"");
    rig.reply("906002ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043802ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    // The zoom inquiry follows; the next polls leave the pan-tilt one out.
    QCOMPARE(rig.written(), QByteArrayList{hex("81090447ff")});
    rig.reply("905000000001ff");
    rig.camera.setPanVelocity(0.5);
    rig.answerEverything();
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.written.contains(hex("81090447ff")), 1000);
    QVERIFY(!rig.wire.written.contains(hex("81090612ff")));
}

// Presets used to wrap modulo 256 (recall 258 recalled preset 2) and reach
// bytes with bit 7 set; camera IDs were masked to their low nibble.
void tst_ViscaController::outOfRangePresetsAndCameraIDsAreRefused()
{
    Rig rig;
    for (int slot : {-1, 128, 257, 258}) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("VISCA preset %1 is outside 0-127, not sent").arg(slot)));
        rig.controller->loadPreset(slot);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("VISCA preset %1 is outside 0-127, not sent").arg(slot)));
        rig.controller->clearPreset(slot);
        QVERIFY(rig.written().isEmpty());
    }
    rig.controller->loadPreset(127);
    QCOMPARE(rig.written(), QByteArrayList{hex("8101043f027fff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    for (int id : {0, 8, 256, -1}) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QString("VISCA camera ID %1 is outside 1-7, ignored; commands go to camera 1").arg(id)));
        rig.camera.setCameraID(id);
    }
    rig.camera.setPanVelocity(0.5);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106010c000203ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setCameraID(7);
    QCOMPARE(rig.written(), QByteArrayList{hex("870106010c000203ff")});
    rig.reply("f041ff");
    rig.reply("f051ff");
    rig.camera.setPanVelocity(1);
    QCOMPARE(rig.written(), QByteArrayList{hex("8701060118000203ff")});
}

// With the README's +-170 degree limits (raw minimum negative), a camera at
// -90 degrees answered FF 9C.. and was reported as 64240-odd.
void tst_ViscaController::negativePositionsAreSignExtended()
{
    Rig rig;
    PTZCameraLimits limits = rig.camera.getLimits();
    limits.minPanAngle = -170;
    limits.maxPanAngle = 170;
    limits.minPanValue = -17000;
    limits.maxPanValue = 17000;
    rig.camera.setLimits(limits);
    rig.wire.open();
    rig.answerEverything(false);
    rig.reply("90500f0f090c 0f0f0f0fff"); // pan -100, tilt 65535 (no negative tilt range)
    QCOMPARE(rig.camera.getPanPosition(), -100.0);
    QCOMPARE(rig.camera.getTiltPosition(), 65535.0);
}

// When the places freed, the send list used to go out in priority order: a
// move and a recall asked for before the stop ran after it.
void tst_ViscaController::olderMovesAreDroppedByANewerStop()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.written();
    // The drive awaits its acknowledge; a move and a recall are asked for,
    // then the operator stops.
    rig.controller->setPanPosition(4000);
    rig.controller->loadPreset(3);
    rig.camera.setPanVelocity(0);
    QVERIFY(rig.written().isEmpty());
    rig.reply("9041ff");
    rig.reply("9051ff");
    QCOMPARE(rig.written(), QByteArrayList{hex("8101060100000303ff")});
    rig.reply("9041ff");
    rig.reply("9051ff");
    QVERIFY(rig.written().isEmpty());
    // Asked for after the stop, a move goes.
    rig.controller->setPanPosition(4000);
    QCOMPARE(rig.written(), QByteArrayList{hex("810106020c0a000f0a0000000000ff")});
}

void tst_ViscaController::speedsStayInViscaRange_data()
{
    QTest::addColumn<int>("maxPanSpeed");
    QTest::addColumn<int>("maxTiltSpeed");
    QTest::addColumn<double>("velocity");
    QTest::addColumn<QByteArray>("drive");
    QTest::addColumn<QByteArray>("move");
    // Pan 01-18h, tilt 01-14h (EVI-D100, HuddleCam, PTZOptics command lists).
    QTest::newRow("full, default limits") << 63 << 63 << 1.0 << hex("8101060118140201ff") << hex("810106020c0a");
    QTest::newRow("small velocity is at least 1") << 63 << 63 << 0.01 << hex("8101060101010201ff") << hex("810106020c0a");
    QTest::newRow("lower limits") << 0x10 << 0x08 << 1.0 << hex("8101060110080201ff") << hex("8101060208 04");
    QTest::newRow("limits of 1") << 1 << 1 << 0.5 << hex("8101060101010201ff") << hex("8101060201 01");
    QTest::newRow("limits of 0") << 0 << 0 << 1.0 << hex("8101060101010201ff") << hex("8101060201 01");
}

void tst_ViscaController::speedsStayInViscaRange()
{
    QFETCH(int, maxPanSpeed);
    QFETCH(int, maxTiltSpeed);
    QFETCH(double, velocity);
    QFETCH(QByteArray, drive);
    QFETCH(QByteArray, move);
    Rig rig;
    PTZCameraLimits limits = rig.camera.getLimits();
    limits.maxPanSpeed = maxPanSpeed;
    limits.maxTiltSpeed = maxTiltSpeed;
    rig.camera.setLimits(limits);
    rig.camera.setPanVelocity(velocity);
    rig.written();
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.camera.setTiltVelocity(velocity);
    QCOMPARE(rig.written(), QByteArrayList{drive});
    rig.reply("9041ff");
    rig.reply("9051ff");
    rig.controller->setTiltPosition(100);
    const QByteArrayList written = rig.written();
    QCOMPARE(written.size(), 1);
    QVERIFY(written.first().startsWith(move));
}

QTEST_GUILESS_MAIN(tst_ViscaController)
#include "tst_viscacontroller.moc"
