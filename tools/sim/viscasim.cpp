/*
 * Answers VISCA requests on behalf of a simulated camera. Bytes from a stream or a datagram are
 * cut into packets, checked for address and form, and then run as a command, inquiry, cancel or
 * broadcast; a Route travels with each packet so that its answers go back in the form it came in.
 * A command that takes time leaves its job id and Route in one of two sockets, and the camera's
 * job signals later look the socket up to send the completion or the cancellation. Behind the IP
 * header, a record per sender tracks sequence numbers and keeps the latest answers for a resend.
 */
#include "viscasim.h"

#include "simcamera.h"

#include <cmath>

namespace {

// Counts the start byte and the closing FF.
constexpr int MaxPacket = 16;
constexpr int MaxBufferedStream = 64;

// VISCA-over-IP payload types.
constexpr quint16 ViscaCommand = 0x0100;
constexpr quint16 ViscaInquiry = 0x0110;
constexpr quint16 ViscaReply = 0x0111;
constexpr quint16 ViscaSetting = 0x0120;
constexpr quint16 ControlCommand = 0x0200;
constexpr quint16 ControlReply = 0x0201;

// The casts to quint8 matter where char is signed: a byte such as 81h would otherwise be extended
// with ones and spoil the upper bits. The caller makes sure that both bytes exist.
quint16 be16(const QByteArray &b, int at)
{
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

quint32 be32(const QByteArray &b, int at)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16)
        | (quint32(quint8(b[at + 2])) << 8) | quint32(quint8(b[at + 3]));
}

void putBe16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

void putBe32(QByteArray &b, quint32 v)
{
    putBe16(b, quint16(v >> 16));
    putBe16(b, quint16(v & 0xFFFF));
}

// Four bytes of one nibble each, most significant first; -1 when a byte has
// its high nibble set (a malformed parameter).
int nibbles(const QByteArray &p, int at)
{
    // The result is unsigned, 0 to 65535: 0F 0F 09 0C gives FF9Ch, or 65436. Signs are left to the
    // caller. All four bytes must exist, which execute() ensures by testing the packet length
    // first.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const quint8 b = quint8(p[at + i]);
        if (b > 0x0F)
            return -1;
        v = (v << 4) | b;
    }
    return v;
}

// The reverse of nibbles(): 1234h becomes 01 02 03 04. No byte exceeds 0Fh, so a value cannot be
// mistaken for a start byte or the FF terminator.
void appendNibbles(QByteArray &out, int value)
{
    const quint16 v = quint16(value);
    out.append(char((v >> 12) & 0x0F));
    out.append(char((v >> 8) & 0x0F));
    out.append(char((v >> 4) & 0x0F));
    out.append(char(v & 0x0F));
}

// A 16-bit wire value as a position within [min, max]: taken as two's
// complement when only the negative reading lies in range.
double fromWire(int v16, double min, double max)
{
    // With a range of -2000 to 2000, 65436 is above the maximum and 65436 - 65536 = -100 fits, so
    // -100 is returned. A value that fits neither way is returned unsigned and still out of range.
    if (v16 > max && v16 - 65536 >= min)
        return v16 - 65536;
    return v16;
}

// Rounds to the nearest whole unit and keeps the low 16 bits, so -100 becomes FF9Ch, which
// fromWire() can turn back.
int toWire(double position)
{
    return int(std::lround(position)) & 0xFFFF;
}

// A VISCA speed byte as a rate: `top` (18h pan, 14h tilt) is full speed.
double rateOf(const SimCamera &cam, char speed, int top)
{
    const SimCameraConfig &cfg = cam.config();
    // Speed 0 counts as 1 and anything above `top` as `top`, so lenient mode's larger speeds mean
    // full speed. Pan speed 0Ch is 12/24, half the maximum rate.
    const double fraction = qBound(1, int(quint8(speed)), top) / double(top);
    return fraction * cfg.maxDegreesPerSecond * cfg.unitsPerDegree;
}

} // namespace

