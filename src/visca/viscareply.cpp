/*
 * Decodes one complete packet, terminator included, into a Reply held by value, and puts error
 * codes into words. decodeReplyQuietly() does the decoding from the first two bytes and the
 * packet's size; decodeReply() adds only a log line for errors. A packet it can't classify comes
 * back as Unknown.
 */
#include "visca/viscareply.h"

#include "common/logging.h"
#include "common/loglimit.h"

#include <cstring>

namespace visca {

namespace {

// The decoder's own wording of the error codes, used only in its log line.
const char *decoderErrorText(int code)
{
    switch (code) {
    case 1: return "length error";
    case 2: return "Syntax Error";
    case 3: return "Command buffer full";
    case 4: return "Command canceled";
    case 5: return "No socket(to be canceled)";
    case 0x41: return "Command not executable";
    default: return "";
    }
}

} // namespace

Reply decodeReplyQuietly(const QByteArray &packet)
{
    Reply reply;
    if (packet.size() < 2)
        return reply;
    const auto byte0 = static_cast<quint8>(packet[0]);
    const auto byte1 = static_cast<quint8>(packet[1]);
    // 0x90 gives 9 - 8 = 1; a first byte below 0x80 gives a negative address.
    reply.address = static_cast<qint8>(((byte0 >> 4) & 0x0F) - 8);
    reply.socket = byte1 & 0x0F;
    switch (byte1 & 0xF0) {
    case 0x40:
        reply.type = ReplyType::Ack;
        break;
    case 0x50:
        // The size counts the two leading bytes and FF, so 90 50 FF (3) has no data and 4 bytes
        // carry one.
        if (packet.size() < 4) {
            reply.type = ReplyType::Completion;
        } else if (packet.size() - 3 <= Reply::maxDataSize) {
            // The size check keeps the copy below within dataBytes: 16 - 3 = 13 just fits. A
            // longer packet stays Unknown with dataSize 0.
            reply.type = ReplyType::CompletionWithData;
            reply.dataSize = static_cast<qint8>(packet.size() - 3);
            memcpy(reply.dataBytes, packet.constData() + 2, size_t(reply.dataSize));
        } // longer than any VISCA packet: not an answer
        break;
    case 0x60:
        reply.type = ReplyType::Error;
        reply.error = packet.size() > 2 ? static_cast<qint8>(packet[2]) : 0;
        break;
    default:
        reply.type = ReplyType::Unknown;
        break;
    }
    return reply;
}

Reply decodeReply(const QByteArray &packet)
{
    Reply reply = decodeReplyQuietly(packet);
    if (reply.type == ReplyType::Error)
        qCInfoLimited(lcPtzVisca) << "VISCA Error: packet.error =" << decoderErrorText(reply.error)
                                  << reply.error;
    return reply;
}

// Worded separately from the decoder's log text, so a changed code needs both tables.
const char *errorName(int code)
{
    switch (code) {
    case 2: return "syntax error";
    case 3: return "command buffer is full";
    case 4: return "command was cancelled";
    case 5: return "command was canceled after it was completed";
    case 0x41: return "command can't be executed right now";
    default: return "unknown error";
    }
}

} // namespace visca
