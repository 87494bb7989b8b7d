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
// gives pTS5050, #Z50 zS50, #R05 and #M05 s05, #D11 d11. Refusals take the
// form of Panasonic's command lists, "eR1:" (unsupported), "eR2:" (busy, also
// when requests come closer than the minimum interval) or "eR3:" (out of
// range) followed by the command as received without "#" ("eR3:PTS0050");
// the older form "ER3:pTS", with the answer's prefix, is an option.
//
// Faults a test can ask for, besides those of every front end: commands the
// camera lacks (eR1), a time during which every request is refused as busy
// (eR2, not executed), and connections reset under a request (every n-th
// request is read and then the connection is cut, unexecuted and unanswered),
// and connections closed after they were idle for a while, as the camera's
// web server closes kept-alive connections.
// It measures the gap between requests where they arrive, reset ones included.
class PanasonicSim : public SimFrontEnd
{
    Q_OBJECT

public:
    enum class ErrorForm { Published, Prefix };

    explicit PanasonicSim(SimCamera *camera, QObject *parent = nullptr);
    ~PanasonicSim() override;

    // Port 0 picks a free port.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_port; }
    QHostAddress address() const { return m_address; }
    QString errorString() const { return m_error; }

    // The answer text for one command text ("#PTS7450" gives "pTS7450").
    QByteArray execute(const QByteArray &command);

    // What the server does with a request once it is read, without a socket
    // (the controller fuzzer's camera). The command of a request target
    // ("/cgi-bin/aw_ptz?cmd=%23PTS7450&res=1" gives "#PTS7450"); false for a
    // target the camera does not serve (404).
    static bool commandOf(const QByteArray &target, QByteArray *command);
    // The answer to a command that was heard: eR2 (not executed) when it came
    // `tooSoon`, in a busy spell or by the fault plan; eR1 when the camera
    // lacks it; else executed. In the configured error form.
    QByteArray answerCommand(const QByteArray &command, bool tooSoon = false);
    // The refusal of `command` for `reason` ('1' unsupported, '2' busy, '3'
    // out of range) in the configured error form.
    QByteArray refusal(char reason, const QByteArray &command) const;

    // Requests closer together than this are refused with eR2; 0 accepts all.
    void setMinimumInterval(int ms) { m_minimumInterval = ms; }
    // The shortest time between two requests seen so far, -1 before the second.
    qint64 shortestInterval() const { return m_shortestGapUs < 0 ? -1 : m_shortestGapUs / 1000; }
    qint64 shortestIntervalUs() const { return m_shortestGapUs; }
    // Gaps shorter than `ms` seen so far, counted as requests arrive.
    void setGapLimit(int ms) { m_gapLimitUs = qint64(ms) * 1000; }
    int gapsBelowLimit() const { return m_gapsBelowLimit; }
    int requestCount() const { return m_requestCount; }
    void resetMeasurements();

    void setErrorForm(ErrorForm form) { m_errorForm = form; }
    // Command names the camera lacks ("Z", "D1"): answered eR1.
    void setLacking(const QByteArrayList &names) { m_lacking = names; }
    // Every request in the next `ms` ms is answered eR2 and not executed.
    void beBusyFor(int ms);
    // Every n-th request has its connection cut after it was read (0: never).
    void setResetEvery(int n) { m_resetEvery = n; }
    // A kept-alive connection with no request for `ms` ms is closed (0: never).
    void setIdleClose(int ms) { m_idleCloseMs = ms; }
    int idleClosed() const { return m_idleClosed; }
    int resetCount() const { return m_resets; }
    // Answers given, by kind, for tests and the closing summary.
    int busyAnswers() const { return m_busyAnswers; }
    int unsupportedAnswers() const { return m_unsupportedAnswers; }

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
    // Starts or stops the idle clock of a connection.
    void watchIdle(QTcpSocket *socket, bool idle);

    QTcpServer *m_server;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QByteArray inPublishedForm(const QByteArray &answer, const QByteArray &command) const;
    bool lacks(const QByteArray &command) const;

    QElapsedTimer m_sinceLastRequest;
    int m_minimumInterval = 0;
    qint64 m_shortestGapUs = -1;
    qint64 m_gapLimitUs = 130000;
    int m_gapsBelowLimit = 0;
    int m_requestCount = 0;
    ErrorForm m_errorForm = ErrorForm::Published;
    QByteArrayList m_lacking;
    QElapsedTimer m_busySince;
    int m_busyMs = 0;
    int m_resetEvery = 0;
    int m_resets = 0;
    int m_idleCloseMs = 0;
    int m_idleClosed = 0;
    int m_busyAnswers = 0;
    int m_unsupportedAnswers = 0;
    double m_zoomFraction = 0;
};
