#include "common/loglimit.h"
#include "panasonic/panasoniccameracontroller.h"

#include "camera/ptzcamera.h"

#include "fakeconnection.h"
#include "logrecorder.h"
#include "manualclock.h"
#include "connection/tickcounttimer.h"
#include "panasoniccameraside.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <limits>

using panasonictest::answerTo;
using panasonictest::commandOf;

namespace {

constexpr qint64 pacingNs = qint64(PanasonicCameraController::pacingInterval) * 1000000;
// Long enough for the pacing timer to have fired, for checks that nothing is sent.
constexpr int quietMs = PanasonicCameraController::pacingInterval + 60;

// A transport double that notes when each packet was written. The power
// query ("#O") that the controller asks an idle camera about once a second
// changes nothing and is answered here at once, as by a camera that is on;
// it is counted apart, so `written` holds the commands a test is about
// whenever the idle question happens to come.
class TimedConnection : public FakeConnection
{
public:
    TimedConnection() { clock.start(); }
    bool writePacket(QByteArray packet) override
    {
        if (acceptWrites && commandOf(packet) == "#O") {
            times.append(clock.nsecsElapsed());
            ++powerQueries;
            if (busyAfterWrite)
                ready = false;
            QMetaObject::invokeMethod(this, [this] {
                inject(answerTo("#O"));
                if (busyAfterWrite)
                    becomeReady();
            }, Qt::QueuedConnection);
            return true;
        }
        const bool accepted = FakeConnection::writePacket(packet);
        if (accepted)
            times.append(clock.nsecsElapsed());
        return accepted;
    }
    QList<qint64> times;
    QElapsedTimer clock;
    int powerQueries = 0;
};

// A camera with a Panasonic controller on a transport double. By default the
// double behaves like the HTTP transport: busy from a write until the answer
// has been delivered (packetRead, then readyToWrite).
struct Rig
{
    explicit Rig(bool httpLike = true)
    {
        connection.busyAfterWrite = httpLike;
        controller = new PanasonicCameraController(&camera); // owned by the camera
    }

    void adopt() { controller->setConnection(&connection); }

    // Adopts the connection and answers the camera state it sends.
    void settle()
    {
        adopt();
        for (int sent = 1; sent <= 3; ++sent) {
            QTRY_COMPARE_WITH_TIMEOUT(connection.written.size(), sent, 1000);
            answerLast();
        }
    }

    QByteArrayList commands() const
    {
        QByteArrayList texts;
        for (const QByteArray &packet : connection.written)
            texts.append(commandOf(packet));
        return texts;
    }
    QByteArray lastCommand() const { return commandOf(connection.written.last()); }

    void answer(const QByteArray &reply)
    {
        connection.inject(reply);
        if (connection.busyAfterWrite)
            connection.becomeReady();
    }
    void answerLast() { answer(answerTo(lastCommand())); }

    // The request failed in the transport, as the HTTP transport reports it.
    void failRequest()
    {
        emit connection.error(QStringLiteral("Request failed:Connection refused"));
        connection.becomeReady();
    }

    bool waitForWrites(int count, int timeoutMs = 1000)
    {
        QElapsedTimer waited;
        waited.start();
        while (connection.written.size() < count && waited.elapsed() < timeoutMs)
            QTest::qWait(5);
        return connection.written.size() >= count;
    }

    PTZCamera camera;
    TimedConnection connection;
    PanasonicCameraController *controller = nullptr;
};

void checkPacing(const QList<qint64> &times)
{
    for (int i = 1; i < times.size(); ++i) {
        const qint64 gap = times.at(i) - times.at(i - 1);
        QVERIFY2(gap >= pacingNs, qPrintable(QStringLiteral("sends %1 and %2 only %3 us apart")
                                                 .arg(i - 1)
                                                 .arg(i)
                                                 .arg(gap / 1000)));
    }
}

} // namespace

