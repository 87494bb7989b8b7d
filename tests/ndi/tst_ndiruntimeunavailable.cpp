// NDI cameras on a machine whose NDI runtime cannot be used: built twice, with
// no runtime on the library path (NDI_RUNTIME_INCOMPLETE=0) and with one that
// lacks a function (NDI_RUNTIME_INCOMPLETE=1). Either way one warning says so,
// however many cameras search, and every request is ignored.

#include "fakeconnection.h"
#include "messagelog.h"

#include "camera/ptzcamera.h"
#include "camera/ptzcameracontroller.h"
#include "camera/ptzcamerafactory.h"

#include <QLibrary>
#include <QtTest>

#include <memory>

// There is a single test, since the one warning has to be counted over all searches in the
// program.
class tst_NDIRuntimeUnavailable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void warnsOnceAndIgnoresRequests();
};

void tst_NDIRuntimeUnavailable::initTestCase()
{
#if !NDI_RUNTIME_INCOMPLETE
    // This build needs a machine without the library. If it can be loaded, the skip in
    // initTestCase() leaves out the test, because the expected warning would not come.
    QLibrary real(QStringLiteral("libndi.so.6"));
    if (real.load())
        QSKIP("an NDI runtime is installed on this machine");
#endif
    CameraFactoryHooks hooks;
    // Every camera gets a FakeConnection, so the test can announce addresses without a network.
    hooks.connection = [](PTZCamera::ConnectionType, PTZCamera::Protocol, QObject *parent) {
        return new FakeConnection(parent);
    };
    setCameraFactoryHooksForTesting(hooks);
}

void tst_NDIRuntimeUnavailable::cleanupTestCase()
{
    setCameraFactoryHooksForTesting({});
}

void tst_NDIRuntimeUnavailable::warnsOnceAndIgnoresRequests()
{
    MessageLog log;
    std::unique_ptr<PTZCamera> cameras[2];
    for (auto &camera : cameras) {
        camera.reset(new PTZCamera);
        camera->setProtocol(PTZCamera::NDI);
        camera->setConnectionType(PTZCamera::Network);
        camera->setEnabled(true);
        QVERIFY(camera->controller());
    }
    // No runtime is needed before a source is searched.
    QCOMPARE(log.take(), QStringList());

    // Two cameras in two rounds make four searches. The second round uses other velocities,
    // another ratio and the opposite auto focus, so these setters bring a change each time.
    for (int round = 0; round < 2; ++round) {
        for (auto &camera : cameras) {
            emit camera->getConnection()->changeAddress(QStringLiteral("CAM A"));
            camera->setPanVelocity(round ? -0.5 : 0.5);
            camera->setTiltVelocity(round ? -0.5 : 0.5);
            camera->setZoomVelocity(round ? -0.5 : 0.5);
            camera->setZoomRatio(round ? 2 : 4);
            camera->savePreset(1);
            camera->loadPreset(1);
            camera->setAutoFocus(!round);
        }
    }
#if NDI_RUNTIME_INCOMPLETE
    // The library was found here, so the warning names the missing function instead of the file
    // names tried.
    const QString warning = QStringLiteral("warning: NDI runtime library libndi.so.6 lacks "
                                           "NDIlib_recv_ptz_auto_focus: NDI cameras cannot be "
                                           "controlled");
#else
    const QString warning = QStringLiteral("warning: NDI runtime library not found (tried "
                                           "libndi.so.6, libndi.so.5): NDI cameras cannot be "
                                           "controlled");
#endif
    // Exactly one message for all four searches, and none for the requests.
    QCOMPARE(log.take(), QStringList{warning});

    // Releasing must also work when no receiver was ever created: neither an empty address nor the
    // destruction of the cameras may log anything more.
    emit cameras[0]->getConnection()->changeAddress(QString());
    for (auto &camera : cameras)
        camera.reset();
    QCOMPARE(log.take(), QStringList());
}

QTEST_GUILESS_MAIN(tst_NDIRuntimeUnavailable)
#include "tst_ndiruntimeunavailable.moc"
