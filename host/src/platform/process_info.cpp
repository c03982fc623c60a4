/*
 * Answers questions about processes and TCP connections, mostly out of /proc: this program's own
 * path and user id, the names of running programs, and which user owns a connection. Naming goes
 * from the list of process ids to one process at a time, trying its executable link, its command
 * line and then its short name, with a Windows program named in place of the Wine loader. The
 * owner of a connection is first asked of the kernel over netlink, and the /proc/net tables are
 * read when that gives no clear answer. Failures come back as an empty value.
 */
#include "platform/process_info.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cerrno>

#include <system_error>

#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// The value is the effective user id in decimal, such as "1000".
const std::optional<std::string>& user_sid() {
    // A function-local static: the first caller computes it, callers that
    // come meanwhile wait for that result.
    static const std::optional<std::string> sid = []() -> std::optional<std::string> {
        std::string text = std::to_string(static_cast<unsigned long>(::geteuid()));
        if (text.empty()) return std::nullopt;
        return text;
    }();
    return sid;
}

// A process counts as a Windows program when its executable is a Wine loader or its first argument
// holds a backslash. With "C:\Games\Foo.exe" as that argument the result is "Foo.exe"; a plain
// "/usr/bin/vim" run by vim gives none.
std::optional<std::string> windows_program_name(std::string_view exe_name, std::string_view cmdline) {
    // Arguments in /proc cmdline are separated by NUL bytes; without one the whole text is the
    // first argument.
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    const bool wine_loader = exe_name == "wine" || exe_name == "wine64" || exe_name == "wine-preloader" ||
                             exe_name == "wine64-preloader";
    if (!wine_loader && first.find('\\') == std::string_view::npos) return std::nullopt;
    // Both separators are looked for, because under a loader the first argument may be a Unix
    // path.
    size_t cut = first.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? first : first.substr(cut + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> windows_program_of(std::string_view exe_name, long pid) {
    auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) return std::nullopt;
    return windows_program_name(exe_name, *cmdline);
}

// Tries the sources from most to least exact, and falls through whenever one is unreadable or
// gives an empty name. None usually means the process ended meanwhile.
std::optional<std::string> process_program_name(long pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // A program replaced on disk reads "name (deleted)".
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        // A game under Wine or Proton: the loader runs it, its Windows
        // program names it.
        if (auto windows = windows_program_of(name, pid)) return windows;
        if (!name.empty()) return name;
    }
    // Another account's process: its command line and short name stay readable.
    if (auto cmdline = read_file(dir + "/cmdline"); cmdline && !cmdline->empty()) {
        std::string first = cmdline->substr(0, cmdline->find('\0'));
        std::string name = std::filesystem::path(first).filename().string();
        if (!name.empty()) return name;
    }
    // Kernel threads have an empty command line and get their name here. The kernel cuts this name
    // to 15 bytes and ends it with a newline, hence the trim.
    if (auto comm = read_file(dir + "/comm")) {
        std::string name(trim_space(*comm));
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::vector<long> process_ids() {
    std::vector<long> ids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return ids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps entries that are a number to their last character: "123" passes, while "self"
        // stops strtol at its first letter.
        if (end && !*end && pid > 0) ids.push_back(pid);
    }
    ::closedir(proc);
    return ids;
}

std::vector<std::string> running_processes() {
    std::vector<std::string> names;
    // A process can end between the listing and the naming; it then has no name and is left out.
    // Several processes of one program each add their name.
    for (long pid : process_ids())
        if (auto name = process_program_name(pid)) names.push_back(std::move(*name));
    return names;
}

}  // namespace morvik

namespace morvik {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An IPv4-mapped IPv6 address is its IPv4 address.
TcpEnd normal(TcpEnd e) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (e.address.size() == 16 && std::equal(kMapped, kMapped + 12, e.address.begin()))
        e.address.erase(e.address.begin(), e.address.begin() + 12);
    return e;
}

// "0100007F:1F90": the address as 32-bit words, each printed as the kernel
// holds it in memory, then the port.
std::optional<TcpEnd> proc_tcp_end(std::string_view text) {
    size_t colon = text.find(':');
    // The address is 8 hex digits for IPv4 or 32 for IPv6; other lengths are refused before the
    // loop below reads in steps of 8.
    if (colon == std::string_view::npos || colon % 8 != 0 || (colon != 8 && colon != 32)) return std::nullopt;
    TcpEnd end;
    for (size_t at = 0; at < colon; at += 8) {
        uint32_t word = 0;
        for (size_t i = at; i < at + 8; ++i) {
            char c = text[i];
            int v = hex_digit(c);
            if (v < 0) return std::nullopt;
            word = word << 4 | uint32_t(v);
        }
        unsigned char bytes[4];
        // Copying the word as it lies in memory undoes the kernel's printing: on a little-endian
        // machine "0100007F" becomes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes, &word, 4);
        end.address.insert(end.address.end(), bytes, bytes + 4);
    }
    unsigned port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        char c = text[i];
        int v = hex_digit(c);
        // Testing the port before each shift stops a long run of digits before it can overflow.
        // "1F90" gives 8080.
        if (v < 0 || port > 0xFFFF) return std::nullopt;
        port = port << 4 | unsigned(v);
    }
    end.port = port;
    return normal(std::move(end));
}