class tst_PanasonicCameraController : public QObject
{
    Q_OBJECT

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void adoptingAConnectionSendsTheCameraState();
    void velocityBecomesSpeed_data();
    void velocityBecomesSpeed();
    void oneRequestAtATime();
    void valuesMergeWhileARequestIsOutstanding();
    void sendsAreAtLeast130msApart();
    void presetRequests_data();
    void presetRequests();
    void autoFocusFollowsTheCamera();
    void errorReplyFreesTheWay();
    void publishedErrorForms_data();
    void publishedErrorForms();
    void unsupportedCommandWarnedOnce();
    void busyCameraIsWaitedOut();
    void pacingCountsFromTheAnswer();
    void joystickDoesNotHoldBackTheRest();
    void unmatchedReplyKeepsTheCommandWaiting();
    void outstandingCommandTimesOutByItself_data();
    void outstandingCommandTimesOutByItself();
    void lostSpeedCommandIsResent_data();
    void lostSpeedCommandIsResent();
    void lostStopIsResent();
    void resendsEndAfterThreeInARow();
    void newerValueReplacesTheLostOne();
    void disconnectionDropsTheCommand();
    void nothingIsSentWithoutAUsableConnection();
    void adoptingTwiceLeavesOneWiring();
    void newConnectionGetsTheStateAtOnce();
    void newAddressGetsTheStateAtOnce();
    void recallGivesWayToANewerVelocity();
    void recallFollowsAnOlderDriveRetriedAfterIt();
    void lostRecallIsResent();
    void refusalAfterTheTimeOutIsNotResent();
};

void tst_PanasonicCameraController::adoptingAConnectionSendsTheCameraState()
{
    Rig rig;
    rig.camera.setPanVelocity(0.5);
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.connection.written.isEmpty()); // no connection yet

    rig.adopt();
    QCOMPARE(rig.commands(), QByteArrayList{"#PTS7450"});
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 2, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#Z50"));
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 3, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#D11"));
    rig.answerLast();

    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 3);
    checkPacing(rig.connection.times);
    QVERIFY(rig.connection.installedParser());
}

void tst_PanasonicCameraController::velocityBecomesSpeed_data()
{
    QTest::addColumn<int>("axis");
    QTest::addColumn<double>("velocity");
    QTest::addColumn<QByteArray>("command");
    enum { Pan, Tilt, Zoom };
    QTest::newRow("pan full right") << int(Pan) << 1.0 << QByteArray("#PTS9950");
    QTest::newRow("pan full left") << int(Pan) << -1.0 << QByteArray("#PTS0150");
    QTest::newRow("pan half") << int(Pan) << 0.5 << QByteArray("#PTS7450");
    QTest::newRow("pan minus half") << int(Pan) << -0.5 << QByteArray("#PTS2650");
    QTest::newRow("pan below one step") << int(Pan) << 0.02 << QByteArray("#PTS5050");
    QTest::newRow("pan one step") << int(Pan) << 0.0205 << QByteArray("#PTS5150");
    QTest::newRow("pan clamped by the camera") << int(Pan) << 2.5 << QByteArray("#PTS9950");
    QTest::newRow("pan NaN stops") << int(Pan) << std::numeric_limits<double>::quiet_NaN()
                                   << QByteArray("#PTS5050");
    QTest::newRow("tilt full") << int(Tilt) << 1.0 << QByteArray("#PTS5099");
    QTest::newRow("tilt quarter down") << int(Tilt) << -0.25 << QByteArray("#PTS5038");
    QTest::newRow("zoom in") << int(Zoom) << 1.0 << QByteArray("#Z99");
    QTest::newRow("zoom out") << int(Zoom) << -1.0 << QByteArray("#Z01");
    QTest::newRow("zoom half") << int(Zoom) << 0.5 << QByteArray("#Z74");
}

void tst_PanasonicCameraController::velocityBecomesSpeed()
{
    QFETCH(int, axis);
    QFETCH(double, velocity);
    QFETCH(QByteArray, command);
    Rig rig;
    rig.settle();
    if (axis == 0)
        rig.camera.setPanVelocity(velocity);
    else if (axis == 1)
        rig.camera.setTiltVelocity(velocity);
    else
        rig.camera.setZoomVelocity(velocity);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QCOMPARE(rig.lastCommand(), command);
}