QByteArrayList viscaSimFrame(QByteArray &buffer)
{
    // `start` is the index of the open packet's first byte, or -1 outside a packet; `consumed` is
    // how many leading bytes can be dropped. While a packet is open, `consumed` stays at its
    // start, so the next call sees it from its first byte.
    QByteArrayList packets;
    int start = -1;
    int consumed = 0;
    for (int i = 0; i < buffer.size(); ++i) {
        const quint8 b = quint8(buffer[i]);
        if (b == 0xFF) {
            if (start >= 0) {
                const int length = i - start + 1;
                // A lone start byte with its FF makes 2 bytes and is dropped without an answer.
                if (length >= 3 && length <= MaxPacket)
                    packets.append(buffer.mid(start, length));
            }
            start = -1;
            consumed = i + 1;
        } else if (b & 0x80) {
            start = i; // a new header abandons an unfinished packet
            consumed = i;
        } else if (start < 0) {
            // A packet with its start at 0 must have FF at index 15 at the latest. Any other byte
            // there drops the packet, and its remaining bytes are skipped until a new start byte.
            consumed = i + 1; // cannot start a packet
        } else if (i - start + 1 >= MaxPacket) {
            start = -1; // too long to be a packet: resynchronise
            consumed = i + 1;
        }
    }
    buffer.remove(0, consumed);
    if (buffer.size() > MaxBufferedStream)
        buffer.clear();
    return packets;
}

// Both signals lead to onJobEnded(), which finds the socket holding the job; the flag picks
// completion or cancellation as the answer.
ViscaSim::ViscaSim(SimCamera *camera, QObject *parent) : SimFrontEnd(camera, parent)
{
    connect(camera, &SimCamera::jobFinished, this, [this](int job) { onJobEnded(job, true); });
    connect(camera, &SimCamera::jobAborted, this, [this](int job) { onJobEnded(job, false); });
}

int ViscaSim::busySockets() const
{
    // A job id of 0 marks a free socket, here and in freeSocket().
    int n = 0;
    for (const Socket &s : m_sockets)
        n += s.job != 0 ? 1 : 0;
    return n;
}

void ViscaSim::resetState()
{
    // Running jobs are cancelled before their ids are lost. Forgetting the peers also forgets
    // their sequence numbers, so the next message from each is accepted with any number. Address,
    // version, strictness, missing features and the counters stay as they are.
    for (Socket &s : m_sockets) {
        if (s.job != 0)
            camera()->cancelJob(s.job);
        s = Socket();
    }
    m_streams.clear();
    m_peers.clear();
}

QStringList ViscaSim::knownFeatures()
{
    return {QStringLiteral("tally"), QStringLiteral("focus"), QStringLiteral("cancel"),
            QStringLiteral("zoom"), QStringLiteral("preset"), QStringLiteral("position"),
            QStringLiteral("zoomposition"), QStringLiteral("version")};
}

QStringList ViscaSim::setLacks(const QStringList &features)
{
    // Each call replaces the earlier list. Only known names are stored, so the empty string that
    // featureOf() gives for other packets cannot match; empty names are skipped rather than
    // reported as unknown.
    QStringList unknown;
    m_lacks.clear();
    for (const QString &f : features) {
        if (f.isEmpty())
            continue;
        if (knownFeatures().contains(f))
            m_lacks.append(f);
        else
            unknown.append(f);
    }
    return unknown;
}

// Tally and focus are matched without looking at the kind byte, so lacking them refuses both the
// command and the inquiry. The other entries name one kind, so "zoom" leaves the zoom position
// inquiry working.
QString ViscaSim::featureOf(const QByteArray &p)
{
    if (p.size() == 3 && (quint8(p[1]) & 0xF0) == 0x20)
        return QStringLiteral("cancel");
    // Five bytes is the shortest command or inquiry tested below, and it makes p[4] readable.
    if (p.size() < 5)
        return QString();
    const quint8 kind = quint8(p[1]), c1 = quint8(p[2]), c2 = quint8(p[3]);
    if (c1 == 0x7E && c2 == 0x01 && quint8(p[4]) == 0x0A)
        return QStringLiteral("tally");
    if (c1 == 0x04 && c2 == 0x38)
        return QStringLiteral("focus");
    if (kind == 0x01 && c1 == 0x04 && (c2 == 0x07 || c2 == 0x47))
        return QStringLiteral("zoom");
    if (kind == 0x01 && c1 == 0x04 && c2 == 0x3F)
        return QStringLiteral("preset");
    if (kind == 0x09 && c1 == 0x06 && c2 == 0x12)
        return QStringLiteral("position");
    if (kind == 0x09 && c1 == 0x04 && c2 == 0x47)
        return QStringLiteral("zoomposition");
    if (kind == 0x09 && c1 == 0x00 && c2 == 0x02)
        return QStringLiteral("version");
    return QString();
}

