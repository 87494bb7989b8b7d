/*
 * Gives the simulated camera two kinds of wire behind one interface: a UDP socket and a
 * pseudo-terminal. Both read what is waiting when Qt reports input and emit received() with it;
 * send() returns false when not all the bytes went out. Only the UDP link fills in the sender, and
 * its send() needs that address as the destination. The pseudo-terminal link carries data only
 * after open(), and holds both descriptors and the notifier until closeAll().
 */
#include "simlink.h"

#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

QString SimPeer::toString() const
{
    if (address.isNull())
        return QString();
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

SimUdpLink::SimUdpLink(QObject *parent) : SimLink(parent), m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &SimUdpLink::onReadyRead);
}

SimUdpLink::~SimUdpLink() = default;

bool SimUdpLink::bind(const QHostAddress &address, quint16 port)
{
    // Closing first lets a link that is already bound move to another address or port.
    m_socket->close();
    return m_socket->bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
}

quint16 SimUdpLink::port() const
{
    return m_socket->localPort();
}

QHostAddress SimUdpLink::address() const
{
    return m_socket->localAddress();
}

QString SimUdpLink::errorString() const
{
    return m_socket->errorString();
}

bool SimUdpLink::send(const QByteArray &bytes, const SimPeer &to)
{
    if (to.address.isNull() || m_socket->state() != QAbstractSocket::BoundState)
        return false;
    return m_socket->writeDatagram(bytes, to.address, to.port) == bytes.size();
}

QString SimUdpLink::where() const
{
    return QStringLiteral("%1:%2").arg(address().toString()).arg(port());
}

void SimUdpLink::onReadyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        SimPeer from;
        bool isV4 = false;
        const quint32 v4 = datagram.senderAddress().toIPv4Address(&isV4);
        // An IPv4 sender may be reported in IPv6-mapped form; storing it as plain IPv4 gives one
        // peer a single value to compare and print.
        from.address = isV4 ? QHostAddress(v4) : datagram.senderAddress();
        from.port = quint16(datagram.senderPort());
        emit received(datagram.data(), from);
    }
}

SimPtyLink::SimPtyLink(QObject *parent) : SimLink(parent) {}

SimPtyLink::~SimPtyLink()
{
    closeAll();
}

bool SimPtyLink::open()
{
    closeAll();
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        // errno is read before closeAll(), whose close() calls may overwrite it.
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        closeAll();
        return false;
    }
    const char *name = ::ptsname(m_master);
    m_path = name ? QString::fromLocal8Bit(name) : QString();
    m_slave = m_path.isEmpty() ? -1 : ::open(name, O_RDWR | O_NOCTTY);
    if (m_slave < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        closeAll();
        return false;
    }
    // Raw line discipline: no echo, no line editing, no CR/LF translation,
    // so protocol bytes pass unchanged until the controller sets its own mode.
    termios mode;
    if (::tcgetattr(m_slave, &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(m_slave, TCSANOW, &mode);
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SimPtyLink::onReadable);
    return true;
}

bool SimPtyLink::send(const QByteArray &bytes, const SimPeer &)
{
    if (m_master < 0)
        return false;
    // write() may take only part of the bytes: if 4 of 9 go out, the next call starts at offset 4.
    // After a false return some bytes may already be on the line.
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // EAGAIN: the line is full; a real line would lose bytes too
        }
        done += n;
    }
    return true;
}

void SimPtyLink::onReadable()
{
    char chunk[512];
    // The loop relies on open() having made the master non-blocking; otherwise read() would wait
    // here once the line is empty.
    for (;;) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n > 0) {
            emit received(QByteArray(chunk, int(n)), SimPeer());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: drained; EIO cannot happen while we hold the slave
    }
}

void SimPtyLink::closeAll()
{
    // The notifier goes before the descriptor it watches. Descriptors of -1 are skipped, so
    // repeated calls do no harm.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_slave = m_master = -1;
}
