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
// is delivered through packetRead(), in stream order, before onBytesRead()
// returns. Datagram and request transports override every operation and deliver
// one packet per datagram or reply themselves.
class PTZCameraConnection : public QObject
{
    Q_OBJECT

public:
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
    QScopedPointer<QIODevice> device;
    qint64 bytesPending = 0;
    QByteArray buffer;
    PacketParser parser;

private:
    // The packet handed to packetRead(): refilled in place for every packet,
    // so framing allocates nothing while no receiver keeps a copy (a receiver
    // that does keeps its own bytes: the next refill detaches).
    QByteArray packet;
};

Q_DECLARE_METATYPE(PTZCameraConnection::PacketParser)
