#pragma once

#include "simfrontend.h"

#include <QHash>

// The camera side of VISCA: on a serial line (a byte stream it frames itself),
// and over UDP, plain or behind the 8-byte VISCA-over-IP header, answering in
// the form the request came in. Two command sockets: a command is
// acknowledged (y0 4z FF) on a free socket and completed (y0 5z FF) when done,
// at once for settings and drives, when the head arrives for absolute moves,
// zoom targets and preset recalls. Errors: syntax (y0 60 02 FF), buffer full
// (y0 60 03 FF), cancelled (y0 6z 04 FF), no socket to cancel (y0 6z 05 FF).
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
    QHash<QString, quint32> m_expectedSequence;
    int m_sequenceAnomalies = 0;
};

// VISCA stream framing as the camera does it: a packet starts at a byte with
// bit 7 set (other than FF) and ends at the next FF, 3 to 16 bytes in all. A
// new start byte before the terminator abandons the bytes before it; bytes
// that cannot start a packet are skipped. Consumes what it has framed or
// skipped from `buffer` and leaves the start of an unfinished packet.
QByteArrayList viscaSimFrame(QByteArray &buffer);
