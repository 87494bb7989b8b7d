// libFuzzer target for the FreeD receive path: D1 position messages and the
// VISCA answers that share the connection, as datagrams (one packet each) and
// as a byte stream, into the controller and the D1 decoder.
#include "camera/ptzcamera.h"
#include "common/tickcount.h"
#include "freed/freedcameracontroller.h"
#include "freed/freedcommands.h"
#include "feedconnection.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    TickCountForTesting::set(1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 16)));

    // Every field of any message is finite and within the 24-bit range.
    freed::QueryPTZPosition query;
    QObject::connect(&query, &freed::QueryPTZPosition::ready, [](double pan, double tilt, double zoom, double focus) {
        check(std::fabs(pan) <= 256 && std::fabs(tilt) <= 256);
        check(zoom >= 0 && zoom <= 16777215 && focus >= 0 && focus <= 16777215);
    });
    query.parse(input);

    PTZCamera camera;
    camera.setCameraID(1);
    SinkConnection wire;
    FreeDCameraController controller(&camera);
    controller.setConnection(&wire);
    camera.setPanVelocity(0.5);
    controller.setPanPosition(1000);

    // Datagrams: the input cut at each 0xFE into pieces (D1 messages stay whole
    // when they hold none), every third piece after some time has passed.
    int start = 0;
    int pieces = 0;
    for (int i = 0; i <= input.size(); ++i) {
        if (i < input.size() && quint8(input[i]) != 0xFE)
            continue;
        wire.deliver(input.mid(start, i - start));
        if (++pieces % 3 == 0)
            TickCountForTesting::advance(400);
        start = i + 1;
    }
    // The same bytes as a stream, through the transport's own framing.
    FeedConnection stream(freed::parsePacket);
    stream.feed(input);
    for (const QByteArray &packet : stream.packets)
        wire.deliver(packet);
    check(!controller.commandInPlace(0) || controller.commandInPlace(0) != controller.commandInPlace(1));
    controller.setConnection(nullptr);
    return 0;
}
