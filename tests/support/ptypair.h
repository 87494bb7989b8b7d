#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair standing in for a serial cable: the transport opens
// slavePath() as its serial port, the test plays the camera on the master side.
// The slave's line discipline is set raw, so bytes pass unchanged both ways.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return masterFd >= 0; }
    QString slavePath() const { return path; }

    // Camera side. write() sends everything; read() waits up to timeoutMs for
    // at least `minimum` bytes, running the Qt event loop meanwhile (the
    // transport writes from it), and returns all that arrived.
    bool write(const QByteArray &bytes);
    QByteArray read(int minimum = 1, int timeoutMs = 1000);
    // Everything that arrived so far, without waiting.
    QByteArray readAvailable();

private:
    int masterFd = -1;
    int slaveFd = -1; // held open so the pair survives the transport's close
    QString path;
};
