#include "connection/datagrambatch.h"

#include <QString>

#include <cstring>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#endif

namespace {

// Every camera answer (VISCA with its 8-byte header, FreeD's 29 bytes, a
// Pelco-D frame) fits the small part of a slot.
constexpr int HeadRoom = 256;
constexpr int TailRoom = DatagramBatch::DatagramRoom - HeadRoom;

} // namespace

#ifdef Q_OS_LINUX

struct DatagramBatch::Slots
{
    Slots()
    {
        // Reserved, not allocated: a page takes memory only once a datagram
        // longer than HeadRoom is written into it.
        void *mapped = mmap(nullptr, size_t(Capacity) * TailRoom, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        tails = mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
        for (int i = 0; i < Capacity; ++i) {
            parts[i][0].iov_base = heads[i];
            parts[i][0].iov_len = HeadRoom;
            parts[i][1].iov_base = tails ? tails + size_t(i) * TailRoom : nullptr;
            parts[i][1].iov_len = tails ? TailRoom : 0;
        }
    }
    ~Slots()
    {
        if (tails)
            munmap(tails, size_t(Capacity) * TailRoom);
    }

    // Fresh for each read: the kernel writes the lengths back into them.
    void prepare()
    {
        std::memset(messages, 0, sizeof messages);
        for (int i = 0; i < Capacity; ++i) {
            msghdr &header = messages[i].msg_hdr;
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = parts[i];
            header.msg_iovlen = 2;
        }
    }

    char heads[Capacity][HeadRoom];
    char *tails = nullptr;
    iovec parts[Capacity][2];
    sockaddr_storage senders[Capacity];
    mmsghdr messages[Capacity];
};

namespace {

// As QUdpSocket sets a sender: an IPv6 scope is the interface's name (its
// number when it has none); the IPv4-mapped form is turned into IPv4, in
// place, so that an address nobody shares changes without an allocation.
void setSender(QHostAddress *sender, const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET) {
        sender->setAddress(ntohl(reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr));
        return;
    }
    if (from.ss_family != AF_INET6) {
        *sender = QHostAddress();
        return;
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(from);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        quint32 v4;
        std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
        sender->setAddress(ntohl(v4));
        return;
    }
    QHostAddress address(v6.sin6_addr.s6_addr);
    if (v6.sin6_scope_id) {
        char name[IF_NAMESIZE];
        address.setScopeId(if_indextoname(v6.sin6_scope_id, name) ? QString::fromLatin1(name)
                                                                   : QString::number(v6.sin6_scope_id));
    }
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address.setAddress(v4);
    *sender = address;
}

} // namespace

bool DatagramBatch::isSupported()
{
    return true;
}

int DatagramBatch::read(qintptr descriptor)
{
    count = next = 0;
    if (!slots_)
        slots_.reset(new Slots);
    if (!slots_->tails)
        return -1;
    slots_->prepare();
    int got;
    do {
        got = recvmmsg(int(descriptor), slots_->messages, Capacity, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    count = got;
    return got;
}

bool DatagramBatch::takeNext(QByteArray *datagram, QHostAddress *sender)
{
    if (next >= count)
        return false;
    const int i = next++;
    const int size = int(slots_->messages[i].msg_len);
    const int head = qMin(size, HeadRoom);
    datagram->resize(size);
    char *to = datagram->data();
    std::memcpy(to, slots_->heads[i], size_t(head));
    if (size > head)
        std::memcpy(to + head, slots_->tails + size_t(i) * TailRoom, size_t(size - head));
    setSender(sender, slots_->senders[i]);
    return true;
}

#else

struct DatagramBatch::Slots
{
};

bool DatagramBatch::isSupported()
{
    return false;
}

int DatagramBatch::read(qintptr)
{
    return -1;
}

bool DatagramBatch::takeNext(QByteArray *, QHostAddress *)
{
    return false;
}

#endif

DatagramBatch::DatagramBatch() = default;
DatagramBatch::~DatagramBatch() = default;
