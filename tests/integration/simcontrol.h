#pragma once

#include <QObject>
#include <QScopedPointer>

class PanasonicSim;
class PelcoSim;
class SimCamera;
class SimFlood;
class SimFrontEnd;
class SimPtyLink;
class SimUdpLink;
class ViscaSim;
class FreeDSim;

// One virtual camera for an integration test, with the knobs a test turns:
// where it listens, what its head does, and which faults it plays. Also the
// context object "sim" of the QML tests. Its head is fast (400 degrees a
// second at full speed) so that moves finish within a test's patience.
class SimControl : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QString udpAddress READ udpAddress CONSTANT)
    Q_PROPERTY(QString ptyPath READ ptyPath CONSTANT)

public:
    enum class Protocol { Visca, Pelco, Panasonic, FreeD };

    // Listens on host:port (UDP for VISCA, Pelco-D and FreeD, HTTP for
    // Panasonic; port 0 picks one) and, for VISCA and Pelco-D, on a
    // pseudo-terminal as well.
    SimControl(Protocol protocol, const QString &host, quint16 port, QObject *parent = nullptr);
    ~SimControl() override;

    bool isListening() const { return m_listening; }
    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString udpAddress() const { return QStringLiteral("%1:%2").arg(m_host).arg(m_port); }
    QString ptyPath() const;

    SimCamera *camera() const { return m_camera.data(); }
    ViscaSim *visca() const { return m_visca; }
    PelcoSim *pelco() const { return m_pelco; }
    PelcoSim *pelcoSerial() const { return m_pelcoSerial; }
    PanasonicSim *panasonic() const { return m_panasonic; }
    FreeDSim *freed() const { return m_freed; }

    // The head, in raw units.
    Q_INVOKABLE double pan() const;
    Q_INVOKABLE double tilt() const;
    Q_INVOKABLE double zoom() const;
    Q_INVOKABLE double panVelocity() const;
    Q_INVOKABLE double tiltVelocity() const;
    Q_INVOKABLE double zoomVelocity() const;
    Q_INVOKABLE bool moving() const;
    Q_INVOKABLE void place(double pan, double tilt, double zoom);

    // Faults, on every front end of this camera.
    Q_INVOKABLE void dropRequests(int count);
    Q_INVOKABLE void dropAnswers(int count);
    Q_INVOKABLE void duplicateAnswers(int count);
    Q_INVOKABLE void garbageAnswers(int count);
    Q_INVOKABLE void refuseAsBusy(int count);
    Q_INVOKABLE void setDelay(int ms);
    Q_INVOKABLE void setSilent(bool silent);
    Q_INVOKABLE void setOffline(bool offline);
    Q_INVOKABLE void setAnswerDropRate(double rate);

    // A hostile sprayer from the camera's own address and port (UDP) or on
    // its serial line, this many datagrams or chunks a second (0 stops).
    Q_INVOKABLE void floodUdp(int perSecond);
    Q_INVOKABLE void floodSerial(int perSecond);
    // The sprayer of that link, once started.
    SimFlood *udpFlood() const { return m_udpFlood; }
    SimFlood *serialFlood() const { return m_serialFlood; }

    // Requests heard since the last reset, and whether the last one is `hex`.
    Q_INVOKABLE int heard() const;
    Q_INVOKABLE QString lastRequest() const;
    // A request with these bytes (hex) is among those heard.
    Q_INVOKABLE bool heardRequest(const QString &hex) const;
    // VISCA: features the model lacks (comma-separated, as --visca-lacks).
    Q_INVOKABLE void setViscaLacks(const QString &features);
    Q_INVOKABLE int busySockets() const;

    // Everything back to rest: head still at 0, no presets, no faults.
    Q_INVOKABLE void reset();

private:
    QList<SimFrontEnd *> frontEnds() const;
    void traceIfAsked();

    QScopedPointer<SimCamera> m_camera;
    SimUdpLink *m_udp = nullptr;
    SimPtyLink *m_pty = nullptr;
    ViscaSim *m_visca = nullptr;
    ViscaSim *m_viscaSerial = nullptr;
    PelcoSim *m_pelco = nullptr;
    PelcoSim *m_pelcoSerial = nullptr;
    PanasonicSim *m_panasonic = nullptr;
    FreeDSim *m_freed = nullptr;
    SimFlood *m_udpFlood = nullptr;
    SimFlood *m_serialFlood = nullptr;
    QString m_host;
    int m_port = 0;
    bool m_listening = false;
};
