// libFuzzer target for the Pelco-D receive path: the transport's stream framing
// with the frame parser (its contract is fuzz_framing's), and the controller's
// handling of whatever a camera or a datagram peer sends back.
#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"
#include "pelco/pelcocameracontroller.h"
#include "pelco/pelcoframe.h"
#include "feedconnection.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    FeedConnection stream(pelco::parsePacket);
    stream.feed(bytes, int(qMin<size_t>(size, 1 << 16)));
    for (const QByteArray &frame : stream.packets)
        check(frame.size() == pelco::FrameSize && pelco::checksum(frame) == quint8(frame[6]));

    // The first byte picks the camera address, the second how the rest is cut
    // into packets (a stream transport hands frames, a datagram peer anything).
    if (size < 2)
        return 0;
    PTZCamera camera;
    camera.setCameraID(data[0]);
    SinkConnection connection(pelco::FrameSize, pelco::FrameSize);
    PelcoCameraController controller(&camera);
    controller.setConnection(&connection);
    const size_t chunk = size_t(data[1] % 16) + 1;
    for (size_t offset = 2; offset < size; offset += chunk)
        connection.deliver(QByteArray(bytes + offset, int(std::min(chunk, size - offset))));
    check(camera.getPanPosition() >= 0 && camera.getPanPosition() <= 65535);
    check(camera.getTiltPosition() >= 0 && camera.getTiltPosition() <= 65535);
    check(camera.getZoomRatio() >= 0 && camera.getZoomRatio() <= 65535);
    return 0;
}
