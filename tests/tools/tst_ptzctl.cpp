// ptz-ctl as a user runs it, against the virtual camera in this process: its
// arguments are checked, its exit status says whether the camera did what it
// was told, and a signal stops the camera before it exits.

#include "simcamera.h"
#include "simcontrol.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

// The two virtual cameras are made once and shared by the tests, so each test that drives one
// calls reset() on it before starting ptz-ctl.
class tst_PtzCtl : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimControl> visca;
    std::unique_ptr<SimControl> panasonic;

    // Must name the same host and port that initTestCase() gives the VISCA camera.
    static QString viscaAddress() { return QStringLiteral("127.0.0.71:52381"); }

    // Runs ptz-ctl while this process's event loop keeps the virtual camera going.
    struct Run
    {
        QProcess process;
        void start(const QStringList &args)
        {
            process.setProgram(QStringLiteral(PTZ_CTL_PATH));
            process.setArguments(args);
            process.start();
            // Returns once the child is running, so signalStopsTheCameraFirst() has a process id
            // to send its signal to.
            process.waitForStarted();
        }
        bool finish(int ms = 20000)
        {
            // QProcess::waitForFinished() would block this thread without running its event loop,
            // and a camera that can't answer would make ptz-ctl fail. qWaitFor() handles events
            // between its checks of the state.
            return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, ms);
        }
        QString output() { return QString::fromLocal8Bit(process.readAllStandardOutput()); }
        QString errors() { return QString::fromLocal8Bit(process.readAllStandardError()); }
    };