void tst_PanasonicCameraController::oneRequestAtATime()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setZoomVelocity(1.0);
    rig.camera.setAutoFocus(true);
    rig.controller->savePreset(3);

    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 4);
    // The transport is free again, but the answer has not come.
    rig.connection.becomeReady();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 4);

    // Then the rest, one per answer, in priority order.
    for (int sent = 5; sent <= 7; ++sent) {
        rig.answerLast();
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), sent, 1000);
    }
    QCOMPARE(rig.commands().mid(3),
             (QByteArrayList{"#PTS9950", "#Z99", "#M03", "#D11"}));
}

void tst_PanasonicCameraController::valuesMergeWhileARequestIsOutstanding()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
    rig.camera.setTiltVelocity(-1.0);
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9901"));

    // Three pan changes while that is outstanding: only the last is sent.
    rig.camera.setPanVelocity(0.2);
    rig.camera.setPanVelocity(0.4);
    rig.camera.setPanVelocity(0.6);
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 6, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS7901"));
    rig.answerLast();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 6);
}

void tst_PanasonicCameraController::sendsAreAtLeast130msApart()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    rig.camera.setZoomVelocity(1.0);
    rig.camera.setAutoFocus(true);
    rig.controller->savePreset(1);
    rig.controller->loadPreset(2);
    // Every answer comes back at once.
    for (int sent = 4; sent <= 8; ++sent) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), sent, 1000);
        rig.answerLast();
    }
    QCOMPARE(rig.commands().mid(3), (QByteArrayList{"#PTS9950", "#Z99", "#M01", "#R02", "#D11"}));
    checkPacing(rig.connection.times);
}

void tst_PanasonicCameraController::presetRequests_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QByteArray>("packet");
    QTest::newRow("save 5") << "save" << 5 << QByteArray("/cgi-bin/aw_ptz?cmd=%23M05&res=1");
    QTest::newRow("save 0") << "save" << 0 << QByteArray("/cgi-bin/aw_ptz?cmd=%23M00&res=1");
    QTest::newRow("load 99") << "load" << 99 << QByteArray("/cgi-bin/aw_ptz?cmd=%23R99&res=1");
    QTest::newRow("load 123 refused") << "load" << 123 << QByteArray();
    QTest::newRow("save 100 refused") << "save" << 100 << QByteArray();
    QTest::newRow("load -1 refused") << "load" << -1 << QByteArray();
    QTest::newRow("save 256 refused") << "save" << 256 << QByteArray();
    QTest::newRow("clear sends nothing") << "clear" << 5 << QByteArray();
}

void tst_PanasonicCameraController::presetRequests()
{
    QFETCH(QString, operation);
    QFETCH(int, slot);
    QFETCH(QByteArray, packet);
    Rig rig;
    rig.settle();
    if (packet.isEmpty() && operation != QLatin1String("clear")) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Preset %1 refused: presets are numbered 0 to 99")
                                            .arg(slot)));
    }
    if (operation == QLatin1String("save"))
        rig.controller->savePreset(slot);
    else if (operation == QLatin1String("load"))
        rig.controller->loadPreset(slot);
    else
        rig.controller->clearPreset(slot);

    if (packet.isEmpty()) {
        QTest::qWait(quietMs);
        QCOMPARE(rig.connection.written.size(), 3);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
        QCOMPARE(rig.connection.written.last(), packet);
    }
}

void tst_PanasonicCameraController::autoFocusFollowsTheCamera()
{
    Rig rig;
    rig.settle();
    rig.camera.setAutoFocus(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QCOMPARE(rig.connection.written.last(), QByteArray("/cgi-bin/aw_ptz?cmd=%23D11&res=1"));
    rig.answerLast();
    rig.camera.setAutoFocus(false);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#D10"));
}

void tst_PanasonicCameraController::errorReplyFreesTheWay()
{
    Rig rig;
    rig.settle();
    rig.camera.setZoomVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setAutoFocus(true);

    QTest::ignoreMessage(QtWarningMsg, "Command failed: \"ER1:zS\"");
    rig.answer("ER1:zS");
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#D11"));
    rig.answerLast();
    // An unsupported command is not tried again.
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 5);
}

