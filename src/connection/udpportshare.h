#pragma once

#include "connection/datagrambatch.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUdpSocket>
#include <QVector>

// What a transport on a shared UDP port must answer to the share.
class UdpPortMember
{
public:
    // The one sender whose datagrams the member accepts (null: none).
    virtual QHostAddress senderFilter() const = 0;
    // A datagram arrived from `sender` (IPv4-mapped addresses already turned
    // into IPv4), which no other member selected; the member lists it if it
    // is new.
    virtual void senderSeen(const QHostAddress &sender) = 0;
    // Another member on the port selected `sender`: it is no candidate here.
    virtual void senderTaken(const QHostAddress &sender) { Q_UNUSED(sender) }
    // A datagram from the member's own sender.
    virtual void datagramAccepted(const QByteArray &datagram) = 0;
    // The socket reported an error that concerns this member.
    virtual void socketFailed(QAbstractSocket::SocketError err) = 0;

protected:
    ~UdpPortMember() = default;
};

// One UDP socket per local port, shared by every transport on that port.
//
// On Linux two sockets bound to one port with SO_REUSEADDR do not share the
// traffic (the last one bound receives every unicast datagram), and every
// VISCA-over-IP camera listens on 52381, so the transports of several cameras
// must read one socket. The share hands each datagram to the members whose
// sender filter matches, found through an index by sender address, and offers
// a sender that no member selected to every member only once per sender until
// the membership changes or a member forgets its senders, so the cost per
// datagram does not grow with the number of cameras. Datagrams are read from
// the socket's descriptor several at a time where the system can
// (DatagramBatch), in the order they came, and handed out in one buffer that
// is reused, so an answer costs no allocation of ours. With a thousand
// cameras one read may find hundreds of answers (milliseconds of work): the
// send steps that controllers deferred meanwhile (PostedCall) run before the
// first datagram and between batches, so that a request waits for one batch
// at most, not for the whole read, and a read from the event loop ends after
// ReadSliceUs (at the end of a batch), so that the timers that are due (a
// joystick's next requests, time-outs) run before the rest is read.
//
// The socket asks for a receive buffer large enough for a thousand cameras
// answering at once (ReceiveBufferSize); the kernel may grant less (the
// limit net.core.rmem_max), which is logged.
//
// A write error is reported to the member that wrote; any other socket error
// to every member. The share closes its socket when its last member leaves.
class UdpPortShare : public QObject
{
    Q_OBJECT

public:
    // The share of `port`, bound on every local address when it is created.
    // With `ownPort`, the port is bound only when no other program holds it,
    // and a free port is bound instead when one does (one info message).
    // Null when the port cannot be bound; `error` and `errorText` say why.
    static UdpPortShare *join(quint16 port, bool ownPort, UdpPortMember *member,
                              QAbstractSocket::SocketError *error, QString *errorText);
    // The share may delete itself here; the caller must drop its pointer.
    void leave(UdpPortMember *member);

    static constexpr int ReceiveBufferSize = 4 * 1024 * 1024;
    // The longest stretch one read from the event loop hands out datagrams,
    // in microseconds: measured with a thousand cameras at 25 updates a
    // second, longer reads held the next requests back for milliseconds.
    static constexpr int ReadSliceUs = 300;

    // Re-index `member` after its sender filter changed from `oldFilter`.
    void senderFilterChanged(UdpPortMember *member, const QHostAddress &oldFilter);
    // `member` emptied its sender list: offer every sender again.
    void forgetOffers() { ++generation; }

    qint64 send(UdpPortMember *from, const char *data, int size,
                const QHostAddress &host, quint16 port);
    // Hands every pending datagram to the members.
    void readPending() { readPending(false); }
    // Test seam (fuzzing): hands one datagram to the members as readPending()
    // hands each datagram it reads.
    void receiveForTesting(const QHostAddress &sender, const QByteArray &datagram);
    QString errorString() const { return socket.errorString(); }
    quint16 localPort() const { return socket.localPort(); }
    // The receive buffer the kernel granted, in bytes, as it reports it.
    int receiveBufferGranted() const { return grantedReceiveBuffer; }

private:
    explicit UdpPortShare(quint16 port);
    ~UdpPortShare() override;

    // From the event loop (readyRead()): runs the posted calls that are due
    // (PostedCall::runPending()) before the first datagram and after every
    // batch.
    void readPending(bool fromEventLoop);
    void onReadyRead() { readPending(true); }
    void dispatch(const QHostAddress &sender, const QByteArray &datagram);
    void onSocketError(QAbstractSocket::SocketError err);
    bool isMember(UdpPortMember *member) const { return memberSet.contains(member); }
    void deleteIfOrphaned(bool insideSocketSignal);
    void askForReceiveBuffer();
    void index(UdpPortMember *member);
    void unindex(UdpPortMember *member, const QHostAddress &filter);

    const quint16 port;
    QUdpSocket socket;
    QVector<UdpPortMember *> members;
    QSet<UdpPortMember *> memberSet;
    QHash<QHostAddress, QVector<UdpPortMember *>> byFilter;
    // Sender -> generation in which it was last offered to all members.
    QHash<QHostAddress, quint64> offered;
    DatagramBatch batch; // read, not handed out yet: the next datagrams of any read
    QByteArray received; // the datagram being handed out, reused
    QHostAddress receivedFrom; // its sender, reused likewise
    int grantedReceiveBuffer = 0;
    bool reading = false; // readPending() is handing out `received`
    quint64 generation = 0;
    int busy = 0; // nesting depth of socket calls and socket signals
    UdpPortMember *writer = nullptr;
};
