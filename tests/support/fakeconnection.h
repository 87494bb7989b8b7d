#pragma once

#include "connection/ptzcameraconnection.h"

#include <QByteArrayList>

// A transport double for controller tests: records every packet written,
// injects packets as if the camera had sent them, and can refuse writes or
// report itself busy. Transports themselves are tested on real OS objects.
class FakeConnection : public PTZCameraConnection
{
    Q_OBJECT

public:
    explicit FakeConnection(QObject *parent = nullptr);

    bool isOpen() override { return opened; }
    // Open from the start, but connected() only once open() says so: a test
    // decides when the controller sees its connect.
    bool isConnected() override { return opened && announced; }
    bool open() override;
    bool close() override;
    bool isReadyToWrite() override { return opened && ready; }
    bool mayDeliverCopies() const override { return datagrams; }
    bool writePacket(QByteArray packet) override;

    // Camera side: deliver one packet to the controller, as the transport would.
    void inject(const QByteArray &packet) { deliverPacket(packet); }
    // Feed bytes through the installed parser, as a stream transport frames them.
    QByteArrayList frame(const QByteArray &bytes);
    // Becomes ready again and says so, as after bytesWritten or a reply.
    void becomeReady();
    // Everything written so far (after the posted events of this pass), then forgotten.
    QByteArrayList takeWritten();

    const PacketParser &installedParser() const { return parser; }

    QByteArrayList written;
    bool opened = true;
    bool announced = false; // open() emitted connected()
    bool ready = true;          // isReadyToWrite() while opened
    bool acceptWrites = true;   // writePacket() result
    bool busyAfterWrite = false; // a write makes the transport not ready
    bool datagrams = false;      // stands for a network link, which may deliver copies
    int openCalls = 0;
    int closeCalls = 0;
};
