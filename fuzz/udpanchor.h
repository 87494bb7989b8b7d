#pragma once

#include "connection/udpportshare.h"

#include <QHostAddress>

#include <cstdlib>

// Holds a port's share open between inputs, so that no input binds a socket;
// it has no sender, so it must never be handed a datagram.
class UdpAnchor : public UdpPortMember
{
public:
    QHostAddress senderFilter() const override { return QHostAddress(); }
    void senderSeen(const QHostAddress &) override {}
    void datagramAccepted(const QByteArray &) override { std::abort(); }
    void socketFailed(QAbstractSocket::SocketError) override {}
};
