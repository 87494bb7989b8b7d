/*
 * Stands in for a transport with a few flags and a list of packets. Writes collect in that list
 * until a test takes them, and state changes are signalled synchronously.
 */
#include "fakeconnection.h"

#include "common/postedcall.h"

#include <QCoreApplication>

FakeConnection::FakeConnection(QObject *parent)
    : PTZCameraConnection(parent)
{
}

bool FakeConnection::open()
{
    ++openCalls;
    opened = true;
    announced = true;
    emit connected();
    return true;
}

bool FakeConnection::close()
{
    ++closeCalls;
    opened = false;
    announced = false;
    emit disconnected();
    return true;
}

// A refused packet is not recorded. With busyAfterWrite, an accepted one clears ready, which stays
// false until becomeReady() or the test sets it.
bool FakeConnection::writePacket(QByteArray packet)
{
    if (!acceptWrites)
        return false;
    written.append(packet);
    if (busyAfterWrite)
        ready = false;
    return true;
}

QByteArrayList FakeConnection::frame(const QByteArray &bytes)
{
    QByteArrayList packets;
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while (parser && p < end) {
        const ParseResult result = parser(p, int(end - p));
        // The unfinished tail is not kept for the next call, so pass whole packets.
        if (result.incomplete)
            break;
        if (result.packetSize > 0)
            packets.append(QByteArray(result.packet, result.packetSize));
        p = result.next;
    }
    return packets;
}

void FakeConnection::becomeReady()
{
    // Set before the signal, because a slot may write at once.
    ready = true;
    emit readyToWrite();
}

QByteArrayList FakeConnection::takeWritten()
{
    // Controllers may write from the event loop's next pass (a send step run
    // once after the requests of one pass): those writes count as made.
    PostedCall::sendPostedEventsAndCalls();
    QByteArrayList taken;
    taken.swap(written);
    return taken;
}