// The published error forms: eR2 (busy) is waited out and resent, whatever
// the command; eR1 (unsupported) and eR3 (out of range) are dropped. Before,
// these answers matched nothing: each cost a time-out, and eR1:Z had the zoom
// command resent once a second for ever.
void tst_PanasonicCameraController::publishedErrorForms_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("resent");
    QTest::newRow("zoom unsupported") << "zoom" << QByteArray("eR1:Z") << false;
    QTest::newRow("zoom unsupported, whole command") << "zoom" << QByteArray("eR1:Z99") << false;
    QTest::newRow("zoom busy") << "zoom" << QByteArray("eR2:Z99") << true;
    QTest::newRow("pan busy") << "pan" << QByteArray("eR2:PTS9950") << true;
    QTest::newRow("pan out of range") << "pan" << QByteArray("eR3:PTS9950") << false;
    QTest::newRow("save busy") << "save" << QByteArray("eR2:M05") << true;
    QTest::newRow("save busy, prefix form") << "save" << QByteArray("ER2:s") << true;
    QTest::newRow("save out of range") << "save" << QByteArray("eR3:M05") << false;
    QTest::newRow("focus unsupported") << "focus" << QByteArray("eR1:D11") << false;
    QTest::newRow("focus busy") << "focus" << QByteArray("eR2:D11") << true;
}

void tst_PanasonicCameraController::publishedErrorForms()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, reply);
    QFETCH(bool, resent);
    ManualClock clock;
    Rig rig;
    rig.settle();
    if (request == QLatin1String("zoom"))
        rig.camera.setZoomVelocity(1.0);
    else if (request == QLatin1String("pan"))
        rig.camera.setPanVelocity(1.0);
    else if (request == QLatin1String("save"))
        rig.controller->savePreset(5);
    else
        rig.camera.setAutoFocus(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    const QByteArray command = rig.lastCommand();

    QTest::ignoreMessage(QtWarningMsg, qPrintable("Command failed: \"" + reply + '"'));
    rig.answer(reply);
    if (resent) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
        QCOMPARE(rig.lastCommand(), command);
        rig.answerLast();
    }
    // No time-out, no retry later: the answer settled it.
    clock.advance(5000);
    QTest::qWait(2 * TickCountTimer::maxStep + quietMs);
    QCOMPARE(rig.connection.written.size(), resent ? 5 : 4);
}

// A camera that lacks zoom refuses every zoom speed: warned about once.
void tst_PanasonicCameraController::unsupportedCommandWarnedOnce()
{
    LogRecorder log;
    Rig rig;
    rig.settle();
    rig.camera.setZoomVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QTest::ignoreMessage(QtWarningMsg, "Command failed: \"eR1:Z\"");
    rig.answer("eR1:Z");
    rig.camera.setZoomVelocity(0.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#Z50"));
    rig.answer("eR1:Z");
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 5);
    int warnings = 0;
    for (const LogRecorder::Entry &entry : log.entries)
        warnings += entry.type == QtWarningMsg ? 1 : 0;
    QCOMPARE(warnings, 1);
}

// A busy camera answers every resend so for a while: the command goes out
// again, paced, until the camera takes it.
void tst_PanasonicCameraController::busyCameraIsWaitedOut()
{
    ManualClock clock;
    Rig rig;
    rig.settle();
    rig.controller->savePreset(7);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QTest::ignoreMessage(QtWarningMsg, "Command failed: \"eR2:M07\"");
    for (int resend = 1; resend <= PanasonicCameraController::maxResends; ++resend) {
        rig.answer("eR2:M07");
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4 + resend, 1000);
        QCOMPARE(rig.lastCommand(), QByteArray("#M07"));
    }
    QTest::ignoreMessage(QtWarningMsg, "Command not taken after 3 resends, retrying once a second: \"#M07\"");
    rig.answer("eR2:M07");
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 7);
    clock.advance(1001);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 8, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#M07"));
    rig.answer("s07");
    clock.advance(5000);
    QTest::qWait(2 * TickCountTimer::maxStep + quietMs);
    QCOMPARE(rig.connection.written.size(), 8);
    checkPacing(rig.connection.times);
}