bool ViscaSim::speedsValid(const QByteArray &p) const
{
    // Pan 01-18h, tilt 01-14h; a drive may carry 00 for an axis it stops.
    const quint8 pan = quint8(p[4]), tilt = quint8(p[5]);
    const int panTop = m_strict ? 0x18 : 0x7F, tiltTop = m_strict ? 0x14 : 0x7F;
    // Only a drive has direction bytes at 6 and 7; in an absolute or relative move those places
    // hold position nibbles. The caller has checked the length, so both exist.
    const bool drive = quint8(p[3]) == 0x01;
    const bool panStops = drive && quint8(p[6]) == 0x03;
    const bool tiltStops = drive && quint8(p[7]) == 0x03;
    if (pan > panTop || tilt > tiltTop)
        return false;
    if (!m_strict)
        return true;
    // A strict drive with pan speed 00 and pan direction 03 passes, while 00 with direction 01
    // fails. An absolute or relative move needs both speeds above 0.
    return (pan != 0 || panStops) && (tilt != 0 || tiltStops);
}

void ViscaSim::handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from)
{
    if (link->isStream())
        handleStream(bytes, link);
    else
        handleDatagram(bytes, link, from);
}

void ViscaSim::handleStream(const QByteArray &bytes, SimLink *link)
{
    // The buffer is kept per link, so a packet split over several reads is joined and two lines do
    // not mix their bytes.
    QByteArray &buffer = m_streams[link];
    buffer.append(bytes);
    const QByteArrayList packets = viscaSimFrame(buffer);
    Route route;
    route.link = link;
    for (const QByteArray &packet : packets) {
        if (hear(packet))
            handlePacket(packet, route);
    }
}

void ViscaSim::handleDatagram(const QByteArray &datagram, SimLink *link, const SimPeer &from)
{
    Route route;
    route.link = link;
    route.peer = from;
    if (datagram.isEmpty())
        return;

    const quint8 first = quint8(datagram[0]);
    // These are the high bytes of the header's payload types, 01xx and 02xx. A plain packet starts
    // with bit 7 set, so the first byte is enough to tell the forms apart.
    if (first == 0x01 || first == 0x02) {
        if (m_ipForm == IpForm::PlainOnly || datagram.size() < 8)
            return;
        if (!hear(datagram))
            return;
        route.header = true;
        route.sequence = be32(datagram, 4);
        const quint16 type = be16(datagram, 0);
        const int length = be16(datagram, 2);
        const QByteArray payload = datagram.mid(8);
        // The length field counts only the bytes after the 8-byte header. This is checked before
        // the sender's record is touched, so a bad length uses up no sequence number.
        if (length != payload.size() || payload.isEmpty()) {
            replyControl(route, QByteArray::fromHex("0f02")); // message length error
            return;
        }
        // Keyed by address and port, so two controllers on one host count separately. The record
        // is created on first contact.
        Peer &peer = m_peers[from.toString()];
        if (type == ControlCommand) {
            if (quint8(payload[0]) == 0x01) { // RESET: the next message is number 0
                peer = Peer();
                peer.started = true;
                // The unsigned sum last + 1 wraps round to 0, so number 0 passes the order check
                // below. Replacing the record has also cleared `refusing` and the old answers.
                peer.last = 0xFFFFFFFFu;
                replyControl(route, QByteArray(1, char(0x01)));
            }
            return;
        }
        // The three types are treated alike from here on; the packet inside decides whether it is
        // a command or an inquiry.
        if (type != ViscaCommand && type != ViscaInquiry && type != ViscaSetting)
            return;
        if (peer.started && route.sequence == peer.last && !peer.refusing) {
            // A resend of the message just taken up: its answers again.
            const QByteArrayList again = peer.answers;
            // For a command still running this repeats just the acknowledgement; the completion
            // follows when the job ends.
            for (const QByteArray &a : again)
                answer(route.link, route.peer, a);
            return;
        }
        // A sender's first message may carry any number. After number 4, number 6 is an anomaly; a
        // strict camera then refuses number 5 as well, since `refusing` lasts until a RESET. Each
        // refused message is counted. Lenient mode goes on and counts from the new number.
        if (peer.started && (peer.refusing || route.sequence != peer.last + 1)) {
            ++m_sequenceAnomalies;
            if (m_strict) {
                peer.refusing = true;
                replyControl(route, QByteArray::fromHex("0f01"));
                return;
            }
        }
        // The record is updated before the packet is handled, because reply() stores an answer
        // only when its sequence number equals `last`.
        peer.started = true;
        peer.last = route.sequence;
        peer.answers.clear();
        QByteArray inner = payload;
        const QByteArrayList packets = viscaSimFrame(inner);
        // A malformed payload has already used up its number, and the error is stored like other
        // answers, so a resend gets it again.
        if (packets.size() != 1 || packets.first().size() != payload.size()) {
            reply(route, replyHeader(0x60, 0x02)); // not one whole VISCA packet
            return;
        }
        handlePacket(packets.first(), route);
        return;
    }

    if (!(first & 0x80) || m_ipForm == IpForm::HeaderOnly)
        return;
    // A plain datagram may hold several packets. An unfinished one at its end is lost with this
    // local buffer, unlike on a stream.
    QByteArray inner = datagram;
    for (const QByteArray &packet : viscaSimFrame(inner)) {
        if (hear(packet))
            handlePacket(packet, route);
    }
}

