#pragma once

#include "connection/ptzcameraconnection.h"
#include "connection/udpportshare.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QSet>
#include <QStringList>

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
// number, big-endian) and then follows the form of the latest accepted
// datagram: a first byte 0x01/0x02 means the header form, in which outgoing
// packets get a header with a running sequence number and incoming ones lose
// theirs. 29-byte datagrams starting with 0xD1 (FreeD D1 positions) are always
// delivered whole.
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

    explicit PTZUdpConnection(QObject *parent = nullptr);
    ~PTZUdpConnection() override;

    QString getAddress() const { return address; }
    void setAddress(QString value);
    QString getSenderAddress() const { return senderAddress; }
    void setSenderAddress(QString value);
    QStringList getSenderAddresses() const;

    void setPlainDatagramMode(bool plain);
    bool plainDatagramMode() const { return plainMode; }

    // For diagnostics and tests.
    State connectionState() const { return state; }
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
    QString senderFilter() const override { return senderAddress; }
    void senderSeen(const QHostAddress &sender, const QString &text) override;
    void datagramAccepted(const QByteArray &datagram) override;
    void socketFailed(QAbstractSocket::SocketError err) override;

    // Fills in the header of a header-framed datagram, then sends it.
    bool sendDatagram(const char *data, int size);
    bool transmit(const char *data, int size);
    void leaveShare();

    QString address = QStringLiteral("127.0.0.1");
    QHostAddress hostAddress;
    quint16 port = DefaultPort;
    QString senderAddress;
    QSet<QHostAddress> senderAddresses;
    State state = Closed;
    bool extended = true;
    bool plainMode = false;
    quint32 sequenceNumber = 0;
    UdpPortShare *share = nullptr;
    QTimer *reopenTimer = nullptr;
    QString lastSocketError;
    bool senderListFullLogged = false;
    QByteArray outgoing; // header + packet, reused so a send allocates nothing
};
