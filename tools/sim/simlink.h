#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QSocketNotifier;
class QUdpSocket;

// Where an answer goes back to: the sender of a datagram. Stream links have
// one peer and leave it empty.
struct SimPeer
{
    QHostAddress address;
    quint16 port = 0;

    bool operator==(const SimPeer &other) const { return address == other.address && port == other.port; }
    QString toString() const;
};

// The camera's end of a wire: datagrams (one packet each) or a byte stream
// (chunks as they arrive, framed by the protocol front end).
class SimLink : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isStream() const = 0;
    virtual bool send(const QByteArray &bytes, const SimPeer &to) = 0;
    // Human-readable place of the link: "127.0.0.2:52381", "/dev/pts/7".
    virtual QString where() const = 0;

signals:
    void received(const QByteArray &bytes, const SimPeer &from);
};

// A UDP socket bound to the camera's own address. Bound with ShareAddress and
// ReuseAddressHint, so that it coexists with the plugin's socket, which binds
// the same port number on every local address.
class SimUdpLink : public SimLink
{
    Q_OBJECT

public:
    explicit SimUdpLink(QObject *parent = nullptr);
    ~SimUdpLink() override;

    // Port 0 picks a free port; port() tells which.
    bool bind(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QHostAddress address() const;
    QString errorString() const;

    bool isStream() const override { return false; }
    bool send(const QByteArray &bytes, const SimPeer &to) override;
    QString where() const override;

private:
    void onReadyRead();

    QUdpSocket *m_socket;
};

// A pseudo-terminal standing in for the camera's serial port. The controller
// opens slavePath(); the camera reads and writes the master side. The link
// holds the slave open itself, so the line stays up while the controller
// closes and reopens its port.
class SimPtyLink : public SimLink
{
    Q_OBJECT

public:
    explicit SimPtyLink(QObject *parent = nullptr);
    ~SimPtyLink() override;

    bool open();
    bool isOpen() const { return m_master >= 0; }
    QString slavePath() const { return m_path; }
    QString errorString() const { return m_error; }

    bool isStream() const override { return true; }
    bool send(const QByteArray &bytes, const SimPeer &to) override;
    QString where() const override { return m_path; }

private:
    void onReadable();
    void closeAll();

    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    QString m_error;
    QSocketNotifier *m_notifier = nullptr;
};