QByteArray ViscaSim::replyHeader(quint8 a, quint8 b) const
{
    QByteArray out;
    out.append(char(((m_address + 8) << 4) & 0xF0)); // 90 for camera 1
    out.append(char(a));
    // FF stands for "no second byte", since it is the terminator and cannot be a value inside a
    // packet. For camera 1, replyHeader(0x41) gives 90 41 FF and replyHeader(0x60, 0x02) gives 90
    // 60 02 FF.
    if (b != 0xFF)
        out.append(char(b));
    out.append(char(0xFF));
    return out;
}

void ViscaSim::reply(const Route &route, QByteArray payload)
{
    // The answer repeats the request's sequence number: an acknowledgement of message 5 is 01 11
    // 00 03 00 00 00 05 90 41 FF. Plain and serial routes get the bare packet.
    if (route.header) {
        QByteArray framed;
        putBe16(framed, ViscaReply);
        putBe16(framed, quint16(payload.size()));
        putBe32(framed, route.sequence);
        framed.append(payload);
        payload = framed;
        // Kept for a resend of the same message, completions included.
        auto it = m_peers.find(route.peer.toString());
        // A late completion still goes out with its own number, but is not stored once a newer
        // message has replaced `last`; it would otherwise be replayed as an answer to the wrong
        // message.
        if (it != m_peers.end() && it->last == route.sequence && it->answers.size() < 4)
            it->answers.append(payload);
    }
    answer(route.link, route.peer, payload);
}

void ViscaSim::replyControl(const Route &route, const QByteArray &payload)
{
    // Control replies are not stored in the sender's record, so they are not part of what a resend
    // repeats.
    QByteArray framed;
    putBe16(framed, ControlReply);
    putBe16(framed, quint16(payload.size()));
    putBe32(framed, route.sequence);
    framed.append(payload);
    answer(route.link, route.peer, framed);
}

void ViscaSim::handlePacket(const QByteArray &packet, const Route &route)
{
    // The low half of the start byte is the receiver: 81 is camera 1, 88 is everyone. setAddress()
    // keeps the camera's own address within 0 to 7, so it cannot clash with the broadcast value.
    const int receiver = quint8(packet[0]) & 0x0F;
    if (receiver == 0x08) {
        handleBroadcast(packet, route);
        return;
    }
    if (receiver != m_address)
        return; // for another camera on the chain
    // Counted before the checks below, so packets answered with an error count too; broadcasts and
    // packets for other cameras do not.
    ++m_executed;
    for (int i = 1; i + 1 < packet.size(); ++i) {
        if (quint8(packet[i]) & 0x80) { // only the start byte and FF have bit 7
            reply(route, replyHeader(0x60, 0x02));
            return;
        }
    }
    // Tested before the power state and the sockets, so a missing feature gets a syntax error even
    // while the camera is off or busy.
    if (!m_lacks.isEmpty() && m_lacks.contains(featureOf(packet))) {
        reply(route, replyHeader(0x60, 0x02)); // this model does not have it
        return;
    }
    const quint8 kind = quint8(packet[1]);
    if (packet.size() == 3 && (kind & 0xF0) == 0x20) {
        handleCancel(kind & 0x0F, route);
        return;
    }
    // execute() reads bytes 2 and 3 without a check of its own, so nothing shorter than 4 bytes
    // may pass.
    if (packet.size() < 4) {
        reply(route, replyHeader(0x60, 0x01)); // message length error
        return;
    }
    if (kind == 0x01)
        handleCommand(packet, route);
    else if (kind == 0x09)
        handleInquiry(packet, route);
    else
        reply(route, replyHeader(0x60, 0x02));
}

