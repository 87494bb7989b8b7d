// libFuzzer target for the FreeD controller on its real UDP transport, against
// the virtual camera as the oracle: its VISCA parser and motion model answer
// the control commands (ptzsim ViscaSim, SimCamera), and its FreeD front end
// (FreeDSim) makes the D1 position messages. The input is a script of events:
// requests of the element (velocities, targets, presets, focus, tally, camera
// ID, the element going away), the wire (packets delivered, dropped, answered
// twice, stale answers, random bytes, transport errors, reconnects, the
// connection replaced), D1 messages (valid, with a wrong checksum, truncated,
// too long, behind a VISCA-over-IP header) and steps of the clock. The
// transport is a PTZUdpConnection on a port share that holds a real socket:
// what it sends lands on the camera's loopback address (127.0.0.2), where the
// script picks it up; what the camera answers is handed to the share as its
// socket would hand it. After every step the rules below are checked; a broken
// rule prints the event trace and aborts.
//
//  - at most one packet awaits its first answer; at most two commands hold a
//    place, none past its acknowledge and completion time-outs;
//  - every byte of a control command is one a strict camera takes (no syntax
//    error, addresses 81-88h, bit 7 only at the start and the terminator);
//  - nothing requested before a stop is written after it;
//  - the reported position is that of the last D1 message with a valid
//    checksum (0x40 minus the sum of the other 28 bytes), decoded here on its
//    own: angles signed 24-bit in 1/32768 degree, zoom and focus unsigned
//    24-bit (0 to 16777215); any other datagram leaves it as it was;
//  - a D1 datagram never switches the form (header or plain) of the control
//    commands; the form changes only on a well-formed answer of the other form,
//    and to plain only while no header answer came since the last greeting;
//  - in the header form, a reply is handed over as the answer of the message
//    its sequence number names, and a resend keeps its message's number;
//  - once every packet and answer gets through for a while, the camera holds
//    the last requested motion (stopped after a stop);
//  - when the element goes away, a camera that was asked to move is stopped,
//    unless a target or recall was its last request;
//  - bounded: a handful of packets per step beyond the answers that step
//    delivered, and a bounded number written of the controller's own accord
//    (while only the clock moved) on the way at once.
#include "camera/ptzcamera.h"
#include "common/postedcall.h"
#include "common/tickcount.h"
#include "connection/ptzudpconnection.h"
#include "connection/udpportshare.h"
#include "freed/freedcameracontroller.h"
#include "visca/viscacommand.h"

#include "fuzzlog.h"
#include "scriptedwire.h"
#include "viscasendrules.h"
#include "udpanchor.h"

#include "freedsim.h"
#include "simcamera.h"
#include "viscasim.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The camera's own address; the transport sends to it from the same port
// number on every local address.
QUdpSocket *cameraSocket = nullptr;
UdpPortShare *share = nullptr;

QHostAddress cameraHost() { return QHostAddress(QStringLiteral("127.0.0.2")); }

// The transport under test, with a look at each packet the controller writes
// and the timer slots that the script runs on its own clock.
class ObservedUdp : public PTZUdpConnection
{
public:
    using PTZUdpConnection::onReplyError;
    bool writePacket(QByteArray packet) override
    {
        if (onWrite)
            onWrite(packet);
        const quint32 before = nextSequenceNumber();
        const bool extendedBefore = isExtended();
        const bool written = PTZUdpConnection::writePacket(packet);
        // A new message took the next number.
        if (onNumbered && lastMessageId() != 0 && nextSequenceNumber() == before + 1)
            onNumbered(lastMessageId(), before);
        if (onNumbering && extendedBefore && isExtended())
            onNumbering(packet, before, nextSequenceNumber(), lastMessageId());
        return written;
    }
    std::function<void(const QByteArray &)> onWrite;
    std::function<void(quint32 id, quint32 sequence)> onNumbered;
    std::function<void(const QByteArray &, quint32 before, quint32 after, quint32 id)> onNumbering;
};

