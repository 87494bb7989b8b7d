#pragma once

#include "connection/ptzcameraconnection.h"
#include "connection/udpportshare.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QStringList>
#include <QVector>

#include <memory>

class QTimer;

// The datagram transport for VISCA (plain or VISCA over IP), FreeD and Pelco-D
// on a network. One datagram carries one packet each way, so the byte-stream
// framing of the base class is not used.
//
// `address` is the camera: a literal IPv4/IPv6 address, optionally ":port"
// (default 52381). The transport binds the same port number on every local
// address and sends to the camera from it. Every transport on one local port
// shares one socket (several cameras listen on 52381), and each keeps its own
// state: datagrams are accepted only from `senderAddress` (the text form of
// the sender, e.g. "192.168.1.20"); other senders are listed in
// `senderAddresses` so the user can pick one.
//
// VISCA over IP: on open the transport greets the peer in both forms (plain
// VISCA and behind the 8-byte header: payload type, payload length, sequence
// number, big-endian), and greets again once a second until the camera
// answers, so that a camera switched on later, or one that lost the greeting,
// is still reached. Nothing is sent before open(): an owner that sets up the
// transport first (PTZCamera while QML builds it) opens it once it is set up.
// An open on the default address (127.0.0.1) greets only once control is back
// in the event loop, and not at all when an address is given before that (in
// a handler of the owner's connectionChanged(), say): no datagram goes to an
// address nobody gave. The form is settled by the camera's answers only: a
// well-formed header answer to us (a control reply, or a VISCA reply whose
// length matches the datagram and whose sequence number names a message we
// sent) selects the header form, a well-formed plain VISCA answer selects
// the plain form unless a header answer came since the last greeting.
// Garbage, empty datagrams, header datagrams that answer nothing of ours and
// FreeD D1 messages (29 bytes starting with 0xD1, always delivered whole)
// never change it.
//
// Header form, after Sony's VISCA-over-IP rules: the greeting's RESET starts
// the count, every new message takes the next sequence number, a message
// written again while unanswered (a resend) keeps its number, and a reply
// carries the number of the message it answers. Each message gets an id that
// survives a RESET; a reply is delivered with answeredMessageId() naming the
// message it answers, and a reply that names no recent message is dropped. A
// sequence-number error from the camera (control reply 0F 01) is answered
// with RESET and the message is sent again.
//
// Local port: a VISCA transport binds the camera's port number for itself
// when no other program holds it (two programs on one port would see the
// kernel hand every answer to one of them), and a free port otherwise, with
// one info message: VISCA-over-IP cameras answer to the port a message came
// from. Transports of one process still share one socket per port. FreeD
// (setKeepLocalPort) and Pelco-D keep the configured port, shared.
//
// Plain-datagram mode (Pelco-D): no header, no greeting, no connect datagram;
// every accepted datagram is delivered whole.
//
// After a socket error the transport reports error("Request failed:...") and
// opens itself again after one second, so a camera that was switched off and
// on is reached again without touching the address.
class PTZUdpConnection : public PTZCameraConnection, private UdpPortMember
{
    Q_OBJECT
    Q_PROPERTY(QString address READ getAddress WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString senderAddress READ getSenderAddress WRITE setSenderAddress NOTIFY senderAddressChanged)
    Q_PROPERTY(QStringList senderAddresses READ getSenderAddresses NOTIFY senderAddressesChanged)

public:
    enum State { Closed = 0, Opened = 1, Connected = 2 };

    static constexpr quint16 DefaultPort = 52381;
    // A sender list longer than this stops growing: a sprayer of forged
    // source addresses must not grow memory without bound.
    static constexpr int MaxSenderAddresses = 256;
    static constexpr int ReopenDelayMs = 1000;
    static constexpr int GreetingIntervalMs = 1000;

    explicit PTZUdpConnection(QObject *parent = nullptr);
    ~PTZUdpConnection() override;

    QString getAddress() const { return address; }
    void setAddress(QString value);
    QString getSenderAddress() const { return senderAddress; }
    void setSenderAddress(QString value);
    QStringList getSenderAddresses() const;

    void setPlainDatagramMode(bool plain);
    bool plainDatagramMode() const { return plainMode; }
    // The local port is the configured one even when another program holds
    // it (a FreeD tracker sends to a fixed port). Set before open().
    void setKeepLocalPort(bool keep) { keepLocalPort = keep; }

    // Header form: the id of the message written by the last writePacket()
    // (0 in the plain form), and, while packetRead is emitted, the id of the
    // message the packet answers (0: the greeting, or the plain form).
    bool answersNameTheirMessage() const { return !plainMode && extended; }
    quint32 lastMessageId() const { return lastWrittenId; }
    quint32 answeredMessageId() const { return answeredId; }
    // The local port the socket is bound to; 0 when closed.
    quint16 localPort() const;
    // Header form: RESET the camera's count now, so that the next message is
    // taken whatever was lost before it. For a last message that nothing will
    // send again (the last stop): a camera that missed a message refuses every
    // number after it until RESET.
    void restartSequence();