void ViscaSim::handleBroadcast(const QByteArray &packet, const Route &route)
{
    // Broadcasts take no command socket and work with the power off. Those matching neither form
    // below get no answer.
    if (packet.size() == 4 && quint8(packet[1]) == 0x30 && quint8(packet[2]) == 0x01) {
        // Address set: this camera takes address 1 and passes 2 on.
        m_address = 1;
        reply(route, QByteArray::fromHex("883002ff"));
        return;
    }
    if (packet == QByteArray::fromHex("88010001ff")) {
        // Interface clear: empty both sockets without answers, pass it back.
        for (Socket &s : m_sockets) {
            if (s.job != 0)
                camera()->cancelJob(s.job);
            s = Socket();
        }
        reply(route, packet);
    }
}

// Returns the socket number as it appears on the wire, 1 or 2, lowest first, or 0 when both are
// taken; the array index is one less.
int ViscaSim::freeSocket() const
{
    for (int i = 0; i < 2; ++i) {
        if (m_sockets[i].job == 0)
            return i + 1;
    }
    return 0;
}

void ViscaSim::handleCommand(const QByteArray &packet, const Route &route)
{
    // The tests run in a fixed order: simulated busy, power, free socket, syntax. The first to
    // fail gives the error, and the command is not executed.
    if (faults().refuseAsBusy()) {
        reply(route, replyHeader(0x60, 0x03));
        return;
    }
    const bool powerCommand = packet.size() == 6 && quint8(packet[2]) == 0x04 && quint8(packet[3]) == 0x00;
    const bool interfaceClear = packet.size() == 5 && quint8(packet[2]) == 0x00 && quint8(packet[3]) == 0x01;
    if (!camera()->power && !powerCommand && !interfaceClear) {
        reply(route, replyHeader(0x60, 0x41)); // not executable while off
        return;
    }
    // Commands that finish at once need a free socket too, so even a drive stop is refused while
    // two long commands run.
    const int socket = freeSocket();
    if (socket == 0) {
        reply(route, replyHeader(0x60, 0x03)); // command buffer full
        return;
    }
    // Long commands hold their socket until the head arrives; a drive or a
    // setting is acknowledged and completed at once. Jobs end only on a
    // later tick, so the socket is filled in before its job can end.
    const int job = execute(packet);
    if (job < 0) {
        reply(route, replyHeader(0x60, 0x02));
        return;
    }
    // The acknowledgement comes after execute(), since a rejected command gets just its error. On
    // socket 1 a setting is answered 90 41 FF and then 90 51 FF.
    reply(route, replyHeader(quint8(0x40 | socket)));
    if (job == 0) {
        m_sockets[socket - 1] = Socket();
        reply(route, replyHeader(quint8(0x50 | socket)));
        return;
    }
    m_sockets[socket - 1].job = job;
    m_sockets[socket - 1].route = route;
}

