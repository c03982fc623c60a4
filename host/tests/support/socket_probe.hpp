#pragma once
// Looks at this process's own TCP sockets: tests that run a listener or a
// client in-process read the options the host set on the sockets it made.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace morvik::test {

// The TCP_NODELAY value (0 or 1) of every connected TCP socket of this
// process whose own port (or, with `by_peer`, whose peer's port) is `port`.
inline std::vector<int> tcp_nodelay_of_sockets(std::uint16_t port, bool by_peer = false) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if ((by_peer ? ::getpeername(fd, sa, &alen) : ::getsockname(fd, sa, &alen)) != 0) continue;
        std::uint16_t p = 0;
        if (addr.ss_family == AF_INET) p = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6) p = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        else continue;
        if (p != port) continue;
        int nodelay = -1;
        len = sizeof nodelay;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0) out.push_back(nodelay != 0 ? 1 : 0);
    }
    ::closedir(dir);
    return out;
}

}  // namespace morvik::test
