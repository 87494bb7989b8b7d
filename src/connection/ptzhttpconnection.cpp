#include "connection/ptzhttpconnection.h"

#include "common/tickcount.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

bool isHostNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
        || u == '.' || u == '_';
}

bool isPort(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    return value >= 1 && value <= 65535;
}

} // namespace

PTZHttpConnection::PTZHttpConnection(QObject *parent)
    : PTZCameraConnection(parent)
    , m_address(QStringLiteral("127.0.0.1"))
{
    // Requests, not a byte stream: the base's device and framing stay unused.
    device.reset();
    connect(&requestTimer, &TickCountTimer::expired, this, &PTZHttpConnection::onRequestOverdue);
}

PTZHttpConnection::~PTZHttpConnection()
{
    releaseReply(true);
}

bool PTZHttpConnection::isValidAddress(const QString &address)
{
    const QStringView text(address);
    QStringView host;
    QStringView port;
    bool hasPort = false;

    if (text.startsWith(QLatin1Char('['))) {
        const int closing = text.indexOf(QLatin1Char(']'));
        if (closing < 0)
            return false;
        host = text.mid(1, closing - 1);
        const QStringView rest = text.mid(closing + 1);
        if (!rest.isEmpty()) {
            if (rest.front() != QLatin1Char(':'))
                return false;
            port = rest.mid(1);
            hasPort = true;
        }
        // Hex digits, colons and dots only: no zone index, which would need
        // its own escaping in a URL.
        for (QChar c : host) {
            const ushort u = c.unicode();
            const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
            if (!hex && u != ':' && u != '.')
                return false;
        }
        QHostAddress literal;
        if (!literal.setAddress(host.toString())
            || literal.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = text.left(colon);
            port = text.mid(colon + 1);
            hasPort = true;
        } else {
            host = text;
        }
        if (host.isEmpty())
            return false;
        for (QChar c : host) {
            if (!isHostNameChar(c))
                return false;
        }
    }
    return !hasPort || isPort(port);
}

void PTZHttpConnection::setAddress(QString newAddress)
{
    if (newAddress == m_address)
        return;
    m_address = newAddress;
    addressValid = isValidAddress(m_address);
    // The answer of the old camera would be taken for the new one's: drop it
    // unreported.
    releaseReply(true);
    emit changeAddress(m_address);
    emit addressChanged();
}

bool PTZHttpConnection::writePacket(QByteArray packet)
{
    if (!addressValid) {
        emit error(QStringLiteral("Invalid camera address \"%1\": expected host, host:port or [IPv6]:port")
                       .arg(m_address));
        return false;
    }
    if (!packet.startsWith('/')) {
        emit error(QStringLiteral("Invalid request path: %1").arg(QString::fromUtf8(packet)));
        return false;
    }

    // The address is known to be host[:port], so the packet alone decides the
    // path and the query.
    const QUrl url(QStringLiteral("http://") + m_address + QString::fromUtf8(packet),
                   QUrl::TolerantMode);
    QNetworkReply *started = manager.get(QNetworkRequest(url));
    releaseReply(true);
    reply = started;
    // A camera's answer is a few bytes; a larger one is not a camera's answer,
    // and must not be buffered without bound.
    reply->setReadBufferSize(maxReplySize + 1);
    connect(reply, &QNetworkReply::finished, this, &PTZHttpConnection::onReplyReady);
    connect(reply, &QNetworkReply::errorOccurred, this, &PTZHttpConnection::onReplyError);
    connect(reply, &QNetworkReply::readyRead, this, &PTZHttpConnection::onReplyBytes);
    requestTimer.start(tickCount(), requestTimeout);
    return true;
}

void PTZHttpConnection::onReplyReady()
{
    auto *finished = qobject_cast<QNetworkReply *>(sender());
    if (!finished || finished != reply)
        return;
    if (finished->error() != QNetworkReply::NoError) {
        failRequest(finished, finished->errorString(), false);
        return;
    }
    emit packetRead(finished->readAll());
    // A packetRead() handler may have started a newer request already.
    if (reply == finished)
        releaseReply(false);
    if (!reply)
        emit readyToWrite();
}

void PTZHttpConnection::onReplyError()
{
    auto *failed = qobject_cast<QNetworkReply *>(sender());
    if (!failed || failed != reply)
        return;
    failRequest(failed, failed->errorString(), false);
}

void PTZHttpConnection::onReplyBytes()
{
    if (reply && reply->bytesAvailable() > maxReplySize)
        failRequest(reply, QStringLiteral("Reply larger than %1 bytes").arg(maxReplySize), true);
}

void PTZHttpConnection::onRequestOverdue()
{
    if (reply)
        failRequest(reply, QStringLiteral("No reply within %1 ms").arg(requestTimeout), true);
}

void PTZHttpConnection::failRequest(QNetworkReply *failed, const QString &reason, bool abort)
{
    emit error(QStringLiteral("Request failed:") + reason);
    if (reply == failed)
        releaseReply(abort);
    if (!reply)
        emit readyToWrite();
}

void PTZHttpConnection::releaseReply(bool abort)
{
    if (!reply)
        return;
    QNetworkReply *released = reply;
    reply = nullptr;
    requestTimer.stop();
    QObject::disconnect(released, nullptr, this, nullptr);
    // Aborting closes the request's socket, so that a camera that hangs does
    // not collect stalled connections; a reply inside its own signal is
    // finishing anyway and is left to end by itself.
    if (abort && released->isRunning())
        released->abort();
    released->deleteLater();
}