int ViscaSim::execute(const QByteArray &p)
{
    SimCamera &cam = *camera();
    const SimCameraConfig &cfg = cam.config();
    const int n = p.size();
    const quint8 c1 = quint8(p[2]), c2 = quint8(p[3]);

    if (c1 == 0x06 && c2 == 0x01 && n == 9) { // pan-tilt drive
        // Everything is validated before either axis is driven, so a malformed drive changes no
        // motion.
        const quint8 panDir = quint8(p[6]), tiltDir = quint8(p[7]);
        if (panDir < 1 || panDir > 3 || tiltDir < 1 || tiltDir > 3 || !speedsValid(p))
            return -1;
        const double panRate = rateOf(cam, p[4], 0x18);
        const double tiltRate = rateOf(cam, p[5], 0x14);
        // Direction 02 is positive for pan, but 01 is positive for tilt; 03 gives rate 0 on either
        // axis.
        cam.drive(SimCamera::Pan, panDir == 0x02 ? panRate : panDir == 0x01 ? -panRate : 0);
        cam.drive(SimCamera::Tilt, tiltDir == 0x01 ? tiltRate : tiltDir == 0x02 ? -tiltRate : 0);
        return 0;
    }
    if (c1 == 0x06 && (c2 == 0x02 || c2 == 0x03) && n == 15) { // absolute, relative
        const int pan = nibbles(p, 6), tilt = nibbles(p, 10);
        if (pan < 0 || tilt < 0 || !speedsValid(p))
            return -1;
        double panTarget, tiltTarget;
        if (c2 == 0x02) {
            panTarget = fromWire(pan, cfg.panMin, cfg.panMax);
            tiltTarget = fromWire(tilt, cfg.tiltMin, cfg.tiltMax);
        } else {
            // An offset is always signed, so FFF6h means -10 whatever the range is; absolute
            // targets go through fromWire() instead.
            panTarget = cam.position(SimCamera::Pan) + qint16(pan);
            tiltTarget = cam.position(SimCamera::Tilt) + qint16(tilt);
        }
        return cam.movePanTilt(panTarget, tiltTarget, rateOf(cam, p[4], 0x18), rateOf(cam, p[5], 0x14));
    }
    // Home and reset are treated alike. They carry no speed bytes, so 0 is passed for both rates.
    if (c1 == 0x06 && (c2 == 0x04 || c2 == 0x05) && n == 5) // home, reset
        return cam.movePanTilt(0, 0, 0, 0);
    if (c1 == 0x04 && c2 == 0x07 && n == 6) { // zoom drive
        const quint8 z = quint8(p[4]);
        // 02 and 03 are the fixed-speed forms and count as step 3; otherwise the high half is the
        // direction and the low half the step. 25h is direction 2, step 5, and asks zoomRate() for
        // 6/8, while 02 asks for 4/8.
        const int direction = z == 0x02 ? 2 : z == 0x03 ? 3 : z >> 4;
        const int step = (z == 0x02 || z == 0x03) ? 3 : (z & 0x0F);
        if (z == 0x00) {
            cam.drive(SimCamera::Zoom, 0);
            return 0;
        }
        if ((direction != 2 && direction != 3) || step > 7)
            return -1;
        const double rate = cam.zoomRate((step + 1) / 8.0);
        cam.drive(SimCamera::Zoom, direction == 2 ? rate : -rate);
        return 0;
    }
    if (c1 == 0x04 && c2 == 0x47 && n == 9) { // zoom direct
        const int zoom = nibbles(p, 4);
        if (zoom < 0)
            return -1;
        return cam.moveZoom(zoom, 0);
    }
    if (c1 == 0x04 && c2 == 0x38 && n == 6) { // focus mode
        const quint8 m = quint8(p[4]);
        if (m == 0x02)
            cam.autoFocus = true;
        else if (m == 0x03)
            cam.autoFocus = false;
        else if (m == 0x10)
            cam.autoFocus = !cam.autoFocus;
        else
            return -1;
        return 0;
    }
    if (c1 == 0x04 && c2 == 0x3F && n == 7) { // preset
        const quint8 action = quint8(p[4]);
        const int slot = quint8(p[5]);
        if (slot > 0x7F)
            return -1;
        // Clearing and saving are done at once; a recall hands back the result of recallPreset(),
        // so its socket can stay busy.
        switch (action) {
        case 0x00: cam.clearPreset(slot); return 0;
        case 0x01: cam.savePreset(slot); return 0;
        case 0x02: return cam.recallPreset(slot);
        default: return -1;
        }
    }
    if (c1 == 0x04 && c2 == 0x00 && n == 6) { // power
        const quint8 m = quint8(p[4]);
        if (m != 0x02 && m != 0x03)
            return -1;
        // Switching off also stops all motion. handleCommand() lets this command through while the
        // power is off, so the camera can be switched on again.
        cam.power = m == 0x02;
        if (!cam.power)
            cam.stopAll();
        return 0;
    }
    if (c1 == 0x7E && c2 == 0x01 && n == 8 && quint8(p[4]) == 0x0A) { // tally
        const quint8 which = quint8(p[5]), value = quint8(p[6]);
        if (which == 0x00 && (value == 0x02 || value == 0x03)) {
            // Switching on keeps a level that is already set: at level 5 it stays 5, from 0 it
            // becomes 1. Switching off forgets the level.
            cam.tallyLevel = value == 0x02 ? qMax(1, cam.tallyLevel) : 0;
            return 0;
        }
        if (which == 0x01 && value <= 0x0F) {
            cam.tallyLevel = value;
            return 0;
        }
        return -1;
    }
    if (c1 == 0x00 && c2 == 0x01 && n == 5) // interface clear to this camera
        return 0;
    return -1;
}

