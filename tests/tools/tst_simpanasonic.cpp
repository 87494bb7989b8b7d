/*
 * Drives the simulated camera's Panasonic side in two ways: by handing command texts straight to
 * execute(), and by sending HTTP requests over loopback to the server the simulator opens. After a
 * request the tests read the answer text, the state of the SimCamera behind it and the simulator's
 * counters, so they can tell an answered command from an executed one. No thread is started here,
 * so the waits have to keep the event loop running for client and server to make progress. Faults
 * are set on the simulator before the request they are meant to hit.
 */
#include "panasonicsim.h"
#include "simcamera.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

// The virtual camera's Panasonic AW side: command texts, answers, and the
// HTTP server that carries them.
class tst_SimPanasonic : public QObject
{
    Q_OBJECT

    struct Rig
    {
        // The simulator keeps working on the camera it is given here, so camera is declared first:
        // it is built before panasonic and destroyed after it.
        Rig() : panasonic(&camera)
        {
            // Manual time leaves the movement of the head to advance(), so the real time spent
            // waiting for HTTP does not shift positions.
            camera.setManualTime(true);
            // Port 0 lets the system pick a free port, which url() then asks for. The call stands
            // outside Q_ASSERT because the macro drops its argument in release builds, and the
            // server would then not be started.
            const bool listening = panasonic.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
            Q_ASSERT(listening);
            Q_UNUSED(listening)
        }
        // The # must travel as %23, since a bare # would begin the URL's fragment and not be sent.
        // "#Z60" gives cmd=%23Z60. The encoded command has to be the last arg(): a later arg()
        // could take its %23 for a place marker.
        QUrl url(const QByteArray &command) const
        {
            return QUrl(QStringLiteral("http://127.0.0.2:%1/cgi-bin/aw_ptz?cmd=%2&res=1")
                            .arg(panasonic.port())
                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(command)))));
        }
        SimCamera camera;
        PanasonicSim panasonic;
    };

    // One request through Qt's HTTP client.
    static QNetworkReply *get(QNetworkAccessManager &manager, const QUrl &url)
    {
        // The caller owns the reply; the tests hold it in a QScopedPointer.
        return manager.get(QNetworkRequest(url));
    }

    // One request on a connection of its own, sent once: the body of the
    // answer, or "(cut)" when the connection broke first.
    static QByteArray rawGet(const Rig &rig, const QByteArray &command)
    {
        // Uses a bare socket, because QNetworkAccessManager may repeat a request by itself. Here
        // one call is one arrival at the server, which the tests on counts and gaps rely on.
        QTcpSocket client;
        client.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), rig.panasonic.port());
        if (!client.waitForConnected(2000))
            return "(no connection)";
        // Without scheme and authority the URL shrinks to path and query, such as
        // /cgi-bin/aw_ptz?cmd=%23Z60&res=1, the form a request line needs. Connection: close asks
        // the server to hang up after answering, which ends the loop below before its time limit.
        client.write("GET " + rig.url(command).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     + " HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
        QByteArray received;
        QElapsedTimer waited;
        waited.start();
        while (client.state() == QAbstractSocket::ConnectedState && waited.elapsed() < 2000) {
            // qWait() runs the event loop; a plain sleep would stall the server along with the
            // client.
            QTest::qWait(2);
            received += client.readAll();
        }
        // Bytes that arrived together with the disconnect are still in the socket's buffer and are
        // fetched here.
        received += client.readAll();
        // The body starts after the four bytes of the blank line. If no complete header came, by a
        // reset or because the two seconds ran out, the result is "(cut)".
        const int body = received.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray("(cut)") : received.mid(body + 4);
    }

