// Panasonic replies: the whole-chunk parser, the reply check of every command,
// and a controller fed a stream of replies (one per line of the input).
#include "camera/ptzcamera.h"
#include "connection/ptzcameraconnection.h"
#include "panasonic/panasoniccameracontroller.h"
#include "panasonic/panasoniccommand.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Takes every write and is busy until the test hands it the next reply, as
// the HTTP transport is.
class ReplayConnection : public PTZCameraConnection
{
public:
    bool isOpen() override { return true; }
    bool open() override { return true; }
    bool close() override { return true; }
    bool isReadyToWrite() override { return ready; }
    bool writePacket(QByteArray packet) override
    {
        require(packet.startsWith("/cgi-bin/aw_ptz?cmd=%23") && packet.endsWith("&res=1"));
        ready = false;
        ++writes;
        return true;
    }
    void reply(const QByteArray &packet)
    {
        deliverPacket(packet);
        ready = true;
        emit readyToWrite();
    }
    bool ready = true;
    int writes = 0;
};

template<typename CommandType>
void checkReplyOf(CommandType &command, ReplayConnection &connection, const QByteArray &reply)
{
    require(command.send(&connection));
    const bool matched = command.checkReply(reply);
    const int state = command.replyState();
    require(matched ? (state == panasonic::Command::Accepted || state == panasonic::Command::Failed)
                    : state == panasonic::Command::Waiting);
    if (matched && state == panasonic::Command::Accepted)
        require(reply.startsWith(command.replyPrefix()));
    connection.ready = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_panasonic";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("PTZCameraControl*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    const int length = int(size > 1 << 20 ? 1 << 20 : size);
    const QByteArray input(bytes, length);

    if (length > 0) {
        const auto result = panasonic::parsePacket(bytes, length);
        require(!result.incomplete && result.packetSize == length && result.packet == bytes
                && result.next == bytes + length);
    }
    if (panasonic::isBusyReply(input))
        require(panasonic::isErrorReply(input));

    ReplayConnection connection;
    panasonic::PTSpeedCommand speed;
    panasonic::ZoomSpeedCommand zoom;
    panasonic::PresetSaveCommand save;
    panasonic::PresetLoadCommand load;
    panasonic::AutoFocusCommand focus;
    panasonic::PTPositionCommand position;
    checkReplyOf(speed, connection, input);
    checkReplyOf(zoom, connection, input);
    checkReplyOf(save, connection, input);
    checkReplyOf(load, connection, input);
    checkReplyOf(focus, connection, input);
    checkReplyOf(position, connection, input);

    // A controller with every command pending, answered line by line. The
    // first byte of each line also moves the camera, so that new values meet
    // replies in every state.
    PTZCamera camera;
    auto *controller = new PanasonicCameraController(&camera);
    ReplayConnection replay;
    controller->setConnection(&replay);
    controller->savePreset(1);
    controller->loadPreset(2);
    for (const QByteArray &line : input.split('\n')) {
        if (!line.isEmpty())
            camera.setPanVelocity((static_cast<unsigned char>(line.at(0)) - 128) / 127.0);
        replay.reply(line);
        require(replay.writes <= 2 + int(input.size()));
    }
    controller->setConnection(nullptr);
    return 0;
}