// Inquiries use no command socket and are not tested for power, so they are answered while both
// sockets are busy or the camera is off.
void ViscaSim::handleInquiry(const QByteArray &p, const Route &route)
{
    SimCamera &cam = *camera();
    QByteArray out;
    out.append(char(((m_address + 8) << 4) & 0xF0));
    out.append(char(0x50));
    // The body is what lies between the kind byte and FF: 81 09 06 12 FF leaves 06 12. It is
    // compared whole, so surplus bytes lead to a syntax error.
    const QByteArray body = p.mid(2, p.size() - 3);
    if (body == QByteArray::fromHex("0612")) {
        // Pan and tilt take four nibble bytes each, so the reply has 11 bytes; a pan of -100 reads
        // 0F 0F 09 0C.
        appendNibbles(out, toWire(cam.position(SimCamera::Pan)));
        appendNibbles(out, toWire(cam.position(SimCamera::Tilt)));
    } else if (body == QByteArray::fromHex("0447")) {
        appendNibbles(out, toWire(cam.position(SimCamera::Zoom)));
    } else if (body == QByteArray::fromHex("0002")) {
        out.append(char(m_vendor >> 8)).append(char(m_vendor & 0xFF));
        out.append(char(m_model >> 8)).append(char(m_model & 0xFF));
        out.append(char(m_rom >> 8)).append(char(m_rom & 0xFF));
        out.append(char(0x02)); // two sockets
    } else if (body == QByteArray::fromHex("0438")) {
        out.append(char(cam.autoFocus ? 0x02 : 0x03));
    } else if (body == QByteArray::fromHex("0400")) {
        out.append(char(cam.power ? 0x02 : 0x03));
    } else if (body == QByteArray::fromHex("0611")) {
        // One configured speed is reported for both axes, capped at 7Fh so that a larger setting
        // cannot put bit 7 into the reply.
        out.append(char(qMin(cam.config().maxSpeed, 0x7F))).append(char(qMin(cam.config().maxSpeed, 0x7F)));
    } else if (body == QByteArray::fromHex("7e010a")) {
        // This inquiry reports on or off; the longer one below reports the level itself.
        out.append(char(cam.tallyLevel != 0 ? 0x02 : 0x03));
    } else if (body == QByteArray::fromHex("7e010a01")) {
        out.append(char(cam.tallyLevel & 0x0F));
    } else {
        reply(route, replyHeader(0x60, 0x02));
        return;
    }
    out.append(char(0xFF));
    reply(route, out);
}

void ViscaSim::handleCancel(int socket, const Route &route)
{
    // The number comes from a 4-bit field, so it is checked before it is used as an index. The
    // error repeats the number asked for: 81 23 FF is answered 90 63 05 FF.
    if (socket < 1 || socket > 2 || m_sockets[socket - 1].job == 0) {
        reply(route, replyHeader(quint8(0x60 | socket), 0x05)); // nothing to cancel
        return;
    }
    Socket &s = m_sockets[socket - 1];
    camera()->cancelJob(s.job);
    s = Socket();
    // The error names the cancelled command's socket and goes back the way
    // the cancel came.
    reply(route, replyHeader(quint8(0x60 | socket), 0x04));
}

// A job that no socket holds is ignored. Otherwise the answer follows the Route saved with the
// command, with its original sequence number, however late it comes.
void ViscaSim::onJobEnded(int job, bool finished)
{
    for (int i = 0; i < 2; ++i) {
        Socket &s = m_sockets[i];
        if (s.job != job)
            continue;
        // Copied because the next line clears the socket, which is thus free before the answer
        // goes out.
        const Route route = s.route;
        s = Socket();
        const quint8 socket = quint8(i + 1);
        // Finished: completion. Superseded by another motion command: cancelled.
        reply(route, finished ? replyHeader(quint8(0x50 | socket)) : replyHeader(quint8(0x60 | socket), 0x04));
        return;
    }
}
