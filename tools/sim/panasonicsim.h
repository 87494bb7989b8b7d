#pragma once

#include "simfrontend.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>

class QTcpServer;
class QTcpSocket;

// The camera side of the Panasonic AW interface: HTTP GET requests to
// /cgi-bin/aw_ptz?cmd=<command>&res=1 on a small HTTP/1.1 server (keep-alive
// and pipelined requests), answered in plain text as the cameras do: #PTS5050
// gives pTS5050, #Z50 zS50, #R05 and #M05 s05, #D11 d11; refusals are ER1
// (unknown command), ER2 (busy, also when requests come closer than the
// minimum interval) and ER3 (value out of range), followed by ":" and the
// answer's prefix.
class PanasonicSim : public SimFrontEnd
{
    Q_OBJECT

public:
    explicit PanasonicSim(SimCamera *camera, QObject *parent = nullptr);
    ~PanasonicSim() override;

    // Port 0 picks a free port.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_port; }
    QHostAddress address() const { return m_address; }
    QString errorString() const { return m_error; }

    // The answer text for one command text ("#PTS7450" gives "pTS7450").
    QByteArray execute(const QByteArray &command);

    // Requests closer together than this are refused with ER2; 0 accepts all.
    void setMinimumInterval(int ms) { m_minimumInterval = ms; }
    // The shortest time between two requests seen so far, -1 before the second.
    qint64 shortestInterval() const { return m_shortestInterval; }
    int requestCount() const { return m_requestCount; }

protected:
    void handleBytes(const QByteArray &, SimLink *, const SimPeer &) override {}
    void resetState() override;
    void cameBack() override;
    QByteArray printable(const QByteArray &bytes) const override { return bytes; }

private:
    void onNewConnection();
    void onReadable(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QByteArray &method, const QByteArray &target, bool close);
    void respond(QTcpSocket *socket, int status, const QByteArray &body, bool close);

    QTcpServer *m_server;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QElapsedTimer m_sinceLastRequest;
    int m_minimumInterval = 0;
    qint64 m_shortestInterval = -1;
    int m_requestCount = 0;
    double m_zoomFraction = 0;
};