// What the kernel's socket diagnostics said of one exact connection.
enum class DiagFound { owner, none, unanswered };

// Asks the kernel for the one socket with these ends (a look-up by its
// address pair, where reading /proc/net/tcp walks every socket of the
// machine, milliseconds on a busy one).
DiagFound diag_socket_owner(const TcpEnd& local, const TcpEnd& remote, unsigned& uid) {
    // A request names one address family for both ends, so a mixed pair cannot be asked. The sizes
    // also bound the two copies into the request below.
    if (local.address.size() != remote.address.size() ||
        (local.address.size() != 4 && local.address.size() != 16))
        return DiagFound::unanswered;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return DiagFound::unanswered;
    struct Request {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } req{};
    req.head.nlmsg_len = sizeof(req);
    req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up this one socket and does not list many.
    req.head.nlmsg_flags = NLM_F_REQUEST;
    req.head.nlmsg_seq = 1;
    req.body.sdiag_family = local.address.size() == 4 ? AF_INET : AF_INET6;
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = ~0u;
    req.body.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
    req.body.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
    std::memcpy(req.body.id.idiag_src, local.address.data(), local.address.size());
    std::memcpy(req.body.id.idiag_dst, remote.address.data(), remote.address.size());
    // No cookie is known, so the socket is matched by its addresses and ports alone.
    req.body.id.idiag_cookie[0] = req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DiagFound found = DiagFound::unanswered;
    if (::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(req))) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do n = ::recv(fd, buf, sizeof(buf), 0);
        while (n < 0 && errno == EINTR);
        auto* msg = reinterpret_cast<nlmsghdr*>(buf);
        // A failed receive counts as zero bytes: the loop is not entered and the answer stays
        // unanswered.
        int left = n > 0 ? static_cast<int>(n) : 0;
        for (; NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type == NLMSG_ERROR) {
                if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                    // ENOENT is the kernel's plain "no such socket". Any other error, such as
                    // diagnostics not being supported, leaves unanswered, which sends the caller
                    // to the tables.
                    if (err->error == -ENOENT) found = DiagFound::none;
                }
                break;
            }
            // The length is checked before the uid is read; `uid` is written in this case only.
            if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY && msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg))->idiag_uid;
                found = DiagFound::owner;
                break;
            }
        }
    }
    ::close(fd);
    return found;
}

}  // namespace

// The order of the ends matters: when both are on this machine, each has its own socket, and the
// one whose local end is `local` is looked up. Both are normalized first, as the table entries
// are.
std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    const TcpEnd want_local = normal(local), want_remote = normal(remote);
    unsigned uid = 0;
    switch (diag_socket_owner(want_local, want_remote, uid)) {
    case DiagFound::owner: return uid;
    case DiagFound::none: return std::nullopt;
    case DiagFound::unanswered: break;  // no socket diagnostics here: the tables are read
    }
    // Both tables are read, since an IPv4 connection of an IPv6 socket stands in tcp6 under its
    // mapped address.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        size_t at = text->find('\n');  // the heading
        while (at != std::string::npos && at < text->size()) {
            size_t next = text->find('\n', at + 1);
            // `at` stands on the newline before the line, so the text starts one further. The
            // empty piece after the last newline has too few fields and is skipped.
            std::string_view line(text->data() + at + 1, (next == std::string::npos ? text->size() : next) - at - 1);
            at = next;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
            std::vector<std::string_view> fields;
            // Columns are padded with runs of spaces, so empty pieces are not counted; otherwise
            // the uid would not stay at index 7.
            for (size_t i = 0; i < line.size();) {
                while (i < line.size() && line[i] == ' ') ++i;
                size_t j = line.find(' ', i);
                if (j == std::string_view::npos) j = line.size();
                if (j > i) fields.push_back(line.substr(i, j - i));
                i = j;
            }
            if (fields.size() < 8) continue;
            auto l = proc_tcp_end(fields[1]);
            auto r = proc_tcp_end(fields[2]);
            if (!l || !r || l->port != want_local.port || l->address != want_local.address ||
                r->port != want_remote.port || r->address != want_remote.address)
                continue;
            unsigned uid = 0;
            auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
            if (ec != std::errc()) continue;
            return uid;
        }
    }
    // Reached when neither table could be read or no line matched both ends.
    return std::nullopt;
}

}  // namespace morvik
