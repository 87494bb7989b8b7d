#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QScopedPointer>

#include <functional>

// Abstract transport between a protocol controller and a camera.
//
// The base class is a complete transport for a byte-stream device: a derived
// class creates the QIODevice, stores it in `device` and connects the device's
// bytesWritten()/readyRead() to onBytesWritten()/onBytesRead(). Incoming bytes
// are cut into packets by the parser that the controller installs; each packet
// is delivered, in stream order, before onBytesRead() returns. Datagram and
// request transports override every operation and deliver one packet per
// datagram or reply themselves, through deliverPacket() as well.
//
// A packet goes to the packet sink, when one is set, and through packetRead()
// to whoever is connected to it (through packetRead() alone while no sink is
// set). The sink is one direct call per packet, where a signal emission costs
// a few hundred instructions: the controller that holds the transport is its
// sink. A sink or a receiver may replace the sink, block the signals, or
// delete the transport while it is called; delivery stops or goes on
// accordingly, and a read that arrives meanwhile is framed after the packets
// in hand.
class PTZCameraConnection : public QObject
{
    Q_OBJECT

public:
    class PacketSink
    {
    public:
        // One packet. The bytes are the transport's and refilled for the next
        // packet: a sink that keeps the array keeps a copy of its own (the
        // refill detaches), exactly as a receiver of packetRead() does.
        virtual void packetReceived(const QByteArray &packet) = 0;

    protected:
        ~PacketSink() = default;
    };

    // What a parser found at the start of the bytes it was given.
    struct ParseResult
    {
        // The bytes from the start (or from `next`, when set) begin a packet
        // that is not complete yet: framing stops and keeps them.
        bool incomplete = false;
        // Greater than 0 when a complete packet was found at `packet`.
        int packetSize = 0;
        const char *packet = nullptr;
        // Where framing resumes: after the packet or the skipped garbage.
        // May be null only when `incomplete` is true.
        const char *next = nullptr;
    };
    using PacketParser = std::function<ParseResult(const char *data, int size)>;

    // Received bytes kept for the next read are dropped beyond this: every
    // protocol's packets are far shorter.
    static constexpr int maxBufferedBytes = 4096;
    // How long close() waits for buffered bytes to leave the device.
    static constexpr int FlushTimeoutMs = 200;

    explicit PTZCameraConnection(QObject *parent = nullptr);
    ~PTZCameraConnection() override;

    // Bytes kept as the start of an incomplete packet; for tests and diagnostics.
    int bufferedBytes() const { return buffer.size(); }

    // At most one sink at a time; null lets packetRead() carry every packet.
    // The sink clears itself before it goes away.
    void setPacketSink(PacketSink *newSink);
    PacketSink *packetSink() const { return sink; }

    // connected() was emitted and the link has not gone since: a controller
    // handed this transport runs its connect step itself.
    virtual bool isConnected() { return isOpen(); }
    // A packet may arrive twice: an IP network may duplicate a datagram and
    // hand the copy over after later ones, while a serial line never repeats
    // its bytes.
    virtual bool mayDeliverCopies() const { return false; }

public slots:
    void setPackerParser(PacketParser parser);
    virtual bool isOpen();
    virtual bool open();
    virtual bool close();
    virtual bool isReadyToWrite();
    virtual bool writePacket(QByteArray packet);

signals:
    void connected();
    void disconnected();
    void packetRead(QByteArray packet);
    void readyToWrite();
    void error(QString msg);
    void changeAddress(QString address);

protected slots:
    void onBytesWritten(qlonglong bytes);
    void onBytesRead();

protected:
    // The one way every transport hands over a packet: to the sink, and to
    // the receivers of packetRead(). False when the transport was deleted on
    // the way, and the caller must not touch it any more.
    bool deliverPacket(const QByteArray &packet);
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

    QScopedPointer<QIODevice> device;
    qint64 bytesPending = 0;
    QByteArray buffer;
    PacketParser parser;

private:
    // Marks a call on the stack that must stop touching the transport once
    // the transport is deleted under it; guards nest.
    struct DeletionGuard
    {
        explicit DeletionGuard(PTZCameraConnection *connection);
        ~DeletionGuard();
        PTZCameraConnection *const connection;
        DeletionGuard *const outer;
        bool deleted = false;
    };

    // Reads what the device has now and frames it: the bytes read, or -1
    // when the transport was deleted on the way.
    qint64 readAndFrame(const DeletionGuard &guard);
    bool deliverGuarded(const QByteArray &packet, const DeletionGuard &guard);
    bool refreshPacketReadConnected();

    // The array handed to the sink and to packetRead(), refilled in place.
    const QByteArray &refill(const char *bytes, int size);
    const QByteArray &refillSlowly(const char *bytes, int size);

    // The packet handed to the sink and to packetRead(): refilled in place for
    // every packet, so framing allocates nothing while no receiver keeps a copy
    // (a receiver that does keeps its own bytes: the next refill detaches).
    // Packets of up to ShortPacketSize bytes (every VISCA and Pelco-D packet)
    // have one such array per size, made at the first packet of that size, so
    // that a stream of packets of changing sizes never resizes one; each has
    // room for ShortPacketSize bytes, and is copied into as one block.
    static constexpr int ShortPacketSize = 16;
    struct ShortPackets;
    QByteArray packet;
    QScopedPointer<ShortPackets> shortPackets;
    PacketSink *sink = nullptr;
    DeletionGuard *guards = nullptr;
    // Counts parser changes, so that framing picks up a parser installed by a
    // receiver in the middle of a read.
    quint32 parserGeneration = 0;
    // Someone may be connected to packetRead(): set at once by a connect,
    // settled at every read and at the first delivery after a disconnect.
    // True too often costs an emission to nobody.
    bool packetReadConnected = false;
    bool packetReadUnsure = false;
    // A read is being framed; a read that arrives from inside a receiver is
    // framed by that loop once it is done with the bytes in hand.
    bool framing = false;
    bool readAgain = false;
};

Q_DECLARE_METATYPE(PTZCameraConnection::PacketParser)
