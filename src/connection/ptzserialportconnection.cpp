#include "connection/ptzserialportconnection.h"

#include "common/logging.h"
#include "common/loglimit.h"

#include <QSerialPort>

PTZSerialPortConnection::PTZSerialPortConnection(QObject *parent)
    : PTZCameraConnection(parent)
{
    auto *port = new QSerialPort;
    connect(port, &QIODevice::bytesWritten, this, &PTZSerialPortConnection::onBytesWritten);
    connect(port, &QIODevice::readyRead, this, &PTZSerialPortConnection::onBytesRead);
    connect(port, &QSerialPort::errorOccurred, this, &PTZSerialPortConnection::onPortError);
    device.reset(port);
}

PTZSerialPortConnection::~PTZSerialPortConnection()
{
    // The base closes the port after this part of the object is gone, and
    // QSerialPort signals errorOccurred(NoError) on close.
    if (device)
        disconnect(static_cast<QSerialPort *>(device.data()), &QSerialPort::errorOccurred, this, nullptr);
}

bool PTZSerialPortConnection::open()
{
    if (m_portName.isEmpty())
        return false;
    auto *port = qobject_cast<QSerialPort *>(device.data());
    if (!port)
        return false;
    // Only while closed: renaming an open QSerialPort would leave the open
    // descriptor behind a name it no longer belongs to.
    if (!port->isOpen()) {
        port->setBaudRate(m_baudRate, QSerialPort::AllDirections);
        port->setDataBits(QSerialPort::Data8);
        port->setParity(QSerialPort::NoParity);
        port->setStopBits(QSerialPort::OneStop);
        port->setPortName(m_portName);
    }
    if (PTZCameraConnection::open())
        return true;
    qCCritical(lcPtz) << "Failed to connect to serial port:" << m_portName;
    return false;
}

bool PTZSerialPortConnection::isReadyToWrite()
{
    return PTZCameraConnection::isReadyToWrite() && bytesPending == 0;
}

void PTZSerialPortConnection::setPortName(const QString &name)
{
    if (name == m_portName)
        return;
    qCDebug(lcPtz) << "New port name" << name;
    m_portName = name;
    emit portNameChanged();
    reopen();
}

void PTZSerialPortConnection::setBaudRate(int rate)
{
    if (rate <= 0 || rate == m_baudRate)
        return;
    m_baudRate = rate;
    emit baudRateChanged();
    reopen();
}

void PTZSerialPortConnection::reopen()
{
    // Only a port that was open is re-established: at start-up the baud rate
    // is often set before the port name, and a port that was never open
    // reports its own failure when it is opened.
    const bool wasOpen = isOpen();
    close();
    if (m_portName.isEmpty())
        return;
    if (!open() && wasOpen)
        emit error(QStringLiteral("Failed to re-establish connection after changing its parameters"));
}

void PTZSerialPortConnection::onPortError(int err)
{
    // Open failures are reported by open(). These mean the line is gone (an
    // unplugged adapter, a hung-up terminal): left open, the port would keep
    // signalling the same failure, and bytes written would never be reported
    // as sent, so the connection is closed and says why.
    if (err != QSerialPort::ResourceError && err != QSerialPort::ReadError
        && err != QSerialPort::WriteError)
        return;
    if (!isOpen())
        return;
    const QString reason = device->errorString();
    qCWarningLimited(lcPtz) << "Serial port failed:" << m_portName << reason;
    close();
    emit error(QStringLiteral("Serial port %1 failed: %2").arg(m_portName, reason));
}
