// libFuzzer target for the Pelco-D receive path: the frame parser as the
// stream framing drives it, and the controller's handling of whatever a camera
// or a datagram peer sends back.
#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"
#include "pelco/pelcocameracontroller.h"
#include "pelco/pelcoframe.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

namespace {

// The framing loop of the transport base, with the parser's contract checked.
void frame(const char *data, int size)
{
    const char *p = data;
    const char *const end = data + size;
    while (p < end) {
        const auto result = pelco::parsePacket(p, int(end - p));
        if (result.incomplete) {
            check(!result.next || (result.next >= p && result.next < end));
            check(!result.next || end - result.next < pelco::FrameSize);
            break;
        }
        check(result.next > p && result.next <= end);
        if (result.packetSize > 0) {
            check(result.packetSize == pelco::FrameSize);
            check(result.packet >= p && result.packet + result.packetSize <= end);
            check(quint8(result.packet[0]) == 0xFF);
            check(pelco::checksum(result.packet) == quint8(result.packet[6]));
        }
        p = result.next;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    frame(bytes, int(size));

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
