#pragma once

#include "connection/ptzcameraconnection.h"

#include <QByteArrayList>
#include <QIODevice>

#include <algorithm>
#include <cstring>

// An in-memory byte stream: what is fed in is what the next read returns.
class FeedDevice : public QIODevice
{
public:
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return incoming.size() + QIODevice::bytesAvailable(); }
    QByteArray incoming;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const int n = int(std::min<qint64>(maxSize, incoming.size()));
        std::memcpy(data, incoming.constData(), size_t(n));
        incoming.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }
};

// The stream transport base over a FeedDevice: every byte fed in goes through
// the base class's own framing loop and the installed parser, exactly as bytes
// from a serial port do, and the packets it delivers are collected, from its
// packet sink (as a controller takes them) or from packetRead().
class FeedConnection : public PTZCameraConnection, private PTZCameraConnection::PacketSink
{
public:
    enum Receiver { ThroughSignal, ThroughSink };

    explicit FeedConnection(PacketParser parser, Receiver receiver = ThroughSignal)
    {
        auto *feedDevice = new FeedDevice;
        feedDevice->open(QIODevice::ReadWrite);
        device.reset(feedDevice);
        setPackerParser(std::move(parser));
        if (receiver == ThroughSink)
            setPacketSink(this);
        else
            connect(this, &PTZCameraConnection::packetRead, this,
                    [this](const QByteArray &packet) { packets.append(packet); });
    }
    void packetReceived(const QByteArray &packet) override { packets.append(packet); }

    void feed(const char *data, int size)
    {
        static_cast<FeedDevice *>(device.data())->incoming.append(data, size);
        onBytesRead();
    }
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }

    QByteArrayList packets;
};
