#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace visca {

// Kind of a camera answer, from the high nibble of its second byte.
enum class ReplyType {
    Ack = 0,                // 4y: the command was accepted into socket y
    Completion = 1,         // 5y without data
    Error = 2,              // 6y ee: error code ee
    CompletionWithData = 3, // 50 dd .. dd: an inquiry's answer
    Unknown = 4
};

// A decoded answer: z0 ty [data|error] FF, z = camera address + 8.
// An inquiry's data is kept inside the reply (a VISCA packet is at most
// 16 bytes), so decoding an answer never allocates.
struct Reply
{
    static constexpr int maxDataSize = 13; // 16 bytes less z0, 5y and FF

    qint8 address = 0;
    quint8 socket = 0;
    ReplyType type = ReplyType::Unknown;
    int error = 2;
    qint8 dataSize = 0;
    char dataBytes[maxDataSize] = {};

    // CompletionWithData only: the bytes between 5y and FF. The array
    // refers to this reply's own bytes, so it lives no longer than the reply.
    QByteArray data() const { return QByteArray::fromRawData(dataBytes, dataSize); }
};

// Decodes an answer and logs camera errors (info, "PTZCameraControl.visca").
Reply decodeReply(const QByteArray &packet);
// The same decoding without any log line.
Reply decodeReplyQuietly(const QByteArray &packet);

// Name of a camera error code, as the controllers put it into their warnings.
const char *errorName(int code);

} // namespace visca
