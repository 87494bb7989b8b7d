#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

// recvmsg() of one datagram from a socket with SO_TIMESTAMPNS on, with the
// kernel's receive time stamp of it (CLOCK_REALTIME, in nanoseconds; 0 when
// the message carries none): a datagram's arrival, without the time its
// reader took to notice it. Returns what recvmsg() returns.
inline ssize_t receiveWithTime(int fd, void *buffer, std::size_t size, sockaddr_in *from, socklen_t *fromLength,
                               int flags, std::int64_t *timeNs)
{
    char control[CMSG_SPACE(sizeof(timespec))];
    iovec data = {buffer, size};
    msghdr message = {};
    message.msg_name = from;
    message.msg_namelen = *fromLength;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, flags);
    *fromLength = message.msg_namelen;
    *timeNs = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            *timeNs = std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    return n;
}
