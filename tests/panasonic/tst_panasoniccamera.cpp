#include "camera/ptzcamera.h"
#include "common/loglimit.h"
#include "connection/ptzhttpconnection.h"
#include "panasonic/panasoniccameracontroller.h"

#include "localhttpserver.h"
#include "logrecorder.h"
#include "manualclock.h"
#include "panasoniccameraside.h"

#include <QtTest>

#include <algorithm>
#include <memory>

using panasonictest::answerTo;
using panasonictest::commandOf;

namespace {

constexpr qint64 pacingNs = qint64(PanasonicCameraController::pacingInterval) * 1000000;
constexpr int quietMs = PanasonicCameraController::pacingInterval + 60;

// A PTZCamera configured as from QML (protocol Panasonic, connection type
// Network, enabled) whose connection's address points at a local HTTP server
// that answers like a camera. The tick count stands still unless a test moves it.
struct CameraRig
{
    CameraRig()
    {
        server.listen();
        server.setResponder([](const QByteArray &target) {
            return LocalHttpServer::Answer::reply(answerTo(commandOf(target)));
        });
        camera.classBegin();
        camera.setProtocol(PTZCamera::Panasonic);
        camera.setConnectionType(PTZCamera::Network);
        camera.componentComplete();
        camera.setEnabled(true);
        http = qobject_cast<PTZHttpConnection *>(camera.getConnection());
    }

    // Points the connection at the server. The camera state went out to the
    // default address the moment the connection was made; the address change
    // drops that request and sends the state to the new address at once, with
    // the tick count standing still, so no time-out is involved.
    bool start()
    {
        if (!http || !qobject_cast<PanasonicCameraController *>(camera.controller()))
            return false;
        http->setAddress(server.address());
        return waitForCommands(3)
            && commands() == QByteArrayList({"#PTS5050", "#Z50", "#D10"});
    }

    QByteArrayList commands() const
    {
        QByteArrayList texts;
        for (const QByteArray &target : server.targets)
            texts.append(commandOf(target));
        return texts;
    }
    QByteArray lastCommand() const { return commandOf(server.targets.last()); }

    bool waitForCommands(int count, int timeoutMs = 2000)
    {
        QElapsedTimer waited;
        waited.start();
        while (server.targets.size() < count && waited.elapsed() < timeoutMs)
            QTest::qWait(5);
        // Let the last answer arrive, so the camera is idle again.
        while (server.unansweredCount() > 0 && waited.elapsed() < timeoutMs)
            QTest::qWait(5);
        return server.targets.size() == count;
    }

    ManualClock clock;
    LocalHttpServer server;
    PTZCamera camera;
    PTZHttpConnection *http = nullptr;
};

void checkPacing(const LogRecorder &log)
{
    const QList<qint64> sends = log.times(QStringLiteral("Sent packet:"));
    for (int i = 1; i < sends.size(); ++i) {
        const qint64 gap = sends.at(i) - sends.at(i - 1);
        QVERIFY2(gap >= pacingNs, qPrintable(QStringLiteral("requests %1 and %2 only %3 us apart")
                                                 .arg(i - 1)
                                                 .arg(i)
                                                 .arg(gap / 1000)));
    }
}

} // namespace

class tst_PanasonicCamera : public QObject
{
    Q_OBJECT

private slots:
    // Each test sees its log lines from the first one on.
    void init() { LogLimiter::restartAllForTesting(); }
    void pansTiltsZoomsFocusesAndUsesPresets();
    void burstOfChangesArrivesMergedAndPaced();
    void recoversWhenTheCameraHangs();
    void recoversWhenTheCameraGoesAwayAndComesBack();
    void lostStopReachesACameraThatComesBack();
    void stopReachesACameraAwayLongerThanTheResends();
    void stopAskedBeforeATargetGoesOutWhenTheElementGoes();
    void stopOwedBeforeATargetGoesOutWhenTheElementGoes();
};