private slots:
    void initTestCase()
    {
        visca = std::make_unique<SimControl>(SimControl::Protocol::Visca, QStringLiteral("127.0.0.71"), 52381);
        // No fixed port is written down for this camera; the test that uses it asks udpAddress()
        // instead.
        panasonic = std::make_unique<SimControl>(SimControl::Protocol::Panasonic, QStringLiteral("127.0.0.72"), 0);
        QVERIFY(visca->isListening() && panasonic->isListening());
    }

    // Accepted silently, or hung (wait -5), before.
    void badArgumentIsAnErrorWithUsage_data()
    {
        QTest::addColumn<QStringList>("args");
        // The virtual cameras sit on .71 and .72, so no row here can reach one: the arguments
        // alone must decide the result.
        const QStringList net = {"--address", "127.0.0.79"};
        QTest::newRow("velocity word") << (net + QStringList{"pan", "fast"});
        QTest::newRow("velocity beyond 1") << (net + QStringList{"tilt", "1.5"});
        QTest::newRow("angle word") << (net + QStringList{"goto", "abc", "10"});
        QTest::newRow("missing argument") << (net + QStringList{"goto", "10"});
        QTest::newRow("tally 9") << (net + QStringList{"tally", "9"});
        QTest::newRow("negative wait") << (net + QStringList{"wait", "-5"});
        // One more than the largest value a byte holds, 255.
        QTest::newRow("preset 256") << (net + QStringList{"recall", "256"});
        QTest::newRow("autofocus maybe") << (net + QStringList{"autofocus", "maybe"});
        QTest::newRow("unknown step") << (net + QStringList{"spin", "1"});
        // The host is well formed, but 65535 is the highest port number.
        QTest::newRow("port 99999") << QStringList{"--address", "127.0.0.2:99999", "pan", "0.5"};
        QTest::newRow("address with a path") << QStringList{"--address", "127.0.0.2/x", "stop"};
        QTest::newRow("id 0 for visca") << (net + QStringList{"--id", "0", "stop"});
        QTest::newRow("baud word") << QStringList{"--serial", "/dev/null", "--baud", "fast", "stop"};
        QTest::newRow("unknown protocol") << (net + QStringList{"--protocol", "sony", "stop"});
        QTest::newRow("no camera") << QStringList{"stop"};
        QTest::newRow("unknown option") << (net + QStringList{"--colour", "red", "stop"});
    }

    void badArgumentIsAnErrorWithUsage()
    {
        QFETCH(QStringList, args);
        Run run;
        run.start(args);
        // A row that starts waiting instead of being refused runs into this 5-second limit and
        // fails the test.
        QVERIFY(run.finish(5000));
        // Status 2 means the command line was wrong; a valid command line whose camera fails gives
        // 1, as cameraThatNeverAnsweredFails() checks.
        QCOMPARE(run.process.exitCode(), 2);
        const QString errors = run.errors();
        QVERIFY2(errors.contains("usage: ptz-ctl"), qPrintable(errors));
        // The usage text belongs on standard error, so anything on standard output means that a
        // step was carried out.
        QVERIFY2(run.output().isEmpty(), "nothing ran");
    }

    // Exited 0 and printed positions as if real.
    void cameraThatNeverAnsweredFails_data()
    {
        QTest::addColumn<QStringList>("args");
        // UDP reports no connection failure by itself, so only the missing answers can tell
        // ptz-ctl that nothing is there.
        QTest::newRow("visca, nothing there")
            << QStringList{"--address", "127.0.0.79:52381", "pan", "0.5", "wait", "300", "stop", "status"};
        QTest::newRow("panasonic, refused")
            << QStringList{"--protocol", "panasonic", "--address", "127.0.0.79:1", "pan", "0.5", "stop"};
        QTest::newRow("serial device missing")
            << QStringList{"--serial", "/dev/ptz-no-such-port", "pan", "0.5", "stop"};
    }

    void cameraThatNeverAnsweredFails()
    {
        QFETCH(QStringList, args);
        Run run;
        run.start(args);
        QVERIFY(run.finish());
        // These arguments are all valid, so the status must be 1 and not the 2 of a usage error.
        QCOMPARE(run.process.exitCode(), 1);
    }

    void answeredScriptSucceeds()
    {
        visca->reset();
        Run run;
        run.start({"--address", viscaAddress(), "pan", "0.5", "wait", "300", "stop", "status"});
        QVERIFY(run.finish());
        const QString output = run.output();
        QVERIFY2(output.contains(" online"), qPrintable(output));
        QCOMPARE(run.process.exitCode(), 0);
        // Looks at the camera itself and not only at what ptz-ctl printed: the stop has to have
        // arrived after the pan.
        QVERIFY(visca->panVelocity() == 0 && !visca->moving());
    }

    // ratio N waitmove always timed out: zoom moves reported no completion.
    void zoomMoveCompletes()
    {
        visca->reset();
        Run run;
        run.start({"--address", viscaAddress(), "ratio", "3", "waitmove", "6000"});
        QVERIFY(run.finish());
        const QString output = run.output();
        QVERIFY2(output.contains("zoom completed"), qPrintable(output));
        QVERIFY2(run.process.exitCode() == 0, qPrintable(output));
    }

    void moveThatDoesNotCompleteFails()
    {
        visca->reset();
        Run run;
        // The same waitmove step gets 6000 in zoomMoveCompletes(). With 1 it gives up while the
        // head is still on its way to the target.
        run.start({"--address", viscaAddress(), "goto", "300", "5", "waitmove", "1"});
        QVERIFY(run.finish());
        QVERIFY(run.output().contains("no completed move"));
        QCOMPARE(run.process.exitCode(), 1);
    }

    // SIGTERM left the camera moving; Ctrl-C exited 0.
    void signalStopsTheCameraFirst_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("status");
        // Follows the shell convention of 128 plus the signal number: SIGTERM is 15, giving 143,
        // and SIGINT is 2, giving 130.
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
    }

    void signalStopsTheCameraFirst()
    {
        QFETCH(int, signal);
        QFETCH(int, status);
        visca->reset();
        Run run;
        run.start({"--address", viscaAddress(), "pan", "0.5", "wait", "10000"});
        // The pan must be under way before the signal goes out. Otherwise the camera could be at
        // rest simply because it never started, and the last check would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(visca->panVelocity() > 0, 5000);
        ::kill(pid_t(run.process.processId()), signal);
        QVERIFY(run.finish());
        // QProcess reports CrashExit for a child killed by a signal, so NormalExit shows that
        // ptz-ctl caught it and exited by itself.
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), status);
        QVERIFY(visca->panVelocity() == 0 && !visca->moving());
    }

    // A Panasonic "recall 1 autofocus on" at the end never reached the camera.
    void queuedCommandsReachTheCameraBeforeExit()
    {
        panasonic->reset();
        // Gives the recall a stored preset to go to.
        panasonic->camera()->savePreset(1);
        Run run;
        run.start({"--protocol", "panasonic", "--address", panasonic->udpAddress(), "recall", "1", "autofocus", "on"});
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitCode(), 0);
        // Autofocus is the last step of the script, so seeing it take effect shows that the queue
        // was sent out before the process ended.
        QVERIFY(panasonic->camera()->autoFocus);
        QVERIFY(panasonic->heard() >= 2);
    }
};

QTEST_GUILESS_MAIN(tst_PtzCtl)
#include "tst_ptzctl.moc"
