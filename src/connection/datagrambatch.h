#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>

#include <memory>

// Datagrams read from a UDP socket's descriptor several at a time, in one
// system call (recvmmsg, Linux), and handed out one by one in the order they
// arrived.
//
// QUdpSocket costs two system calls per datagram (hasPendingDatagrams() peeks,
// readDatagram() reads) and several hundred instructions of its own; with a
// thousand cameras answering on one port, that is most of the receive path.
//
// Every datagram fits whole, as in a read through Qt with room for 64 KiB:
// each slot has a small part that camera answers fill and a large part for
// anything longer, which is only reserved address space until a long
// datagram lands in it, so the batch costs a few KiB of memory.
//
// Senders are given as QUdpSocket gives them (an IPv6 scope as the interface
// name), except that IPv4-mapped IPv6 addresses are IPv4 addresses already.
class DatagramBatch
{
public:
    static constexpr int Capacity = 32;
    static constexpr int DatagramRoom = 65536;

    DatagramBatch();
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch &) = delete;
    DatagramBatch &operator=(const DatagramBatch &) = delete;

    // False where the system has no such read: the caller reads through Qt.
    static bool isSupported();

    // Reads what `descriptor` has now, without waiting, after the datagrams
    // still in hand are dropped: how many were read (at most Capacity), 0 when
    // none was pending, -1 on any other failure (which a read through Qt then
    // reports as Qt reports it).
    int read(qintptr descriptor);
    // The next datagram in hand, copied into `datagram` (which keeps its
    // capacity) with its sender; false when every one was handed out.
    bool takeNext(QByteArray *datagram, QHostAddress *sender);
    bool hasNext() const { return next < count; }

private:
    struct Slots;
    std::unique_ptr<Slots> slots_;
    int count = 0;
    int next = 0;
};