// A joystick writes a new pan velocity before every answer: the pan-tilt
// speed is always pending, and with a strict priority a zoom or a preset save
// asked for meanwhile never went out.
void tst_PanasonicCameraController::joystickDoesNotHoldBackTheRest()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(0.1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.controller->savePreset(4);
    rig.camera.setZoomVelocity(1.0);
    for (int step = 0; step < 6; ++step) {
        rig.camera.setPanVelocity(0.2 + 0.1 * step);
        rig.answerLast();
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5 + step, 1000);
    }
    const QByteArrayList sent = rig.commands().mid(4);
    QVERIFY2(sent.mid(0, 3).contains("#Z99") && sent.mid(0, 4).contains("#M04"),
             sent.join(' ').constData());
    QVERIFY(sent.at(0).startsWith("#PTS"));
}

// The camera counts its 130 ms between requests arriving. A request that
// took long to arrive (a new connection) and was answered late was followed
// 130 ms after it was sent, which at the camera was less.
void tst_PanasonicCameraController::pacingCountsFromTheAnswer()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    rig.camera.setZoomVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QTest::qWait(100);
    const qint64 answeredAt = rig.connection.clock.nsecsElapsed();
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    const qint64 gap = rig.connection.times.last() - answeredAt;
    QVERIFY2(gap >= pacingNs, qPrintable(QStringLiteral("%1 us after the answer").arg(gap / 1000)));

    // A failed request counts the same way: the camera may have had it.
    QTest::qWait(100);
    const qint64 failedAt = rig.connection.clock.nsecsElapsed();
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.failRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 6, 1000);
    const qint64 afterFailure = rig.connection.times.last() - failedAt;
    QVERIFY2(afterFailure >= pacingNs, qPrintable(QStringLiteral("%1 us after the failure").arg(afterFailure / 1000)));
}

void tst_PanasonicCameraController::unmatchedReplyKeepsTheCommandWaiting()
{
    ManualClock clock;
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setZoomVelocity(1.0);

    QTest::ignoreMessage(QtInfoMsg, "Packet ignored!");
    rig.answer("zS99"); // not the answer to the speed command
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 4);

    // Given up after its time-out; a speed command is sent again first.
    QTest::ignoreMessage(QtWarningMsg, "Command timed out");
    clock.advance(1001);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 6, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#Z99"));
}

void tst_PanasonicCameraController::outstandingCommandTimesOutByItself_data()
{
    QTest::addColumn<quint32>("start");
    QTest::newRow("ordinary") << quint32(1000);
    QTest::newRow("across the wrap") << quint32(0xFFFFFFFFu - 295);
}

void tst_PanasonicCameraController::outstandingCommandTimesOutByItself()
{
    QFETCH(quint32, start);
    ManualClock clock(start);
    Rig rig(false); // a transport that is ready at once, like a serial line
    rig.settle();
    rig.camera.setAutoFocus(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setZoomVelocity(1.0);

    // No answer, and nothing else happens: the controller wakes itself.
    clock.advance(1000);
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 4);
    QTest::ignoreMessage(QtWarningMsg, "Command timed out");
    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#Z99"));

    // Auto focus is not a motion: it is not sent again.
    rig.answerLast();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 5);
}

void tst_PanasonicCameraController::lostSpeedCommandIsResent_data()
{
    QTest::addColumn<bool>("zoom");
    QTest::addColumn<QString>("loss");
    QTest::addColumn<bool>("resent");
    for (bool zoom : {false, true}) {
        const char *axis = zoom ? "zoom" : "pan-tilt";
        const struct { const char *loss; bool resent; } cases[] = {
            {"transport error", true}, {"time-out", true}, {"busy", true},
            {"unsupported", false},    {"out of range", false},
        };
        for (const auto &c : cases)
            QTest::addRow("%s %s", axis, c.loss) << zoom << QString::fromLatin1(c.loss) << c.resent;
    }
}

