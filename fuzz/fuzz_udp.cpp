// libFuzzer target for the UDP transport's datagram acceptance on a shared
// port: several PTZUdpConnections on one port, each with its own sender
// filter and form, and datagrams from any sender handed to the port's share
// as its socket would hand them (UdpPortShare::receiveForTesting, one
// datagram per call), mixed with writes, filter, form and address changes,
// and transports coming and going. The transports' cameras are host names,
// which are never looked up, so nothing goes out on the network.
// Checked after every step: a transport delivers only datagrams from its own
// sender, at most one packet per datagram, either the datagram or the datagram
// without its 8-byte header; a transport without a sender gets nothing; the
// sender lists stay bounded and never list 127.0.0.1; no log line grows with
// the input.
#include "connection/ptzudpconnection.h"
#include "connection/udpportshare.h"

#include "fuzzlog.h"
#include "udpanchor.h"
#include "sinkconnection.h"

#include <QCoreApplication>
#include <QUdpSocket>

#include <array>
#include <cstdint>
#include <memory>

namespace {

quint16 port = 0;
UdpPortShare *share = nullptr;

const char *const senders[] = {"127.0.0.2",   "::ffff:127.0.0.2", "127.0.0.3", "127.0.0.1",
                               "::ffff:127.0.0.1", "192.168.1.20", "fe80::1", "::1"};
const char *const filters[] = {"127.0.0.2", "127.0.0.3", "127.0.0.1", "192.168.1.20",
                               "fe80::1",   "",          "::ffff:127.0.0.2", "no address"};
const char *const hosts[] = {"cam-a", "cam-b", "cam-c"};

QString cameraAddress(int which) { return QStringLiteral("%1:%2").arg(hosts[which % 3]).arg(port); }

// Reads the input front to back; past the end every byte is 0.
struct Input
{
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    QByteArray bytes(int n)
    {
        const int available = int(std::min<size_t>(size_t(n), size - at));
        QByteArray out(reinterpret_cast<const char *>(data + at), available);
        at += size_t(available);
        return out;
    }
};

struct Transport
{
    std::unique_ptr<PTZUdpConnection> connection;
    QByteArrayList delivered;
};

void create(Transport &t, int filter, int host)
{
    t.connection = std::make_unique<PTZUdpConnection>();
    t.delivered.clear();
    QObject::connect(t.connection.get(), &PTZCameraConnection::packetRead,
                     [&t](const QByteArray &packet) { t.delivered.append(packet); });
    t.connection->setSenderAddress(QString::fromLatin1(filters[filter % 8]));
    t.connection->setAddress(cameraAddress(host));
}

// The text a filter must hold to accept `sender`: IPv4-mapped senders count as
// their IPv4 address.
QString senderText(const QHostAddress &sender)
{
    bool isV4 = false;
    const quint32 v4 = sender.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : sender.toString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startFuzzApplication(argc, argv);
    // A free port for the whole run, held by the anchor's membership.
    {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::Any, 0))
            std::abort();
        port = probe.localPort();
    }
    static UdpAnchor anchor;
    QAbstractSocket::SocketError error;
    QString errorText;
    share = UdpPortShare::join(port, false, &anchor, &error, &errorText);
    if (!share) {
        std::fprintf(stderr, "cannot bind UDP port %u: %s\n", unsigned(port), qPrintable(errorText));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    std::array<Transport, 3> transports;
    for (int i = 0; i < 3; ++i)
        create(transports[i], in.byte(), i);

    int steps = 0;
    while (in.more() && steps++ < 256) {
        const uint8_t op = in.byte();
        Transport &t = transports[(op >> 3) % 3];
        switch (op & 7) {
        case 0: case 1: case 2: case 3: {
            const uint8_t who = in.byte();
            QHostAddress sender;
            if (who & 0x80) // a sprayer of ever new addresses
                sender = QHostAddress(quint32(0x0A000000u | (in.byte() << 8) | in.byte()));
            else
                sender = QHostAddress(QString::fromLatin1(senders[who % 8]));
            const uint8_t length = in.byte();
            QByteArray datagram = in.bytes(length & 0x7F);
            if (length & 0x80) // the largest datagram, its start from the input
                datagram = datagram.leftJustified(65507, char(length));
            int before[3];
            for (int i = 0; i < 3; ++i)
                before[i] = transports[i].delivered.size();
            share->receiveForTesting(sender, datagram);
            const QString text = senderText(sender);
            for (int i = 0; i < 3; ++i) {
                const Transport &each = transports[i];
                const int got = each.delivered.size() - before[i];
                check(got <= 1);
                if (got == 0)
                    continue;
                check(!each.connection->getSenderAddress().isEmpty());
                // "::ffff:127.0.0.2" names the IPv4 sender 127.0.0.2.
                check(senderText(QHostAddress(each.connection->getSenderAddress())) == text);
                const QByteArray &packet = each.delivered.last();
                check(packet == datagram || packet == datagram.mid(8));
            }
            break;
        }
        case 4:
            t.connection->writePacket(in.bytes(in.byte() % 24));
            break;
        case 5:
            t.connection->setSenderAddress(QString::fromLatin1(filters[in.byte() % 8]));
            break;
        case 6: {
            const uint8_t what = in.byte();
            if (what % 3 == 0)
                t.connection->setPlainDatagramMode(what & 0x10);
            else if (what % 3 == 1)
                t.connection->open();
            else
                t.connection->close();
            break;
        }
        case 7: {
            const uint8_t what = in.byte();
            if (what & 1)
                t.connection->setAddress(cameraAddress(what >> 1));
            else
                create(t, what >> 1, what >> 4);
            break;
        }
        }
    }

    for (const Transport &t : transports) {
        const QStringList listed = t.connection->getSenderAddresses();
        check(listed.size() <= PTZUdpConnection::MaxSenderAddresses);
        check(!listed.contains(QStringLiteral("127.0.0.1")));
    }
    return 0;
}
