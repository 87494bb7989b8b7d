#pragma once

#include "connection/ptzcameraconnection.h"

#include <QString>

// The transport of a camera on a serial line (RS-232/RS-422 or a USB adapter).
//
// Reading, framing, writing and the pending-byte count are the base class's.
// This class adds the choice of port and baud rate, the fixed line settings
// (8 data bits, no parity, one stop bit, no flow control) applied at every
// open, and a readiness rule: isReadyToWrite() is true only when everything
// written earlier has left the port, and readyToWrite() says when that is so
// again. Changing the port name or the baud rate closes and reopens the port;
// a reopen that fails emits error("Failed to re-establish connection after
// changing its parameters"). A port that fails while open (unplugged, hung
// up) is closed and reported through error(); it is not reopened by itself.
//
// The port name is kept as given and handed to QSerialPort::setPortName(), so
// ports that Qt does not enumerate (a pseudo-terminal, a /dev/serial/by-id/...
// link) open as well as /dev/ttyUSB0 or COM3.
class PTZSerialPortConnection : public PTZCameraConnection
{
    Q_OBJECT
    Q_PROPERTY(QString portName READ portName WRITE setPortName NOTIFY portNameChanged)
    Q_PROPERTY(int baudRate READ baudRate WRITE setBaudRate NOTIFY baudRateChanged)

public:
    explicit PTZSerialPortConnection(QObject *parent = nullptr);
    ~PTZSerialPortConnection() override;

    QString portName() const { return m_portName; }
    void setPortName(const QString &name);
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int rate);

public slots:
    bool open() override;
    bool isReadyToWrite() override;

signals:
    void portNameChanged();
    void baudRateChanged();

private:
    void reopen();
    void onPortError(int err);

    QString m_portName;
    int m_baudRate = 38400;
};