void tst_PanasonicCameraController::lostSpeedCommandIsResent()
{
    QFETCH(bool, zoom);
    QFETCH(QString, loss);
    QFETCH(bool, resent);
    ManualClock clock;
    Rig rig;
    rig.settle();
    if (zoom)
        rig.camera.setZoomVelocity(-1.0);
    else
        rig.camera.setPanVelocity(-1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    const QByteArray command = rig.lastCommand();
    const QByteArray prefix = zoom ? "zS" : "pTS";

    if (loss == QLatin1String("transport error")) {
        QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
        rig.failRequest();
    } else if (loss == QLatin1String("time-out")) {
        rig.connection.becomeReady();
        QTest::ignoreMessage(QtWarningMsg, "Command timed out");
        clock.advance(1001);
    } else {
        const char code = loss == QLatin1String("busy") ? '2' : loss == QLatin1String("unsupported") ? '1' : '3';
        const QByteArray reply = QByteArray("ER") + code + ':' + prefix;
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Command failed: \"" + reply + '"'));
        rig.answer(reply);
    }

    if (resent) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
        QCOMPARE(rig.lastCommand(), command);
        rig.answerLast();
    }
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), resent ? 5 : 4);
}

void tst_PanasonicCameraController::lostStopIsResent()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.answerLast();
    rig.camera.setPanVelocity(0.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));

    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.failRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 6, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));
}

void tst_PanasonicCameraController::resendsEndAfterThreeInARow()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);

    for (int resend = 1; resend <= PanasonicCameraController::maxResends; ++resend) {
        QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
        rig.failRequest();
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4 + resend, 1000);
        QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
    }
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg, "Command not taken after 3 resends, retrying once a second: \"#PTS9950\"");
    rig.failRequest();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 7);

    // A new value is a new request, with its own resends.
    rig.camera.setPanVelocity(0.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 8, 1000);
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.failRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 9, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));
}

void tst_PanasonicCameraController::newerValueReplacesTheLostOne()
{
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setPanVelocity(-1.0);
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.failRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS0150"));
    rig.answerLast();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 5);
}

void tst_PanasonicCameraController::disconnectionDropsTheCommand()
{
    Rig rig(false);
    rig.settle();
    rig.camera.setAutoFocus(true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.camera.setZoomVelocity(1.0);

    rig.connection.close();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 4);

    // Back again: the whole camera state goes out once more.
    rig.connection.open();
    for (int sent = 5; sent <= 7; ++sent) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), sent, 1000);
        rig.answerLast();
    }
    QCOMPARE(rig.commands().mid(4), (QByteArrayList{"#PTS5050", "#Z99", "#D11"}));
}

void tst_PanasonicCameraController::nothingIsSentWithoutAUsableConnection()
{
    Rig rig;
    rig.camera.setPanVelocity(1.0);
    rig.controller->setConnection(nullptr);
    rig.camera.setZoomVelocity(1.0);
    QVERIFY(!rig.controller->sendNextCommand());

    rig.connection.ready = false;
    rig.adopt();
    QVERIFY(rig.connection.written.isEmpty());
    QVERIFY(!rig.controller->sendNextCommand());

    rig.connection.becomeReady();
    QCOMPARE(rig.commands(), QByteArrayList{"#PTS9950"});

    // A closed connection takes nothing either; the commands stay pending.
    rig.answerLast();
    rig.connection.opened = false;
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 1);
    rig.connection.opened = true;
    rig.connection.becomeReady();
    QCOMPARE(rig.lastCommand(), QByteArray("#Z99"));
}

void tst_PanasonicCameraController::adoptingTwiceLeavesOneWiring()
{
    Rig rig;
    rig.adopt();
    rig.adopt();
    QCOMPARE(rig.commands(), QByteArrayList{"#PTS5050"});

    LogRecorder log;
    rig.answer("pTS5050");
    QCOMPARE(log.count(QStringLiteral("Recieved packet:")), 1);
}

