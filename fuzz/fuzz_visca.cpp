// libFuzzer target for the VISCA receive path: the transport's stream framing
// (its contract is fuzz_framing's), the answer decoder, the inquiry decoders,
// and the controller's handling of whatever a camera sends back, mixed with
// requests and the passing of time.
#include "camera/ptzcamera.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "visca/viscacameracontroller.h"
#include "visca/viscaframing.h"
#include "visca/viscaqueries.h"
#include "visca/viscareply.h"

#include "feedconnection.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

double doubleFrom(const QByteArray &packet)
{
    double value = 0;
    if (packet.size() >= int(sizeof value))
        std::memcpy(&value, packet.constData(), sizeof value);
    return value; // any bit pattern: NaN, infinities, denormals
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    TickCountForTesting::set(1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int n = int(qMin<size_t>(size, 1 << 16));
    FeedConnection stream(visca::parsePacket);
    stream.feed(reinterpret_cast<const char *>(data), n);
    const QByteArrayList packets = stream.packets;

    // Every inquiry decoder on every packet's data, as answers of any length.
    visca::QueryPTPosition pt;
    visca::QueryZoomPosition zoom;
    visca::QueryTally tally;
    visca::QueryTallyLevel level;
    visca::QueryCamVersion version;
    for (const QByteArray &packet : packets) {
        const visca::Reply reply = visca::decodeReplyQuietly(packet);
        check(reply.dataSize >= 0 && reply.dataSize <= visca::Reply::maxDataSize);
        for (visca::Query *query : {static_cast<visca::Query *>(&pt), static_cast<visca::Query *>(&zoom),
                                    static_cast<visca::Query *>(&tally), static_cast<visca::Query *>(&level),
                                    static_cast<visca::Query *>(&version)})
            query->parse(reply.data());
    }

    // The controller: packets are answers, or, by their second byte, requests
    // and time passing.
    PTZCamera camera;
    camera.setCameraID(1);
    SinkConnection wire;
    {
        ViscaCameraController controller(&camera);
        controller.setConnection(&wire);
        for (const QByteArray &packet : packets) {
            const quint8 op = quint8(packet.size() > 1 ? packet[1] : 0);
            switch (op) {
            case 0xA0: camera.setPanVelocity(doubleFrom(packet.mid(2))); break;
            case 0xA1: camera.setZoomVelocity(doubleFrom(packet.mid(2))); break;
            case 0xA2: controller.setPanPosition(doubleFrom(packet.mid(2))); break;
            case 0xA3: controller.loadPreset(packet.size() > 2 ? packet[2] : 0); break;
            case 0xA4: camera.setTallyLevel(packet.size() > 2 ? packet[2] : 0); break;
            case 0xA5: camera.setCameraID(packet.size() > 2 ? packet[2] : 0); break;
            case 0xA6: TickCountForTesting::advance(packet.size() > 2 ? quint8(packet[2]) * 100u : 0u); break;
            case 0xA7: emit wire.connected(); break;
            case 0xA8: emit wire.readyToWrite(); break;
            default: wire.deliver(packet); break;
            }
            // What a request or an answer left for the pass goes now.
            PostedCall::sendPostedEventsAndCalls();
            check(!controller.commandInPlace(0) || controller.commandInPlace(0) != controller.commandInPlace(1));
        }
        controller.setConnection(nullptr);
    }
    return 0;
}