private slots:
    // Rows for execute() called directly, where errors take the prefix form. ER1 means the command
    // is not known and repeats its text, so #XYZ gives ER1:XYZ. ER3 means a known command with bad
    // data and names the start of its normal answer, so #PTS0050 gives ER3:pTS.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("pan-tilt stop") << QByteArray("#PTS5050") << QByteArray("pTS5050");
        QTest::newRow("pan right") << QByteArray("#PTS7450") << QByteArray("pTS7450");
        // Speeds are two digits for each axis with 50 as standstill; 00 is just below the lowest
        // speed, 01.
        QTest::newRow("pan-tilt out of range") << QByteArray("#PTS0050") << QByteArray("ER3:pTS");
        QTest::newRow("pan-tilt malformed") << QByteArray("#PTS50") << QByteArray("ER3:pTS");
        QTest::newRow("zoom stop") << QByteArray("#Z50") << QByteArray("zS50");
        QTest::newRow("zoom tele") << QByteArray("#Z99") << QByteArray("zS99");
        QTest::newRow("zoom malformed") << QByteArray("#Z5") << QByteArray("ER3:zS");
        QTest::newRow("preset save") << QByteArray("#M05") << QByteArray("s05");
        QTest::newRow("preset recall") << QByteArray("#R05") << QByteArray("s05");
        QTest::newRow("preset malformed") << QByteArray("#R5x") << QByteArray("ER3:s");
        QTest::newRow("auto focus on") << QByteArray("#D11") << QByteArray("d11");
        QTest::newRow("auto focus off") << QByteArray("#D10") << QByteArray("d10");
        QTest::newRow("position") << QByteArray("#APC80008000") << QByteArray("aPC80008000");
        // Without digits the same command asks for the position. The answer has four digits for
        // pan and four for tilt.
        QTest::newRow("position inquiry") << QByteArray("#APC") << QByteArray("aPC80008000");
        QTest::newRow("zoom inquiry") << QByteArray("#GZ") << QByteArray("gz555");
        QTest::newRow("power inquiry") << QByteArray("#O") << QByteArray("p1");
        QTest::newRow("unknown command") << QByteArray("#XYZ") << QByteArray("ER1:XYZ");
        // The # is part of the command, so a text without it is unknown even though the rest is
        // right.
        QTest::newRow("without #") << QByteArray("PTS5050") << QByteArray("ER1:PTS5050");
    }
    // Needs no server: execute() returns the answer text at once. Each row gets a new camera, so
    // no row depends on another.
    void answers()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        SimCamera camera;
        SimCameraConfig c;
        c.panMin = -17500;
        c.panMax = 17500;
        c.tiltMin = -3000;
        c.tiltMax = 9000;
        camera.setConfig(c);
        camera.setManualTime(true);
        PanasonicSim panasonic(&camera);
        QCOMPARE(panasonic.execute(command), answer);
    }

    // The ends of the speed scale must reach the camera's full speed in both directions: pan 99
    // gives plus panTiltRate(63), tilt 01 gives minus the same.
    void speedsDriveTheHead()
    {
        SimCamera camera;
        camera.setManualTime(true);
        PanasonicSim panasonic(&camera);
        panasonic.execute("#PTS9901");
        QCOMPARE(camera.velocity(SimCamera::Pan), camera.panTiltRate(63));
        QCOMPARE(camera.velocity(SimCamera::Tilt), -camera.panTiltRate(63));
        panasonic.execute("#Z01");
        QVERIFY(camera.velocity(SimCamera::Zoom) < 0);
        // isMoving() is checked after both stops because pan-tilt and zoom have their own stop
        // commands.
        panasonic.execute("#PTS5050");
        panasonic.execute("#Z50");
        QVERIFY(!camera.isMoving());
    }

    // The head is saved at 4000, put at 100 and recalled. Five simulated seconds must be enough
    // for the 3900 units, and the head has to rest on the saved place, not beyond it.
    void presetRecallMovesBack()
    {
        SimCamera camera;
        camera.setManualTime(true);
        PanasonicSim panasonic(&camera);
        camera.setPosition(SimCamera::Pan, 4000);
        panasonic.execute("#M07");
        camera.setPosition(SimCamera::Pan, 100);
        panasonic.execute("#R07");
        camera.advance(5);
        QCOMPARE(camera.position(SimCamera::Pan), 4000.0);
    }

    // The plain case through the whole chain of URL, server, execution and answer. requests() must
    // hold the decoded command, with # and not %23.
    void httpRequestIsAnswered()
    {
        Rig rig;
        QNetworkAccessManager manager;
        // The reply is declared after the manager and so is deleted before it.
        QScopedPointer<QNetworkReply> reply(get(manager, rig.url("#PTS7450")));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("pTS7450"));
        QCOMPARE(rig.panasonic.requests(), QByteArrayList{"#PTS7450"});
    }

    // Two requests go out in one write, so the server has to find the second in the bytes left
    // over from the first, and answer both in order on the same connection.
    void keepAliveAndPipelinedRequests()
    {
        Rig rig;
        QTcpSocket client;
        client.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), rig.panasonic.port());
        QVERIFY(client.waitForConnected(2000));
        client.write("GET /cgi-bin/aw_ptz?cmd=%23Z99&res=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /cgi-bin/aw_ptz?cmd=%23D11&res=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray received;
        // The macro evaluates its expression again at each poll, so the += inside it collects the
        // answer over several reads.
        QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).count("HTTP/1.1 200 OK") == 2, 2000);
        // The second status line can arrive before its body, hence a second wait for the last
        // body.
        QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).endsWith("d11"), 2000);
        QVERIFY(received.contains("Content-Length: 4\r\n"));
        // The next status line follows zS99 directly: the body is exactly the four bytes
        // announced, with nothing in between.
        QVERIFY(received.contains("\r\n\r\nzS99HTTP/1.1 200 OK"));
        // HTTP/1.1 connections persist unless one side asks for a close, and neither request did.
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }

    // The camera's web server closes a kept connection that carries no
    // request for a while; one that keeps carrying requests stays open.
    void idleConnectionIsClosed()
    {
        Rig rig;
        rig.panasonic.setIdleClose(150);
        QTcpSocket client;
        client.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), rig.panasonic.port());
        QVERIFY(client.waitForConnected(2000));
        QByteArray received;
        // Four rounds with a pause of 60 ms last at least 240 ms, longer than the limit of 150.
        // The connection survives them only if each request starts the idle time afresh.
        for (int i = 0; i < 4; ++i) {
            client.write("GET /cgi-bin/aw_ptz?cmd=%23D11&res=1 HTTP/1.1\r\nHost: x\r\n\r\n");
            QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).count("d11") == i + 1, 2000);
            QTest::qWait(60);
            QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        }
        QCOMPARE(rig.panasonic.idleClosed(), 0);
        // With no further request the limit runs out, and the close is counted once.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 2000);
        QCOMPARE(rig.panasonic.idleClosed(), 1);
    }

    void otherPathsAreNotFound()
    {
        Rig rig;
        QNetworkAccessManager manager;
        // arg() replaces the lowest numbered marker, %1, and leaves %23 as it stands, so the
        // command itself is a valid one and the path alone is wrong.
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(
            QUrl(QStringLiteral("http://127.0.0.2:%1/cgi-bin/other?cmd=%23O").arg(rig.panasonic.port())))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    }

    void oversizedRequestIsRefused()
    {
        Rig rig;
        QTcpSocket client;
        client.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), rig.panasonic.port());
        QVERIFY(client.waitForConnected(2000));
        // There is no line end in these bytes, so the request can never be completed. The server
        // has to end the connection instead of collecting more.
        client.write(QByteArray(20000, 'a'));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 3000);
    }

    // Ten seconds is far longer than the test takes, so the second request is sure to come too
    // soon. The first has no predecessor and is answered normally.
    void requestsTooCloseTogetherAreBusy()
    {
        Rig rig;
        rig.panasonic.setMinimumInterval(10000);
        QNetworkAccessManager manager;
        QScopedPointer<QNetworkReply> first(get(manager, rig.url("#Z60")));
        QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 5000);
        QCOMPARE(first->readAll(), QByteArray("zS60"));
        QScopedPointer<QNetworkReply> second(get(manager, rig.url("#PTS6060")));
        QTRY_VERIFY_WITH_TIMEOUT(second->isFinished(), 5000);
        QCOMPARE(second->readAll(), QByteArray("eR2:PTS6060"));
        // Zero or more means that a gap was measured; -1 stands for none.
        QVERIFY(rig.panasonic.shortestInterval() >= 0);
        // A request answered with busy is counted like the others.
        QCOMPARE(rig.panasonic.requestCount(), 2);
        QVERIFY(rig.camera.velocity(SimCamera::Pan) == 0); // a busy camera did not move
    }

    // Errors in the form of Panasonic's command lists: eR<n>: and the command.
    void errorForms()
    {
        // Over HTTP the default form gives the number and the command without its #. After the
        // switch to Prefix the same command gives the text that execute() returns.
        Rig rig;
        QCOMPARE(rawGet(rig, "#PTS0050"), QByteArray("eR3:PTS0050"));
        QCOMPARE(rawGet(rig, "#XYZ"), QByteArray("eR1:XYZ"));
        rig.panasonic.setErrorForm(PanasonicSim::ErrorForm::Prefix);
        QCOMPARE(rawGet(rig, "#PTS0050"), QByteArray("ER3:pTS"));
    }

    void lackingCommandsAreUnsupported()
    {
        Rig rig;
        // The entries match by how a command begins: "Z" covers #Z99 and "D1" covers #D11, while
        // #PTS7450 still works.
        rig.panasonic.setLacking({"Z", "D1"});
        QCOMPARE(rawGet(rig, "#Z99"), QByteArray("eR1:Z99"));
        QCOMPARE(rawGet(rig, "#D11"), QByteArray("eR1:D11"));
        QCOMPARE(rawGet(rig, "#PTS7450"), QByteArray("pTS7450"));
        QCOMPARE(rig.camera.velocity(SimCamera::Zoom), 0.0);
        QCOMPARE(rig.panasonic.unsupportedAnswers(), 2);
    }

    // A busy answer must leave the camera untouched, so the preset is not stored until the same
    // command is sent again after the busy time.
    void busyForAWhile()
    {
        Rig rig;
        rig.panasonic.beBusyFor(300);
        QCOMPARE(rawGet(rig, "#M05"), QByteArray("eR2:M05"));
        QVERIFY(!rig.camera.hasPreset(5));
        // Outlasts the 300 ms by a small margin.
        QTest::qWait(320);
        QCOMPARE(rawGet(rig, "#M05"), QByteArray("s05"));
        QVERIFY(rig.camera.hasPreset(5));
        QCOMPARE(rig.panasonic.busyAnswers(), 1);
    }

    void connectionsResetUnderARequest()
    {
        Rig rig;
        // With 2, the second request is cut and the first and third are answered. All three count
        // as requests, one as a reset.
        rig.panasonic.setResetEvery(2);
        QCOMPARE(rawGet(rig, "#Z60"), QByteArray("zS60"));
        QCOMPARE(rawGet(rig, "#PTS7450"), QByteArray("(cut)"));
        QCOMPARE(rig.camera.velocity(SimCamera::Pan), 0.0); // not executed
        QCOMPARE(rawGet(rig, "#PTS7450"), QByteArray("pTS7450"));
        QCOMPARE(rig.panasonic.resetCount(), 1);
        QCOMPARE(rig.panasonic.requestCount(), 3);
    }

    // Gaps are measured between arrivals, cut requests included.
    void gapsAreMeasuredAtTheCamera()
    {
        Rig rig;
        // The second request follows the first at once and falls below 130 ms. The pause of 140 ms
        // keeps the third above the limit, so the count stays at 1.
        rig.panasonic.setGapLimit(130);
        rig.panasonic.setResetEvery(2);
        rawGet(rig, "#Z60");
        rawGet(rig, "#Z50"); // cut
        QCOMPARE(rig.panasonic.gapsBelowLimit(), 1);
        QTest::qWait(140);
        rawGet(rig, "#Z50");
        QCOMPARE(rig.panasonic.gapsBelowLimit(), 1);
        // The same limit in microseconds: 130 ms are 130000.
        QVERIFY(rig.panasonic.shortestIntervalUs() >= 0 && rig.panasonic.shortestIntervalUs() < 130000);
        rig.panasonic.resetMeasurements();
        QCOMPARE(rig.panasonic.shortestInterval(), qint64(-1));
    }

    // Differs from a reset under a request: here the command is carried out and its answer alone
    // is lost, so a client cannot conclude from the error that nothing happened.
    void droppedAnswerBreaksTheConnection()
    {
        Rig rig;
        // Qt's client sends a request again once when the connection breaks
        // before an answer, so both attempts are cut.
        rig.panasonic.faultPlan().dropAnswers = 2;
        QNetworkAccessManager manager;
        QScopedPointer<QNetworkReply> reply(get(manager, rig.url("#Z60")));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(rig.camera.velocity(SimCamera::Zoom) > 0); // executed all the same
    }

    void silentCameraNeverAnswers()
    {
        Rig rig;
        rig.panasonic.faultPlan().silent = true;
        QNetworkAccessManager manager;
        QScopedPointer<QNetworkReply> reply(get(manager, rig.url("#Z60")));
        // Waiting for the request to arrive first makes the 100 ms below count from its arrival
        // and not from the start of the connection.
        QTRY_COMPARE_WITH_TIMEOUT(rig.panasonic.requestCount(), 1, 5000);
        QTest::qWait(100); // an answer, were there one, would be here by now
        QVERIFY(!reply->isFinished());
        reply->abort();
    }

    // The fault spoils the body and leaves the HTTP answer valid, so the reply reports no error;
    // comparing the text is what reveals it.
    void garbageAnswer()
    {
        Rig rig;
        rig.panasonic.faultPlan().garbageAnswers = 1;
        QNetworkAccessManager manager;
        QScopedPointer<QNetworkReply> reply(get(manager, rig.url("#Z60")));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll() != QByteArray("zS60"));
    }

    // Offline has to look like a closed port, with the connection refused at once, and not like
    // the silent camera that accepts a request. After coming back the same simulator answers
    // again.
    void offlineRefusesAndComesBack()
    {
        Rig rig;
        QNetworkAccessManager manager;
        rig.panasonic.setOffline(true);
        QScopedPointer<QNetworkReply> refused(get(manager, rig.url("#O")));
        QTRY_VERIFY_WITH_TIMEOUT(refused->isFinished(), 5000);
        QCOMPARE(refused->error(), QNetworkReply::ConnectionRefusedError);
        rig.panasonic.setOffline(false);
        QScopedPointer<QNetworkReply> answered(get(manager, rig.url("#O")));
        QTRY_VERIFY_WITH_TIMEOUT(answered->isFinished(), 5000);
        QCOMPARE(answered->readAll(), QByteArray("p1"));
    }

    void delayedAnswer()
    {
        Rig rig;
        rig.panasonic.faultPlan().delayMs = 150;
        QNetworkAccessManager manager;
        QElapsedTimer clock;
        clock.start();
        QScopedPointer<QNetworkReply> reply(get(manager, rig.url("#D11")));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->readAll(), QByteArray("d11"));
        // Ten milliseconds of slack below the 150 allow for a timer that fires slightly early.
        QVERIFY(clock.elapsed() >= 140);
    }
};

// Starts an application object without a GUI, which still gives the sockets and timers their event
// loop.
QTEST_GUILESS_MAIN(tst_SimPanasonic)
#include "tst_simpanasonic.moc"
