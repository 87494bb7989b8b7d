#pragma once

#include "simfrontend.h"

#include <QHash>
#include <QStringList>

// The camera side of VISCA: on a serial line (a byte stream it frames itself),
// and over UDP, plain or behind the 8-byte VISCA-over-IP header, answering in
// the form the request came in. Two command sockets: a command is
// acknowledged (y0 4z FF) on a free socket and completed (y0 5z FF) when done,
// at once for settings and drives, when the head arrives for absolute moves,
// zoom targets and preset recalls. Errors: syntax (y0 60 02 FF), buffer full
// (y0 60 03 FF), cancelled (y0 6z 04 FF), no socket to cancel (y0 6z 05 FF).
//
// Strict by default, as the strictest documented cameras are (EVI-D100,
// HuddleCam, PTZOptics command lists; Sony's VISCA-over-IP rules): drive and
// absolute speeds pan 01-18h, tilt 01-14h (00 only on an axis that stops), a
// byte with bit 7 set only at the start and the terminator, presets 00-7Fh,
// and what the model is told it lacks (setLacks) refused with a syntax error.
// Behind the header: after RESET every message takes the next sequence
// number, a message repeated with the number just used is answered again
// without being executed twice, and any other number gets the control reply
// 0F 01 until the next RESET. Lenient mode accepts speeds up to 7Fh and any
// sequence number.
class ViscaSim : public SimFrontEnd
{
    Q_OBJECT

public:
    // Which datagram forms the camera understands; the others are ignored.
    enum class IpForm { Both, HeaderOnly, PlainOnly };

    explicit ViscaSim(SimCamera *camera, QObject *parent = nullptr);

    void setAddress(int address) { m_address = address & 0x07; }
    int address() const { return m_address; }
    void setIpForm(IpForm form) { m_ipForm = form; }
    void setStrict(bool strict) { m_strict = strict; }
    // Features the model lacks, answered with a syntax error: "tally",
    // "focus", "cancel", "zoom", "preset", "position" (the pan-tilt position
    // inquiry), "zoomposition", "version". Returns the unknown names.
    QStringList setLacks(const QStringList &features);
    static QStringList knownFeatures();
    void setVersion(quint16 vendor, quint16 model, quint16 rom)
    {
        m_vendor = vendor;
        m_model = model;
        m_rom = rom;
    }

    // Sockets holding a command that has not completed.
    int busySockets() const;
    // Header-framed datagrams whose sequence number was not the one expected.
    int sequenceAnomalies() const { return m_sequenceAnomalies; }
    // Packets for this camera taken up (commands, inquiries, cancels); a
    // resend answered again is not counted.
    int executed() const { return m_executed; }

protected:
    void handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from) override;
    void resetState() override;

private:
    // Where and how the answers to one request go back.
    struct Route
    {
        SimLink *link = nullptr;
        SimPeer peer;
        bool header = false;
        quint32 sequence = 0;
    };
    struct Socket
    {
        int job = 0;
        Route route;
    };

    void handleDatagram(const QByteArray &datagram, SimLink *link, const SimPeer &from);
    void handleStream(const QByteArray &bytes, SimLink *link);
    void handlePacket(const QByteArray &packet, const Route &route);
    void handleCommand(const QByteArray &packet, const Route &route);
    void handleInquiry(const QByteArray &packet, const Route &route);
    void handleCancel(int socket, const Route &route);
    void handleBroadcast(const QByteArray &packet, const Route &route);

    // Runs a command; returns the job id of a long command, 0 when it is
    // done at once, -1 when the command is not known or malformed.
    int execute(const QByteArray &packet);

    void reply(const Route &route, QByteArray payload);
    // The feature a packet (command, inquiry or cancel) belongs to.
    static QString featureOf(const QByteArray &packet);
    // A strict camera's speed checks; true when the drive or move is valid.
    bool speedsValid(const QByteArray &packet) const;
    void replyControl(const Route &route, const QByteArray &payload);
    QByteArray replyHeader(quint8 a, quint8 b = 0xFF) const;
    int freeSocket() const;
    void onJobEnded(int job, bool finished);

    int m_address = 1;
    IpForm m_ipForm = IpForm::Both;
    quint16 m_vendor = 0x0001;
    quint16 m_model = 0x0513;
    quint16 m_rom = 0x0100;
    Socket m_sockets[2];
    QHash<SimLink *, QByteArray> m_streams;
    // Per controller (address and port) behind the header.
    struct Peer
    {
        bool started = false;    // a message or a RESET came
        bool refusing = false;   // out of order: 0F 01 until RESET
        quint32 last = 0;        // number of the last message taken up
        QByteArrayList answers;  // what that message was answered
    };
    QHash<QString, Peer> m_peers;
    int m_sequenceAnomalies = 0;
    int m_executed = 0;
    bool m_strict = true;
    QStringList m_lacks;
};

// VISCA stream framing as the camera does it: a packet starts at a byte with
// bit 7 set (other than FF) and ends at the next FF, 3 to 16 bytes in all. A
// new start byte before the terminator abandons the bytes before it; bytes
// that cannot start a packet are skipped. Consumes what it has framed or
// skipped from `buffer` and leaves the start of an unfinished packet.
QByteArrayList viscaSimFrame(QByteArray &buffer);