void tst_PanasonicCamera::pansTiltsZoomsFocusesAndUsesPresets()
{
    LogRecorder log;
    CameraRig rig;
    QVERIFY(rig.start());

    const struct
    {
        std::function<void(PTZCamera &)> request;
        QByteArray command;
    } steps[] = {
        {[](PTZCamera &c) { c.setPanVelocity(1.0); }, "#PTS9950"},
        {[](PTZCamera &c) { c.setTiltVelocity(-1.0); }, "#PTS9901"},
        {[](PTZCamera &c) { c.setPanVelocity(0.0); }, "#PTS5001"},
        {[](PTZCamera &c) { c.setTiltVelocity(0.0); }, "#PTS5050"},
        {[](PTZCamera &c) { c.setZoomVelocity(0.5); }, "#Z74"},
        {[](PTZCamera &c) { c.setZoomVelocity(0.0); }, "#Z50"},
        {[](PTZCamera &c) { c.setAutoFocus(true); }, "#D11"},
        {[](PTZCamera &c) { c.setAutoFocus(false); }, "#D10"},
        {[](PTZCamera &c) { c.savePreset(5); }, "#M05"},
        {[](PTZCamera &c) { c.loadPreset(5); }, "#R05"},
    };
    int expected = rig.server.targets.size();
    for (const auto &step : steps) {
        step.request(rig.camera);
        QVERIFY2(rig.waitForCommands(++expected), step.command.constData());
        QCOMPARE(rig.lastCommand(), step.command);
    }
    QCOMPARE(rig.server.requestLines.last(),
             QByteArray("GET /cgi-bin/aw_ptz?cmd=%23R05&res=1 HTTP/1.1"));

    // A preset the protocol cannot name is refused; clearing is not offered.
    QTest::ignoreMessage(QtWarningMsg, "Preset 123 refused: presets are numbered 0 to 99");
    rig.camera.loadPreset(123);
    rig.camera.clearPreset(5);
    QTest::qWait(quietMs);
    QCOMPARE(rig.server.targets.size(), expected);

    QCOMPARE(rig.server.mostUnanswered, 1);
    checkPacing(log);
}

void tst_PanasonicCamera::burstOfChangesArrivesMergedAndPaced()
{
    LogRecorder log;
    CameraRig rig;
    QVERIFY(rig.start());
    // Past the pacing of the last answer, so that the first change goes out at once.
    QTest::qWait(quietMs);

    rig.camera.setPanVelocity(1.0);
    rig.camera.setTiltVelocity(1.0);
    rig.camera.setZoomVelocity(-1.0);
    rig.camera.setAutoFocus(true);
    rig.camera.savePreset(1);
    rig.camera.setPanVelocity(-1.0);
    // Last: a recall that a newer velocity follows gives way to it.
    rig.camera.loadPreset(2);

    QVERIFY(rig.waitForCommands(9));
    QCOMPARE(rig.commands().mid(3),
             (QByteArrayList{"#PTS9950", "#PTS0199", "#Z01", "#M01", "#R02", "#D11"}));
    QCOMPARE(rig.server.mostUnanswered, 1);
    checkPacing(log);
}

void tst_PanasonicCamera::recoversWhenTheCameraHangs()
{
    LogRecorder log;
    CameraRig rig;
    QVERIFY(rig.start());

    rig.server.enqueue(LocalHttpServer::Answer::hold());
    rig.camera.setPanVelocity(0.5);
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.heldCount(), 1, 2000);
    rig.camera.setZoomVelocity(1.0); // waits behind the hanging request

    // The transport holds the request, and a late answer would still be the
    // command's: the controller leaves it to the transport's own time-out.
    rig.clock.advance(1001);
    QTest::qWait(quietMs);
    QCOMPARE(log.count(QStringLiteral("Command timed out")), 0);
    QTest::ignoreMessage(QtWarningMsg,
                         "PTZ connection error: \"Request failed:No reply within 1500 ms\"");
    rig.clock.advance(500);

    // The speed goes out again, then the waiting zoom.
    QVERIFY(rig.waitForCommands(6));
    QCOMPARE(rig.commands().mid(3), (QByteArrayList{"#PTS7450", "#PTS7450", "#Z99"}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.openConnections() <= 1, true, 1000);

    rig.camera.setPanVelocity(0.0);
    QVERIFY(rig.waitForCommands(7));
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));
    checkPacing(log);
}

void tst_PanasonicCamera::stopReachesACameraAwayLongerThanTheResends()
{
    CameraRig rig;
    QVERIFY(rig.start());
    rig.camera.setPanVelocity(1.0);
    QVERIFY(rig.waitForCommands(4));

    // The camera goes away while it pans; the stop is refused more often than
    // it is resent, and then kept.
    rig.server.goAway();
    for (int attempt = 0; attempt <= PanasonicCameraController::maxResends + 2; ++attempt)
        QTest::ignoreMessage(QtWarningMsg,
                             "PTZ connection error: \"Request failed:Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg,
                         "Command not taken after 3 resends, retrying once a second: \"#PTS5050\"");
    LogRecorder log;
    rig.camera.setPanVelocity(0.0);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Command not taken after")), 1, 2000);
    for (int retry = 1; retry <= 2; ++retry) {
        rig.clock.advance(PanasonicCameraController::owedRetryInterval + 1);
        const int sends = 1 + PanasonicCameraController::maxResends + retry;
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Sent packet:")), sends, 2000);
        // The refusal is in before the clock moves on.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("PTZ connection error:")), sends, 2000);
    }

    // Back: the next retry delivers the stop, and nothing more is sent.
    QVERIFY(rig.server.comeBack());
    rig.clock.advance(PanasonicCameraController::owedRetryInterval + 1);
    QVERIFY(rig.waitForCommands(5));
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));
    rig.clock.advance(PanasonicCameraController::owedRetryInterval + 1);
    QTest::qWait(quietMs);
    // Only the idle camera's power query ("#O", which changes nothing) may follow.
    QByteArrayList commands = rig.server.targets;
    commands.erase(std::remove_if(commands.begin(), commands.end(),
                                  [](const QByteArray &t) { return t.contains("cmd=%23O&"); }),
                   commands.end());
    QCOMPARE(commands.size(), 5);
}

