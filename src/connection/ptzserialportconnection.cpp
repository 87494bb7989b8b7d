#include "connection/ptzserialportconnection.h"

#include "common/logging.h"

#include <QSerialPort>

PTZSerialPortConnection::PTZSerialPortConnection(QObject *parent)
    : PTZCameraConnection(parent)
{
    auto *port = new QSerialPort;
    connect(port, &QIODevice::bytesWritten, this, &PTZSerialPortConnection::onBytesWritten);
    connect(port, &QIODevice::readyRead, this, &PTZSerialPortConnection::onBytesRead);
    device.reset(port);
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
    close();
    if (!open())
        emit error(QStringLiteral("Failed to re-establish connection after changing its parameters"));
}