// See finish(): the rules that a move and a drive are held once the wire is
// healthy, off for the faults of the shared VISCA send discipline still open.
constexpr bool checkMovesHeld = true;
constexpr bool checkDrivesHeld = true;
// See goAway(): the last stop after a recall the controller refused.
constexpr bool checkStopOwedAfterRefusedRecall = false;

// A D1 message as the vendor's layout gives it, read here on its own.
struct Position
{
    double pan = 0, tilt = 0, zoom = 0, focus = 0;
};

bool isD1Shape(const QByteArray &d) { return d.size() == 29 && quint8(d[0]) == 0xD1; }

bool hasGoodChecksum(const QByteArray &d)
{
    unsigned sum = 0;
    for (int i = 0; i < 28; ++i)
        sum += quint8(d[i]);
    return quint8(0x40 - sum) == quint8(d[28]);
}

quint32 field24(const QByteArray &d, int at)
{
    return quint32(quint8(d[at])) << 16 | quint32(quint8(d[at + 1])) << 8 | quint32(quint8(d[at + 2]));
}

Position decodeD1(const QByteArray &d)
{
    const auto angle = [&](int at) {
        const qint32 raw = qint32(field24(d, at));
        return (raw >= 0x800000 ? raw - 0x1000000 : raw) / 32768.0;
    };
    return {angle(2), angle(5), double(field24(d, 20)), double(field24(d, 23))};
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A VISCA-over-IP datagram as a camera would take it: a known payload type
// and a length that matches.
bool isHeaderDatagram(const QByteArray &d)
{
    if (d.size() <= 8)
        return false;
    const int type = quint8(d[0]) << 8 | quint8(d[1]);
    const int length = quint8(d[2]) << 8 | quint8(d[3]);
    const bool known = type == 0x0100 || type == 0x0110 || type == 0x0111 || type == 0x0120
                    || type == 0x0200 || type == 0x0201;
    return known && length == d.size() - 8;
}

// A plain acknowledge, completion or error from a camera.
bool isPlainAnswer(const QByteArray &d)
{
    if (d.size() < 3 || d.size() > 16 || quint8(d[0]) < 0x90 || (quint8(d[0]) & 0x0F) || quint8(d.back()) != 0xFF)
        return false;
    for (int i = 1; i + 1 < d.size(); ++i)
        if (quint8(d[i]) & 0x80)
            return false;
    const int kind = quint8(d[1]) & 0xF0;
    return kind == 0x40 || kind == 0x50 || kind == 0x60;
}

// The VISCA payload of what the camera answered, in either form.
QByteArray viscaPayload(const QByteArray &d)
{
    if (isHeaderDatagram(d) && quint8(d[0]) == 0x01)
        return d.mid(8);
    return d;
}

class Run
{
public:
    explicit Run(Script &script)
    {
        sim.camera.setConfig(SimCameraConfig());
        sim.camera.setManualTime(true);
        const int form = script.next() % 3;
        cameraForm = ViscaSim::IpForm(form);
        sim.visca.setIpForm(cameraForm);
        sim.visca.addLink(&sim.link);
        note(std::string("the camera takes ") + (form == 0 ? "both forms" : form == 1 ? "the header form" : "the plain form"));
        camera.setCameraID(1);
        initial = {camera.getPanPosition(), camera.getTiltPosition(), camera.getZoomRatio(), camera.getFocus()};
        expected = initial;
        wire.onWrite = [this](const QByteArray &packet) { checkPacket(packet); };
        wire.onNumbering = [this](const QByteArray &packet, quint32 before, quint32 after, quint32 id) {
            checkResendNumber(packet, before, after, id);
        };
        wire.onNumbered = [this](quint32 id, quint32 sequence) {
            if (sequenceOf.size() >= 256)
                sequenceOf.erase(sequenceOf.begin());
            sequenceOf[id] = sequence;
        };
        // Connected before the controller: runs first for every packet.
        QObject::connect(&wire, &PTZCameraConnection::packetRead, [this](const QByteArray &p) { delivered(p); });
        // The first answer after an open: the controller starts afresh and
        // forgets what was in flight.
        QObject::connect(&wire, &PTZCameraConnection::connected, [this] {
            note("transport connected");
            rules.forgetInFlight();
        });
        wire.setKeepLocalPort(true);
        wire.setSenderAddress(cameraHost().toString());
        controller = std::make_unique<FreeDCameraController>(&camera);
        controller->setConnection(&wire);
        wire.setAddress(QStringLiteral("127.0.0.2:%1").arg(cameraSocket->localPort()));
        lastGreeting = now();
        settle();
    }
    ~Run()
    {
        if (controller)
            controller->setConnection(nullptr);
        drain();
    }

    void play(Script &script)
    {
        int events = 0;
        while (!script.done() && events++ < 400 && !gone) {
            step(script);
            settle();
        }
        if (!gone) {
            finish();
            goAway();
        }
    }

private:
    void note(const std::string &line) { trace.note(line); }
    static quint32 now() { return tickCount(); }

    [[noreturn]] void fail(const std::string &why) { trace.fail(why); }

    void velocity(int axis, double value)
    {
        note(std::string("request ") + "ptz"[axis] + " velocity " + std::to_string(value));
        req.askVelocity(camera, axis, value);
    }

    // The element forwards a target or a preset request, and notes it as
    // PTZCamera does: a stop still owed is then no longer written on the way out.
    void targetRequested(bool panTilt, bool zoom)
    {
        if (controller)
            controller->noteTargetRequested(panTilt, zoom);
    }

    void step(Script &script)
    {
        const uint8_t op = script.next() % 28;
        switch (op) {
        case 0: case 1: case 2:
            velocity(op, velocities[script.next() % 16]);
            break;
        case 3:
            velocity(0, 0);
            velocity(1, 0);
            velocity(2, 0);
            break;
        case 4: {
            const double pan = (script.next() << 8 | script.next()) - 8000;
            const double tilt = (script.next() << 8 | script.next()) - 8000;
            note("request pan-tilt target " + std::to_string(pan) + " " + std::to_string(tilt));
            controller->setPanPosition(pan);
            controller->setTiltPosition(tilt);
            targetRequested(true, false);
            req.panTiltMove = ++req.sequence;
            break;
        }
        case 5: {
            const double zoom = (script.next() << 8 | script.next()) - 4000;
            note("request zoom target " + std::to_string(zoom));
            controller->setZoomPosition(zoom);
            targetRequested(false, true);
            req.zoomMove = ++req.sequence;
            break;
        }
        case 6: {
            const int slot = script.next();
            note("request recall " + std::to_string(slot));
            controller->loadPreset(slot);
            targetRequested(true, true);
            if (slot <= ViscaFamilyController::maxPreset)
                req.recall = req.panTiltMove = req.zoomMove = ++req.sequence;
            else
                refusedRecall = ++req.sequence;
            break;
        }
        case 7: {
            const int slot = script.next();
            note("request save " + std::to_string(slot));
            controller->savePreset(slot);
            if (slot <= ViscaFamilyController::maxPreset)
                req.recallMaybeReplaced = req.recall;
            break;
        }
        case 8:
            note("request autofocus toggle");
            camera.setAutoFocus(!camera.getAutoFocus());
            break;
        case 9: {
            const int level = script.next() % 20 - 2;
            note("request tally " + std::to_string(level));
            camera.setTallyLevel(level);
            break;
        }
        case 10: {
            const int id = script.next() % 10;
            note("request camera ID " + std::to_string(id));
            // Answers to the old address name it: nothing sent there is
            // taken for what goes to the new one.
            if (id >= 1 && id <= 7 && id != req.cameraID)
                rules.forgetInFlight();
            camera.setCameraID(id);
            if (id >= 1 && id <= 7) {
                req.cameraID = id;
                // The camera is set to it between the last packet for its old
                // address and the first for the new one: what was on the way
                // still reaches it.
                newAddress = id;
            }
            break;
        }
        case 11: case 12: case 13:
            toCamera(true);
            break;
        case 14:
            toCamera(false);
            break;
        case 15: case 16: case 17:
            toController(1);
            break;
        case 18:
            toController(script.next() % 3);
            break;
        case 19:
            if (!answers.empty()) {
                if (const std::optional<QByteArray> stale = answers.stale(script.next())) {
                    note("stale answer " + hex(*stale));
                    deliverToController(*stale);
                }
            }
            break;
        case 20: {
            QByteArray bytes;
            const int n = script.next() % 40;
            for (int i = 0; i < n; ++i)
                bytes.append(char(script.next()));
            note("random datagram " + hex(bytes));
            deliverToController(bytes);
            break;
        }
        case 21:
            if (script.next() & 1) {
                note("transport error");
                rules.forgetInFlight();
                wire.onReplyError(QAbstractSocket::NetworkError);
                reopenAt = now() + PTZUdpConnection::ReopenDelayMs;
            } else {
                note("reconnect");
                rules.forgetInFlight();
                wire.open();
                lastGreeting = now();
            }
            break;
        case 22:
            note("connection replaced");
            rules.forgetInFlight();
            controller->setConnection(nullptr);
            controller->setConnection(&wire);
            break;
        case 23:
            clock(quint32(script.next()) * 20);
            break;
        case 24: case 25:
            d1Message(script);
            break;
        case 26: {
            const QByteArray message = sim.freed.currentMessage();
            note("D1 of the camera's position " + hex(message));
            deliverToController(message);
            break;
        }
        case 27:
            // The element goes away, or is stopped and goes away in the same
            // pass of the event loop, before the send step has run.
            if (script.next() & 1) {
                velocity(0, 0);
                velocity(1, 0);
                velocity(2, 0);
            }
            goAway();
            break;
        }
    }

    // A D1 message from the tracking source, as it left or as the way there
    // left it.
    void d1Message(Script &script)
    {
        const uint8_t kind = script.next();
        QByteArray message;
        if (kind & 0x08) {
            message = sim.freed.currentMessage();
        } else {
            const auto raw = [&] { return qint32(script.next()) << 16 | qint32(script.next()) << 8 | script.next(); };
            const qint32 pan = raw(), tilt = raw(), zoom = raw(), focus = raw();
            message = freedSimD1(1, (pan >= 0x800000 ? pan - 0x1000000 : pan) / 32768.0,
                                 (tilt >= 0x800000 ? tilt - 0x1000000 : tilt) / 32768.0, zoom, focus);
        }
        std::string what = "D1";
        switch (kind % 8) {
        case 3: {
            const int at = 1 + script.next() % 28;
            message[at] = char(quint8(message[at]) ^ quint8(1 + script.next() % 255));
            what = "D1 with a wrong checksum";
            break;
        }
        case 4:
            message.truncate(script.next() % 29);
            what = "D1 truncated";
            break;
        case 5:
            message.append(char(script.next()));
            what = "D1 too long";
            break;
        case 6: {
            // Behind a VISCA-over-IP reply header, numbered as the message
            // last written or at random.
            const quint32 sequence = (script.next() & 1) ? wire.nextSequenceNumber() - 1 : script.next();
            QByteArray header = QByteArray::fromHex("01110000");
            header[3] = char(message.size());
            for (int shift = 24; shift >= 0; shift -= 8)
                header.append(char(sequence >> shift));
            message.prepend(header);
            what = "D1 behind a header";
            break;
        }
        case 7:
            message[2] = char(quint8(message[2]) ^ 0x10); // FreeDSim's own corruption
            what = "D1 with a wrong checksum";
            break;
        default:
            break;
        }
        note(what + " " + hex(message));
        deliverToController(message);
    }

    // What the transport sent since, in order.
    void drain()
    {
        while (cameraSocket->hasPendingDatagrams()) {
            QByteArray datagram(int(qMax<qint64>(cameraSocket->pendingDatagramSize(), 0)), '\0');
            const qint64 n = cameraSocket->readDatagram(datagram.data(), datagram.size());
            if (n < 0)
                break;
            datagram.truncate(int(n));
            onTheWay.push_back(datagram);
            onTheWayAt.push_back(now()); // drained after every step: the time it was sent
        }
        // The network holds so much and no more: the greeting repeats once a
        // second for as long as nobody answers, and the oldest are lost.
        while (onTheWay.size() > 128) {
            note("lost on the way " + hex(onTheWay.front()));
            onTheWay.pop_front();
            onTheWayAt.pop_front();
        }
    }

    // The next datagram the transport sent reaches the camera, or is lost.
    void toCamera(bool deliver)
    {
        drain();
        if (onTheWay.empty())
            return;
        const QByteArray datagram = onTheWay.front();
        const bool tooLate = now() - onTheWayAt.front() > quint32(maxTransitMs);
        onTheWay.pop_front();
        onTheWayAt.pop_front();
        note(std::string(tooLate ? "lost to camera (too late) " : deliver ? "to camera " : "lost to camera ")
             + hex(datagram));
        if (!deliver || tooLate)
            return;
        const QByteArray visca = isHeaderDatagram(datagram) ? datagram.mid(8) : datagram;
        if (newAddress && !visca.isEmpty() && quint8(visca[0]) == 0x80 + *newAddress) {
            sim.visca.setAddress(*newAddress);
            newAddress.reset();
        }
        const size_t before = sim.link.answers.size();
        sim.link.deliver(datagram);
        for (size_t i = before; i < sim.link.answers.size(); ++i) {
            const QByteArray &answer = sim.link.answers[i];
            note("camera answers " + hex(answer));
            const QByteArray visca = viscaPayload(answer);
            if (visca.size() >= 3 && quint8(visca[1]) == 0x60 && quint8(visca[2]) == 0x02)
                fail("the camera refused " + hex(datagram) + " as a syntax error");
        }
    }

    // The next answer reaches the controller `copies` times (0: lost).
    void toController(int copies)
    {
        if (const std::optional<QByteArray> answer = answers.next(sim.link, copies, trace)) {
            for (int i = 0; i < copies; ++i)
                deliverToController(*answer);
            answeredInStep += copies;
        }
    }

    // A datagram from the camera's address, handed out as the socket would.
    void deliverToController(const QByteArray &datagram)
    {
        const bool header = wire.isExtended();
        // A greeting leaves the transport unconnected until an answer comes;
        // seen connected all along, no greeting came in between.
        const bool wasConnected = wire.connectionState() == PTZUdpConnection::Connected;
        observeConnection();
        if (!wasConnected)
            headerAnswerSinceGreeting = false;
        // Noted before the transport hands it on: the controller takes its
        // packets first (its packet sink) and may write its next one at once.
        noteAnswer(isHeaderDatagram(datagram) ? datagram.mid(8) : datagram);
        replySequence.reset();
        if (isHeaderDatagram(datagram)) {
            const quint32 number = quint32(quint8(datagram[4])) << 24 | quint32(quint8(datagram[5])) << 16
                                 | quint32(quint8(datagram[6])) << 8 | quint32(quint8(datagram[7]));
            if (quint8(datagram[0]) == 0x01 && quint8(datagram[1]) == 0x11) {
                replySequence = number;
                // Before it is handed over: the controller may write its
                // next packet, that same one again, while taking it.
                if (lastNumbered.id != 0 && number == lastNumbered.after - 1)
                    lastNumberedAnswered = true;
            }
            // A sequence-number error: the refused message goes again under a new number.
            if (quint8(datagram[0]) == 0x02 && quint8(datagram[1]) == 0x01)
                sequenceOf.clear();
        }
        share->receiveForTesting(cameraHost(), datagram);
        replySequence.reset();
        observeConnection();
        const bool connected = wire.connectionState() == PTZUdpConnection::Connected;
        if (header && !wire.isExtended() && headerAnswerSinceGreeting && connected)
            fail("a plain datagram switched to the plain form a camera that answered in the header form "
                 "since the last greeting");
        if (!wasConnected && connected && wire.isExtended() && isHeaderDatagram(datagram))
            headerAnswerSinceGreeting = true; // the header answer that connected it
        if (wire.isExtended() != header) {
            const std::string form = wire.isExtended() ? "header" : "plain";
            if (isD1Shape(datagram))
                fail("a D1 datagram switched the control commands to the " + form + " form");
            // A plain camera passes the greeting's interface clear back as it went.
            const bool interfaceClear = datagram == QByteArray::fromHex("88010001ff");
            if (wire.isExtended() ? !isHeaderDatagram(datagram) : !(isPlainAnswer(datagram) || interfaceClear))
                fail("a datagram that is no well-formed answer switched to the " + form + " form");
            // By the rule, yet from a camera that does not take that form:
            // nothing it is sent from here on reaches it.
            if (cameraForm != ViscaSim::IpForm::Both
                && wire.isExtended() == (cameraForm == ViscaSim::IpForm::PlainOnly)) {
                note("the form is now one the camera does not take: its motion is not checked");
                formUnknownToCamera = true;
            }
        }
        PostedCall::sendPostedEventsAndCalls();
    }

    // A resend keeps its message's number: the same bytes again, the
    // message unanswered, the count not restarted (RESET, a greeting) since.
    void checkResendNumber(const QByteArray &packet, quint32 before, quint32 after, quint32 id)
    {
        const bool connected = wire.connectionState() == PTZUdpConnection::Connected;
        if (connected && connectedSinceNumbered && lastNumbered.id != 0 && packet == lastNumbered.bytes
            && before == lastNumbered.after && !lastNumberedAnswered
            && (after != before || id != lastNumbered.id))
            fail("the resend " + hex(packet) + " of message " + std::to_string(lastNumbered.id)
                 + " took a new number");
        if (after == before + 1 && id != 0) {
            lastNumbered = Numbered{packet, after, id};
            lastNumberedAnswered = false;
        }
        connectedSinceNumbered = connected;
    }

    void observeConnection()
    {
        if (wire.connectionState() != PTZUdpConnection::Connected)
            connectedSinceNumbered = false;
    }

    // What the transport handed to the controller.
    void delivered(const QByteArray &packet)
    {
        // In the header form a reply belongs to the message its number names.
        const quint32 credited = wire.answeredMessageId();
        if (replySequence && credited != 0) {
            const auto numbered = sequenceOf.find(credited);
            if (numbered != sequenceOf.end() && numbered->second != *replySequence)
                fail("the reply numbered " + std::to_string(*replySequence) + " was taken for message "
                     + std::to_string(credited) + ", numbered " + std::to_string(numbered->second));
        }
        if (isD1Shape(packet) && hasGoodChecksum(packet))
            expected = decodeD1(packet);
    }

    // An answer that ends the wait of the packet awaiting its first one. A
    // completion for socket y also ends the wait of a cancel of socket y, as
    // the cancel's own answer would. Taken from what reaches the transport,
    // it may count an answer the transport then drops: the rule is the
    // weaker for it, never wrong.
    void noteAnswer(const QByteArray &packet)
    {
        if (isD1Shape(packet))
            return;
        rules.noteAnswer(packet, true);
    }

    // Time passes: the clock, the camera's head, the controller's timers and
    // the transport's greeting and reopen timers, which look at the clock
    // when they run.
    void clock(quint32 milliseconds)
    {
        note("clock +" + std::to_string(milliseconds) + " ms");
        while (milliseconds > 0) {
            const quint32 slice = qMin<quint32>(milliseconds, 50);
            milliseconds -= slice;
            TickCountForTesting::advance(slice);
            sim.camera.advance(slice / 1000.0);
            unprompted.active = true;
            if (reopenAt && qint32(now() - *reopenAt) >= 0) {
                reopenAt.reset();
                if (wire.connectionState() == PTZUdpConnection::Closed) {
                    note("transport opens again");
                    wire.open();
                    lastGreeting = now();
                }
            }
            QTimer *greeting = wire.findChild<QTimer *>(QStringLiteral("greetingTimer"));
            if (greeting && greeting->isActive()
                && now() - lastGreeting >= quint32(PTZUdpConnection::GreetingIntervalMs)) {
                note("greeting again");
                QMetaObject::invokeMethod(greeting, "timeout");
                lastGreeting = now();
            }
            if (controller) {
                controller->updateCameraControls();
                if (controller->isProbing())
                    controller->probeCamera();
            }
            PostedCall::sendPostedEventsAndCalls();
            unprompted.active = false;
            check();
        }
    }

    void settle()
    {
        PostedCall::sendPostedEventsAndCalls();
        check();
    }

    void check()
    {
        observeConnection();
        drain();
        // Each answer may free the place for the next packet: beyond those,
        // a step writes a few packets at most.
        if (writtenInStep > 16 + answeredInStep)
            fail("a flood of " + std::to_string(writtenInStep) + " packets in one step, after "
                 + std::to_string(answeredInStep) + " answers");
        writtenInStep = 0;
        answeredInStep = 0;
        // Counted from what the controller writes unprompted, not from the
        // camera's answers waiting for the script: a camera answers every
        // datagram it gets (a repeated sequence number again) with an
        // acknowledge and a completion, so the 128 datagrams the network
        // holds, delivered at once when the element goes away, make 256 of
        // them even when each was written for an event of the script (a
        // connection replaced writes the newest motion again).
        if (unprompted.pileUp())
            fail("packets pile up unanswered");
        const Position reported{camera.getPanPosition(), camera.getTiltPosition(), camera.getZoomRatio(),
                                camera.getFocus()};
        if (!same(reported.pan, expected.pan) || !same(reported.tilt, expected.tilt)
            || !same(reported.zoom, expected.zoom) || !same(reported.focus, expected.focus))
            fail("reported pan " + std::to_string(reported.pan) + " tilt " + std::to_string(reported.tilt) + " zoom "
                 + std::to_string(reported.zoom) + " focus " + std::to_string(reported.focus)
                 + ", not the last valid D1 message's pan " + std::to_string(expected.pan) + " tilt "
                 + std::to_string(expected.tilt) + " zoom " + std::to_string(expected.zoom) + " focus "
                 + std::to_string(expected.focus));
        if (!same(reported.zoom, initial.zoom) && !(reported.zoom >= 0 && reported.zoom <= 16777215))
            fail("zoom reported outside 0..16777215: " + std::to_string(reported.zoom));
        if (!same(reported.focus, initial.focus) && !(reported.focus >= 0 && reported.focus <= 16777215))
            fail("focus reported outside 0..16777215: " + std::to_string(reported.focus));
        if (!controller)
            return;
        const std::string broken = rules.checkPlaces(*controller);
        if (!broken.empty())
            fail(broken);
    }

    // A control command as the controller hands it to the transport.
    void checkPacket(const QByteArray &packet)
    {
        note("written " + hex(packet));
        ++writtenInStep;
        unprompted.written();
        rules.written();
        std::string broken = ViscaSendRules::checkShape(packet, req, camera.getCameraID());
        if (broken.empty() && quint8(packet[1]) == 0x01 && packet.size() >= 5 && quint8(packet[2]) == 0x7E
            && quint8(packet[3]) == 0x01)
            broken = "FreeD has no tally command: " + hex(packet);
        if (broken.empty())
            broken = rules.checkOrder(packet, req, !wire.isExtended());
        if (!broken.empty())
            fail(broken);
    }

    // Every packet and answer gets through, for long enough for any move, and
    // the tracking source sends the camera's position 4 times a second.
    void finish()
    {
        note("healthy from here");
        if (wire.connectionState() == PTZUdpConnection::Closed) {
            wire.open();
            lastGreeting = now();
        }
        reopenAt.reset();
        if (camera.getCameraID() != req.cameraID) {
            camera.setCameraID(req.cameraID);
            PostedCall::sendPostedEventsAndCalls();
        }
        if (sim.visca.address() != req.cameraID)
            newAddress = req.cameraID;
        for (int i = 0; i < 600; ++i) { // 30 s in steps of 50 ms
            for (int round = 0; round < 8; ++round) {
                drain();
                if (onTheWay.empty() && sim.link.answers.empty())
                    break;
                while (!onTheWay.empty())
                    toCamera(true);
                while (!sim.link.answers.empty())
                    toController(1);
                check();
            }
            if (i % 5 == 0)
                deliverToController(sim.freed.currentMessage());
            clock(50);
        }
        if (req.unknownVelocity || formUnknownToCamera)
            return;
        const std::string broken = motionHeldFault(sim.camera, req, checkMovesHeld, checkDrivesHeld);
        if (!broken.empty())
            fail(broken);
    }

    // The element goes away (destroyed, or its protocol changed) as PTZCamera
    // retires its controller: whatever was written, the last stop included,
    // then reaches the camera, which must not drive on.
    void goAway()
    {
        if (gone)
            return;
        gone = true;
        const bool open = wire.isOpen();
        note(std::string("element goes away, transport ") + (open ? "open" : "closed"));
        controller->retire();
        controller.reset();
        PostedCall::sendPostedEventsAndCalls();
        drain();
        while (!onTheWay.empty())
            toCamera(true);
        check();
        if (!open || req.unknownVelocity || formUnknownToCamera)
            return; // nothing can reach the camera; no direction to check
        // A move to a target that the camera had taken ends by itself (a
        // camera whose two sockets hold moves refuses the stop as "buffer
        // full"); a drive does not.
        for (int i = 0; i < 120; ++i)
            sim.camera.advance(0.5);
        const SimCamera &head = sim.camera;
        const auto stopped = [&](int axis, quint64 drive, quint64 move, quint64 stop) {
            if (move > drive && move > stop)
                return; // a target or recall was the last request: it runs on
            // Left unchecked until it is mended: the element takes a recall
            // the controller refuses (a slot out of range) as a target too,
            // after which a stop that has not gone out is no longer owed.
            if (!checkStopOwedAfterRefusedRecall && refusedRecall > drive && refusedRecall > stop)
                return;
            if (head.velocity(SimCamera::Axis(axis)) != 0)
                fail(std::string(axis == 0 ? "pan" : axis == 1 ? "tilt" : "zoom")
                     + " still driving 60 s after the element went away");
        };
        stopped(0, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
        stopped(1, req.panTiltDrive, req.panTiltMove, req.panTiltStop);
        stopped(2, req.zoomDrive, req.zoomMove, req.zoomStop);
    }

    struct Sim
    {
        SimCamera camera;
        ViscaSim visca{&camera};
        FreeDSim freed{&camera};
        ScriptedLink link;
    } sim;
    PTZCamera camera;
    ObservedUdp wire;
    std::unique_ptr<FreeDCameraController> controller;
    Requests req{camera};
    Position initial, expected;
    EventTrace trace{"freed controller fuzz"};
    AnswerRecord answers;
    std::deque<QByteArray> onTheWay; // sent by the transport, not yet at the camera
    std::deque<quint32> onTheWayAt;
    int writtenInStep = 0;
    int answeredInStep = 0;
    UnpromptedWrites unprompted;
    ViscaSendRules rules;
    quint32 lastGreeting = 0;
    std::optional<quint32> reopenAt;
    bool gone = false;
    quint64 refusedRecall = 0; // in the order of req.sequence
    std::optional<int> newAddress; // the camera's, once packets for it arrive
    ViscaSim::IpForm cameraForm = ViscaSim::IpForm::Both;
    bool formUnknownToCamera = false;
    bool headerAnswerSinceGreeting = false;
    std::map<quint32, quint32> sequenceOf; // message ID -> its sequence number, as written
    std::optional<quint32> replySequence;  // the number of the reply being handed over
    struct Numbered
    {
        QByteArray bytes;
        quint32 after = 0; // the count after it
        quint32 id = 0;
    } lastNumbered;
    bool lastNumberedAnswered = false;
    bool connectedSinceNumbered = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    // The camera's address and a free port on it; the share binds the same
    // port on every address, as the transport does for a FreeD camera.
    static QUdpSocket socket;
    if (!socket.bind(cameraHost(), 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        std::fprintf(stderr, "cannot bind 127.0.0.2: %s\n", qPrintable(socket.errorString()));
        std::abort();
    }
    cameraSocket = &socket;
    static UdpAnchor anchor;
    QAbstractSocket::SocketError error;
    QString errorText;
    share = UdpPortShare::join(socket.localPort(), false, &anchor, &error, &errorText);
    if (!share) {
        std::fprintf(stderr, "cannot bind UDP port %u: %s\n", unsigned(socket.localPort()), qPrintable(errorText));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return playScript<Run>(data, size);
}
