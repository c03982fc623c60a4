// Preloaded into the host to stand for an older system, every other call
// going through:
// - MORVIK_REFUSE_RTO_CAP set: a kernel before 6.15, which refuses the socket
//   option that caps the wait between retransmissions (TCP_RTO_MAX_MS);
// - MORVIK_REFUSE_ECHO set: a system whose net.ipv4.ping_group_range is shut,
//   which refuses ICMP echo sockets.
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int kTcpRtoMaxMs = 44;

using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
using Socket = int (*)(int, int, int);

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static const bool refuse = std::getenv("MORVIK_REFUSE_ECHO") != nullptr;
    if (refuse && (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) && (type & 0xf) == SOCK_DGRAM) {
        errno = EACCES;
        return -1;
    }
    static const auto real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
    return real(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    static const bool refuse = std::getenv("MORVIK_REFUSE_RTO_CAP") != nullptr;
    if (refuse && level == IPPROTO_TCP && name == kTcpRtoMaxMs) {
        errno = ENOPROTOOPT;
        return -1;
    }
    static const auto real = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
    return real(fd, level, name, value, len);
}