    // For diagnostics and tests.
    State connectionState() const { return state; }
    bool isConnected() override { return state == Connected; }
    bool mayDeliverCopies() const override { return true; }
    bool isExtended() const { return extended; }
    quint32 nextSequenceNumber() const { return sequenceNumber; }

public slots:
    bool isOpen() override;
    bool open() override;
    bool close() override;
    bool isReadyToWrite() override;
    bool writePacket(QByteArray packet) override;

signals:
    void addressChanged();
    void senderAddressChanged();
    void senderAddressesChanged();

protected slots:
    void onConnected();
    void onReplyReady();
    void onReplyError(QAbstractSocket::SocketError err);

private:
    // UdpPortMember
    QHostAddress senderFilter() const override { return senderHost; }
    void senderSeen(const QHostAddress &sender) override;
    void senderTaken(const QHostAddress &sender) override;
    void datagramAccepted(const QByteArray &datagram) override;
    void socketFailed(QAbstractSocket::SocketError err) override;

    // A message written behind a header, remembered so that its replies can
    // be matched. Only the message written last is ever resent, so only its
    // bytes are kept (lastBytes).
    struct Message
    {
        quint32 id = 0;
        quint32 sequence = 0;
        bool used = false;
        bool answered = false;
    };
    // Enough for every message of a 10 s move with polling (5 inquiries a second).
    static constexpr int KeptMessages = 256;
    static constexpr int MaxKeptBytes = 16; // the longest VISCA packet

    // Writes `packet` behind a header with `sequence`.
    bool sendFramed(const char *packet, int size, quint32 sequence);
    bool transmit(const char *data, int size);
    void leaveShare();
    Message &remember(quint32 id, quint32 sequence, const char *packet, int size);
    Message *messageWithSequence(quint32 sequence);
    void handleHeaderDatagram(const QByteArray &datagram);
    void onSequenceError(quint32 sequence);
    void becomeConnected();
    void greet();
    // Message numbers start again with the greeting's RESET.
    void restartCount();
    // The camera answered VISCA in one form (or the transport is told which).
    bool formSettled() const { return plainMode || headerSeen || !extended; }
    // The greeting of an open whose address nobody gave, from the event loop.
    void releaseDefaultAddress();
    QTimer *reopenTimerMade();
    QTimer *greetingTimerMade();

    QString address = QStringLiteral("127.0.0.1");
    QHostAddress hostAddress;
    quint16 port = DefaultPort;
    QString senderAddress;
    QHostAddress senderHost; // senderAddress as an address; null if it is none
    // Few entries (the camera itself, a few candidates; MaxSenderAddresses at
    // most), so a list: a hash costs hundreds of bytes per camera even for one.
    QVector<QHostAddress> senderAddresses;
    bool ownSenderListed = false; // senderHost is in senderAddresses
    State state = Closed;
    bool extended = true;
    bool headerSeen = false; // a header answer came since the last greeting
    bool plainMode = false;
    bool keepLocalPort = false;
    quint32 sequenceNumber = 0;
    // Set on a new link while the numbering goes on past the link before's
    // (the first number of it), until the camera answers the greeting.
    quint32 continuedFrom = 0;
    quint32 messageCounter = 0;
    quint32 lastWrittenId = 0;
    quint32 answeredId = 0;
    // Made when the first message is kept: the header form needs it, plain
    // datagrams (Pelco-D) never do.
    std::unique_ptr<Message[]> messages;
    int nextMessageSlot = 0;
    int lastMessageSlot = -1;
    quint8 lastLength = 0; // of the message written last; 0: not kept (too long to resend)
    char lastBytes[MaxKeptBytes] = {};
    // The address was changed through setAddress() (or taken over from a
    // transport that had one): only then does open() greet, and take packets,
    // at once. On the default address nothing goes out (no greeting, no
    // packet of the controller: Pelco-D writes as soon as it has a line)
    // until the event loop runs, once the owner and the handlers of its
    // signals have had their say, so that an address given there is the only
    // one that ever gets a datagram.
    bool addressGiven = false;
    bool defaultAddressHeld = false;
    UdpPortShare *share = nullptr;
    // Children made when first needed (named, for tests): most transports
    // never fail, and a transport that is never greeted never repeats it.
    QTimer *reopenTimer = nullptr;
    QTimer *greetingTimer = nullptr;
    QString lastSocketError;
    bool senderListFullLogged = false;
    QByteArray outgoing; // header + packet, reused so a send allocates nothing
    QByteArray payload;  // an answer without its header, reused likewise
};
