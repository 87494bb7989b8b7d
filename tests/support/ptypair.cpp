/*
 * Opens a pseudo-terminal pair and carries bytes over its master end, while the slave end is
 * reached by path. The constructor either sets up both descriptors or leaves both at -1. The
 * master is non-blocking, which lets readAvailable() drain it without stalling and lets read()
 * alternate short polls with event processing until it has enough bytes or runs out of time.
 */
#include "ptypair.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    if (openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        masterFd = slaveFd = -1;
        return;
    }
    termios tio {};
    if (tcgetattr(slaveFd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slaveFd, TCSANOW, &tio);
    }
    fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    path = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair()
{
    if (masterFd >= 0)
        ::close(masterFd);
    if (slaveFd >= 0)
        ::close(slaveFd);
}

bool PtyPair::write(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(masterFd, p, size_t(left));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

QByteArray PtyPair::readAvailable()
{
    QByteArray out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd, chunk, sizeof chunk);
        // An empty pty gives -1 with EAGAIN here, which is the normal end of the drain.
        if (n <= 0)
            break;
        out.append(chunk, int(n));
    }
    return out;
}

QByteArray PtyPair::read(int minimum, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < minimum) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            break;
        // The transport writes from the event loop, so keep it running.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd fd { masterFd, POLLIN, 0 };
        // Near the deadline the wait shrinks: with 3 ms left, poll waits 3 ms instead of 5.
        if (::poll(&fd, 1, int(std::min<qint64>(left, 5))) > 0)
            out.append(readAvailable());
    }
    return out;
}