void tst_PanasonicCamera::recoversWhenTheCameraGoesAwayAndComesBack()
{
    CameraRig rig;
    QVERIFY(rig.start());

    rig.server.goAway();
    for (int attempt = 0; attempt <= PanasonicCameraController::maxResends; ++attempt)
        QTest::ignoreMessage(QtWarningMsg,
                             "PTZ connection error: \"Request failed:Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg, "Command not taken after 3 resends, retrying once a second: \"#PTS9950\"");
    LogRecorder log;
    rig.camera.setPanVelocity(1.0);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Command not taken after")), 1, 2000);
    QCOMPARE(log.count(QStringLiteral("Sent packet:")), 1 + PanasonicCameraController::maxResends);

    QVERIFY(rig.server.comeBack());
    rig.camera.setPanVelocity(0.0);
    rig.camera.setAutoFocus(true);
    QVERIFY(rig.waitForCommands(5));
    QCOMPARE(rig.commands().mid(3), (QByteArrayList{"#PTS5050", "#D11"}));
}

void tst_PanasonicCamera::lostStopReachesACameraThatComesBack()
{
    CameraRig rig;
    QVERIFY(rig.start());
    rig.camera.setPanVelocity(1.0);
    QVERIFY(rig.waitForCommands(4));

    // The camera is gone when the stop is sent, and back before its resend.
    rig.server.goAway();
    QObject::connect(rig.http, &PTZCameraConnection::error, &rig.server, [&rig] {
        if (!rig.server.isListening())
            rig.server.comeBack();
    });
    QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    rig.camera.setPanVelocity(0.0);
    QVERIFY(rig.waitForCommands(5));
    QCOMPARE(rig.lastCommand(), QByteArray("#PTS5050"));
}

// A stop asked for just before a target (which a Panasonic camera is not
// sent) was lost when the element went: the target cancelled the last stop,
// and the stop still pending went with the controller.
void tst_PanasonicCamera::stopAskedBeforeATargetGoesOutWhenTheElementGoes()
{
    auto rig = std::make_unique<CameraRig>();
    QVERIFY(rig->start());
    rig->camera.setPanVelocity(1.0);
    QVERIFY(rig->waitForCommands(4));
    QByteArrayList after;
    rig->server.setResponder([&after](const QByteArray &target) {
        after.append(commandOf(target));
        return LocalHttpServer::Answer::reply(answerTo(commandOf(target)));
    });
    // Within the pacing after the drive's answer: the stop is still pending.
    rig->camera.setPanVelocity(0.0);
    rig->camera.setPanPosition(10);
    rig.reset();
    QVERIFY2(after.contains("#PTS5050"), after.join(' ').constData());
}

// The same with a stop given up on after its resends (the camera was away)
// and owed: the controller went without trying it again.
void tst_PanasonicCamera::stopOwedBeforeATargetGoesOutWhenTheElementGoes()
{
    auto rig = std::make_unique<CameraRig>();
    QVERIFY(rig->start());
    rig->camera.setPanVelocity(1.0);
    QVERIFY(rig->waitForCommands(4));

    rig->server.goAway();
    for (int attempt = 0; attempt <= PanasonicCameraController::maxResends; ++attempt)
        QTest::ignoreMessage(QtWarningMsg, "PTZ connection error: \"Request failed:Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg, "Command not taken after 3 resends, retrying once a second: \"#PTS5050\"");
    LogRecorder log;
    rig->camera.setPanVelocity(0.0);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Command not taken after")), 1, 2000);

    QVERIFY(rig->server.comeBack());
    QByteArrayList after;
    rig->server.setResponder([&after](const QByteArray &target) {
        after.append(commandOf(target));
        return LocalHttpServer::Answer::reply(answerTo(commandOf(target)));
    });
    rig->camera.setPanPosition(10);
    rig.reset();
    QVERIFY2(after.contains("#PTS5050"), after.join(' ').constData());
}

QTEST_GUILESS_MAIN(tst_PanasonicCamera)
#include "tst_panasoniccamera.moc"