void tst_PanasonicCameraController::newConnectionGetsTheStateAtOnce()
{
    Rig rig;
    rig.adopt();
    QCOMPARE(rig.commands(), QByteArrayList{"#PTS5050"});

    // The answer on the old transport will never come through the new one,
    // so the new one does not wait a time-out for it.
    TimedConnection second;
    second.busyAfterWrite = true;
    rig.controller->setConnection(&second);
    QTRY_COMPARE_WITH_TIMEOUT(second.written.size(), 1, 1000);
    QCOMPARE(commandOf(second.written.first()), QByteArray("#PTS5050"));

    LogRecorder log;
    rig.connection.inject("pTS5050");
    QCOMPARE(log.count(QStringLiteral("Recieved packet:")), 0);
    rig.controller->setConnection(nullptr);
}

void tst_PanasonicCameraController::newAddressGetsTheStateAtOnce()
{
    ManualClock clock; // the tick count stands still: no time-out can help
    Rig rig;
    rig.camera.setPanVelocity(1.0);
    rig.adopt();
    QCOMPARE(rig.commands(), QByteArrayList{"#PTS9950"});

    // The transport drops the request in flight when its address changes and
    // says nothing more; the camera at the new address gets the state.
    rig.connection.written.clear();
    emit rig.connection.changeAddress(QStringLiteral("10.0.0.7"));
    rig.connection.becomeReady();
    QVERIFY(rig.waitForWrites(1));
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
}

// A recall asked for before a drive went out after it: the camera went to
// the preset while the operator drove.
void tst_PanasonicCameraController::recallGivesWayToANewerVelocity()
{
    Rig rig;
    rig.settle();
    rig.camera.setZoomVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    rig.controller->loadPreset(2);
    rig.camera.setPanVelocity(1.0);
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
    rig.answerLast();
    QTest::qWait(quietMs);
    QCOMPARE(rig.commands().mid(3), (QByteArrayList{"#Z99", "#PTS9950"}));
}

// A drive not taken (the camera was away) was retried after a newer recall
// had reached the camera, which then drove away from the preset.
void tst_PanasonicCameraController::recallFollowsAnOlderDriveRetriedAfterIt()
{
    ManualClock clock;
    Rig rig;
    rig.settle();
    rig.camera.setPanVelocity(1.0);
    for (int attempt = 0; attempt <= PanasonicCameraController::maxResends; ++attempt) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4 + attempt, 1000);
        QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
        if (attempt == PanasonicCameraController::maxResends)
            QTest::ignoreMessage(QtWarningMsg,
                                 "Command not taken after 3 resends, retrying once a second: \"#PTS9950\"");
        rig.failRequest();
    }
    rig.controller->loadPreset(2);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 8, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#R02"));
    rig.answerLast();
    clock.advance(PanasonicCameraController::owedRetryInterval + 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 9, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS9950"));
    rig.answerLast();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 10, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#R02"));
    rig.answerLast();
    QTest::qWait(quietMs);
    QCOMPARE(rig.connection.written.size(), 10);
}

// A recall whose request was lost left the camera where it was, or driving.
void tst_PanasonicCameraController::lostRecallIsResent()
{
    Rig rig;
    rig.settle();
    rig.controller->loadPreset(7);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.failRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 5, 1000);
    QCOMPARE(rig.lastCommand(), QByteArray("#R07"));
}

// An answer that came after the controller's own time-out, while the
// transport still held the request, was ignored: the command had been taken
// for lost, and a camera that lacks it got it again.
void tst_PanasonicCameraController::refusalAfterTheTimeOutIsNotResent()
{
    ManualClock clock;
    Rig rig;
    rig.settle();
    rig.camera.setZoomVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.connection.written.size(), 4, 1000);
    clock.advance(1001);
    QTest::qWait(quietMs);
    QTest::ignoreMessage(QtWarningMsg, "Command failed: \"eR1:Z99\"");
    rig.answer("eR1:Z99");
    QTest::qWait(quietMs);
    QCOMPARE(rig.commands().mid(3), QByteArrayList{"#Z99"});
}

QTEST_GUILESS_MAIN(tst_PanasonicCameraController)
#include "tst_panasoniccameracontroller.moc"
