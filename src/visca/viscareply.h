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
struct Reply
{
    qint8 address = 0;
    quint8 socket = 0;
    ReplyType type = ReplyType::Unknown;
    int error = 2;
    QByteArray data; // CompletionWithData only: the bytes between 5y and FF
};

// Decodes an answer and logs camera errors (info, "PTZCameraControl.visca").
Reply decodeReply(const QByteArray &packet);
// The same decoding without any log line.
Reply decodeReplyQuietly(const QByteArray &packet);

// Name of a camera error code, as the controllers put it into their warnings.
const char *errorName(int code);

} // namespace visca
