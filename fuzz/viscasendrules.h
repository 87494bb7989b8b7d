#pragma once

// The rules of the VISCA send discipline that the controller fuzz targets of
// the VISCA family (VISCA, FreeD) check on every control command written,
// and on the controller's two command places after every step. Each check
// gives the broken rule's text, or nothing when the rules hold.
#include "common/tickcount.h"
#include "visca/viscacommand.h"
#include "visca/viscafamilycontroller.h"

#include "fuzzscript.h"
#include "scriptedwire.h"

#include <QByteArray>

#include <optional>
#include <string>

class ViscaSendRules
{
public:
    // A packet as a strict camera takes it, for the element's camera.
    // `elementCameraID` is the element's own, to tell a camera ID it refused.
    static std::string checkShape(const QByteArray &packet, const Requests &req, int elementCameraID)
    {
        if (packet.size() < 3 || packet.size() > 16 || quint8(packet.back()) != 0xFF)
            return "not a VISCA packet: " + hex(packet);
        const quint8 address = quint8(packet[0]);
        if (address < 0x81 || address > 0x88)
            return "address out of range: " + hex(packet);
        for (int i = 1; i + 1 < packet.size(); ++i)
            if (quint8(packet[i]) & 0x80)
                return "bit 7 set inside a packet: " + hex(packet);
        if (address != 0x88 && address != 0x80 + req.cameraID && elementCameraID == req.cameraID)
            return "packet for another camera: " + hex(packet);
        return {};
    }

    // One packet at a time awaits its first answer, and nothing requested
    // before a stop goes out after it. Takes note of the packet that now
    // awaits its first answer. The packet has passed checkShape().
    // `plain`: the form without sequence numbers, where an answer names no
    // packet and so only one packet may await its first answer; in the
    // header form every reply names its message.
    std::string checkOrder(const QByteArray &packet, const Requests &req, bool plain = true)
    {
        const quint32 now = tickCount();
        const quint8 address = quint8(packet[0]);
        const bool awaits = address != 0x88 && (quint8(packet[1]) == 0x01 || quint8(packet[1]) == 0x09
                                                   || (quint8(packet[1]) & 0xF0) == 0x20);
        // The last stop goes straight out whatever is in flight, by design.
        const bool stop = (packet.size() == 9 && quint8(packet[1]) == 0x01 && quint8(packet[2]) == 0x06
                           && quint8(packet[3]) == 0x01 && quint8(packet[6]) == 0x03 && quint8(packet[7]) == 0x03)
            || (packet.size() == 6 && quint8(packet[1]) == 0x01 && quint8(packet[2]) == 0x04
                && quint8(packet[3]) == 0x07 && quint8(packet[4]) == 0x00);
        if (awaits) {
            if (plain && !stop && awaitingSince && !firstAnswerSeen && now - *awaitingSince < quint32(visca::Command::acknowledgeTimeout))
                return "a second packet written while one awaits its first answer: " + hex(packet);
            awaitingSince = now;
            awaitingPacket = packet;
            firstAnswerSeen = false;
        }

        const bool command = quint8(packet[1]) == 0x01 && packet.size() >= 5;
        const quint8 c1 = command ? quint8(packet[2]) : 0, c2 = command ? quint8(packet[3]) : 0;
        if (command && c1 == 0x06 && c2 == 0x02 && req.panTiltStop > req.panTiltMove)
            return "an absolute move asked for before the stop went out after it: " + hex(packet);
        if (command && c1 == 0x04 && c2 == 0x3F && packet.size() >= 6 && quint8(packet[4]) == 0x02
            && req.panTiltStop > req.panTiltMove)
            return "a recall asked for before the stop went out after it: " + hex(packet);
        if (command && c1 == 0x06 && c2 == 0x01 && packet.size() == 9
            && (quint8(packet[6]) != 0x03 || quint8(packet[7]) != 0x03) && req.pan == 0 && req.tilt == 0)
            return "a drive went out after the stop: " + hex(packet);
        if (command && c1 == 0x04 && c2 == 0x47 && req.zoomStop > req.zoomMove)
            return "a zoom target asked for before the stop went out after it: " + hex(packet);
        if (command && c1 == 0x04 && c2 == 0x07 && packet.size() == 6 && quint8(packet[4]) != 0x00 && req.zoom == 0)
            return "a zoom drive went out after the stop: " + hex(packet);
        return {};
    }

    // No command holds a place past its acknowledge and completion
    // time-outs, and none holds both.
    std::string checkPlaces(const ViscaFamilyController &controller)
    {
        const quint32 now = tickCount();
        for (int place = 0; place < 2; ++place) {
            const visca::Command *cmd = controller.commandInPlace(place);
            if (cmd != placeHolder[place]) {
                placeHolder[place] = cmd;
                placeSince[place] = now;
            } else if (cmd && now - placeSince[place] > quint32(visca::Command::acknowledgeTimeout + cmd->timeout() + 200)) {
                return "place " + std::to_string(place) + " held past its time-outs by " + cmd->toString().toStdString();
            }
        }
        if (controller.commandInPlace(0) && controller.commandInPlace(0) == controller.commandInPlace(1))
            return "one command in both places";
        return {};
    }

    // A command written again starts its time-outs again.
    void written() { placeHolder[0] = placeHolder[1] = nullptr; }

    // The link is new or failed: what was in flight is forgotten.
    void forgetInFlight() { awaitingSince.reset(); }

    // An answer reaches the controller: noted first, as the controller may
    // write its next packet at once. With `completionEndsCancel`, a
    // completion for socket y also ends the wait of a cancel of socket y, as
    // the cancel's own answer would.
    void noteAnswer(const QByteArray &answer, bool completionEndsCancel = false)
    {
        if (isFirstAnswer(answer)
            || (completionEndsCancel && answer.size() == 3 && (quint8(answer[1]) & 0xF0) == 0x50
                && awaitingPacket.size() == 3
                && quint8(awaitingPacket[1]) == (0x20 | (quint8(answer[1]) & 0x0F))))
            firstAnswerSeen = true;
    }

    // An acknowledge, an error for socket 0, an inquiry's data, or a
    // cancel's error: the answers that end a packet's wait for its first one.
    static bool isFirstAnswer(const QByteArray &answer)
    {
        if (answer.size() < 3)
            return false;
        const quint8 kind = quint8(answer[1]) & 0xF0;
        if (kind == 0x40 || (kind == 0x50 && (quint8(answer[1]) & 0x0F) == 0 && answer.size() > 3))
            return true;
        if (kind == 0x60)
            return (quint8(answer[1]) & 0x0F) == 0 || quint8(answer[2]) == 0x04 || quint8(answer[2]) == 0x05;
        return false;
    }

private:
    std::optional<quint32> awaitingSince;
    bool firstAnswerSeen = false;
    QByteArray awaitingPacket;
    const visca::Command *placeHolder[2] = {};
    quint32 placeSince[2] = {};
};
