/*
 * Gives tests networks of their own: it runs the test program again inside new namespaces, serves
 * made-up DNS answers on port 53, and links a second namespace by a veth pair to play a phone. An
 * outer test calls a rerun function, which starts the same binary with a gtest filter and a
 * variable set; the inner run recognises itself by that variable through `net_namespace_inside`.
 * The sockets on port 53, the links and the firewall rules need root's rights, which the inner run
 * has within its namespace.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "net/dns_message.hpp"

namespace morvik::test {

namespace {

// The path is resolved in this process because /proc/self/exe would name another program in the
// child. `readlink` writes no terminating zero, so the string is built from its length; a failure
// gives an empty one.
std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Tries `unshare` with the same flags `namespace_rerun` will use (-r maps the user to root, -n is
// a new network, -m new mounts) around a program that does nothing. It does not try the setup's
// own commands.
std::optional<std::string> namespace_missing(const NamespaceSetup& setup) {
    ProcessResult probe = run_process({"/usr/bin/unshare", setup.private_shm ? "-rnm" : "-rn", "true"});
    if (probe.status != 0) return "no namespace can be made here: " + probe.err;
    return std::nullopt;
}

// Builds one shell line whose steps are joined by &&, so a setup step that fails ends the run with
// its status before a test starts. `gtest_filter` stands between single quotes and must not hold
// one itself; `setup.commands` goes in as shell text.
ProcessResult namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                              const NamespaceSetup& setup, std::chrono::milliseconds timeout) {
    std::string script = "ip link set lo up && ";
    // A new namespace has no routes but loopback's own, so without these two a multicast or
    // broadcast send would find no way out.
    if (setup.multicast) script += "ip route add 224.0.0.0/4 dev lo && ip route add 255.255.255.255/32 dev lo && ";
    if (setup.private_shm) script += "mount -t tmpfs -o mode=1777 none /dev/shm && ";
    if (!setup.commands.empty()) script += setup.commands + " && ";
    // "$0" is the path from `self_path()`, passed after the script. `exec` puts the test program
    // in the shell's place, so its exit status is the one returned.
    script += "exec env " + inside_variable + "=1 \"$0\" --gtest_filter='" + gtest_filter + "'";
    return run_process({"/usr/bin/unshare", setup.private_shm ? "-rnm" : "-rn", "sh", "-c", script, self_path()},
                       timeout);
}

void namespace_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                            const NamespaceSetup& setup, std::chrono::milliseconds timeout) {
    // GTEST_SKIP returns from this function only; the calling test goes on with its next
    // statement.
    if (std::optional<std::string> missing = namespace_missing(setup)) GTEST_SKIP() << *missing;
    ProcessResult r = namespace_rerun(inside_variable, gtest_filter, setup, timeout);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // gtest exits with 0 when inner tests were skipped, so the status alone would let an inner run
    // that tested nothing pass.
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

std::optional<std::string> net_namespace_missing() {
    if (std::optional<std::string> missing = namespace_missing()) return missing;
    if (run_process({"/usr/bin/python3", "-c", "import zeroconf"}).status != 0)
        return "python3-zeroconf is missing (scripts/setup installs it)";
    return std::nullopt;
}

ProcessResult net_namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                                  std::chrono::milliseconds timeout) {
    NamespaceSetup setup;
    setup.multicast = true;
    return namespace_rerun(inside_variable, gtest_filter, setup, timeout);
}

// Null when MORVIK_SOURCE_DIR is unset or the script has not written "ready" within 20 s, so a
// caller must check before use.
std::unique_ptr<RunningProcess> mdns_light_peer_start() {
    const char* src = std::getenv("MORVIK_SOURCE_DIR");
    if (!src) return nullptr;
    // Killed when the test's thread ends, however it ends: a run that
    // crashed or was killed past its time would leave the peer running in
    // the namespace for good.
    auto peer = std::make_unique<RunningProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/python3",
        std::string(src) + "/host/tests/support/peers/mdns_lights.py"});
    if (!peer->wait_for_err("ready", std::chrono::seconds(20))) return nullptr;
    return peer;
}

// Replaces the resolver's files for the inner run only, by bind mounts in its own mount namespace.
// The replacements are written to `folder`, whose path goes unquoted into the shell line and so
// must hold no spaces.
void name_server_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                              const std::filesystem::path& folder, int timeout_s, const std::string& hosts_lines) {
    if (!std::filesystem::exists("/etc/resolv.conf") || !std::filesystem::exists("/etc/nsswitch.conf"))
        GTEST_SKIP() << "this machine has no resolv.conf or nsswitch.conf for the test to replace";
    const auto conf = folder / "resolv.conf";
    // One attempt of `timeout_s` seconds, so a silent server costs a question that long and no
    // repeats.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:" << timeout_s << " attempts:1\n";
    NamespaceSetup setup;
    setup.private_shm = true;  // a mount namespace, for the name server's file
    setup.commands = "mount --bind " + conf.string() + " /etc/resolv.conf";
    // Names from the hosts file and the name server, whatever further
    // sources this machine has; the inner run may change the order.
    const auto nsswitch = folder / "nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files dns\n";
    setup.commands += " && mount --bind " + nsswitch.string() + " /etc/nsswitch.conf";
    if (!hosts_lines.empty()) {
        const auto hosts = folder / "hosts";
        std::ofstream out(hosts);
        // The mount hides the machine's hosts file, so its lines are copied ahead of the added
        // ones. `out` closes with this block, before the inner run reads the file.
        out << std::ifstream("/etc/hosts").rdbuf() << "\n" << hosts_lines << "\n";
        setup.commands += " && mount --bind " + hosts.string() + " /etc/hosts";
    }
    namespace_rerun_expect(inside_variable, gtest_filter, setup, std::chrono::seconds(120));
}

namespace {

// A UDP socket bound to `address`:53, or -1.
int name_server_socket(const std::string& address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    boost::system::error_code ec;
    at.sin_addr.s_addr = htonl(boost::asio::ip::make_address_v4(address, ec).to_uint());
    // An address that does not parse is turned away here, before the bind.
    if (ec) {
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The socket is bound but never read: questions are accepted and stay unanswered, so the asker
// waits out its timeout. With no socket there the kernel would report the port unreachable at
// once.
SilentNameServer::SilentNameServer() : fd_(name_server_socket()) {}

SilentNameServer::~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
}

// Keys of `answers` must be lower case with no final dot, the form `serve` looks up; an empty
// address means that the name does not exist. The thread starts only when both descriptors are
// valid.
AnsweringNameServer::AnsweringNameServer(std::map<std::string, std::string> answers, const std::string& address)
    : answers_(std::move(answers)), fd_(name_server_socket(address)), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ >= 0 && stop_fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

AnsweringNameServer::~AnsweringNameServer() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Wakes the `poll` in `serve`. The join must come before the closes, or the thread could
        // poll a descriptor number already given to something else.
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void AnsweringNameServer::serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the question socket, so a stop wins over questions still waiting.
        if (fds[1].revents != 0) return;
        char buf[1500];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        std::optional<DnsMessage> asked = dns_read(std::string_view(buf, std::size_t(n)));
        if (!asked || asked->is_response() || asked->questions.size() != 1) continue;
        // Counted before the name is looked up, so names met with silence count too.
        questions_.fetch_add(1);
        const DnsQuestion& q = asked->questions[0];
        std::string name = dns_name_text(q.name);
        // DNS names ignore case: "Host.Test." is looked up as "host.test", while the reply repeats
        // the question in its own spelling.
        if (!name.empty() && name.back() == '.') name.pop_back();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        auto it = answers_.find(name);
        if (it == answers_.end()) continue;  // silent
        std::vector<DnsRecord> records;
        // Another record type for a known name falls through with no records, which tells the
        // asker that the name exists without such a record.
        if (q.type == dns::kA && !it->second.empty()) {
            boost::system::error_code ec;
            const auto bytes = boost::asio::ip::make_address_v4(it->second, ec).to_bytes();
            if (ec) continue;
            DnsRecord r;
            r.name = q.name;
            r.type = dns::kA;
            r.ttl = 60;
            r.rdata.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            records.push_back(std::move(r));
        }
        // Recursion asked and offered; no IPv6 address, no error (or no such
        // name, for a name given no address).
        const std::uint16_t flags = 0x8000 | (asked->flags & 0x0100) | 0x0080 | (it->second.empty() ? 3 : 0);
        // A question with flags 0x0100 gets 0x8180, or 0x8183 when its name has an empty address.
        Result<std::string> reply = dns_write(asked->id, flags, {q}, records, {});
        if (!reply) continue;
        ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

namespace {

// `ip` lives in /usr/sbin, which a test's PATH may lack.
const std::string kSbinPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; ";

}  // namespace

// Makes the phone's namespace with a sleeping process that holds it open, then a veth pair with
// one end on each side. A step that fails leaves its reason in `missing_`.
PhoneNetwork::PhoneNetwork() {
    own_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    holder_ = std::make_unique<RunningProcess>(std::vector<std::string>{"/usr/bin/unshare", "-n", "sleep", "3600"});
    const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
    const std::string theirs = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    // The holder is in a namespace of its own once its link differs from ours.
    for (int i = 0; i < 500; ++i) {
        // Up to 500 looks 10 ms apart, about 5 s. Until `unshare` has done its work the child is
        // still in our namespace, and opening its link then would give our own network.
        std::error_code ec;
        auto link = std::filesystem::read_symlink(theirs, ec);
        if (!ec && link.string() != own) {
            phone_ns_ = ::open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (own_ns_ < 0 || phone_ns_ < 0) {
        missing_ = "the phone's namespace did not come up";
        return;
    }
    const std::string pid = std::to_string(holder_->pid());
    // `netns` with the holder's pid puts the far end straight into the phone's namespace.
    ProcessResult veth = run_process({"/usr/sbin/ip", "link", "add", "mvpc0", "type", "veth", "peer", "name", "mvphone0",
                                      "netns", pid});
    ProcessResult ours = run_process({"/bin/sh", "-c", std::string(kSbinPath) + "ip addr add " + kHostAddress +
                                                           "/24 dev mvpc0 && ip link set mvpc0 up"});
    if (veth.status != 0 || ours.status != 0) {
        missing_ = "no veth pair: " + veth.err + ours.err;
        return;
    }
    if (!phone_side("ip link set lo up && ip addr add 10.78.0.2/24 dev mvphone0 && ip link set mvphone0 up"))
        missing_ = "the phone's side did not come up";
}

PhoneNetwork::~PhoneNetwork() {
    // The rules on this side name the pair, not this network: left behind,
    // they would drop the next network's packets too.
    if (blipping_) blip(false);
    if (pc_offline_) pc_offline(false);
    // Gone at once: the pair would otherwise go only when the kernel gets
    // round to the phone's namespace, and the next network could not be made.
    (void)run_process({"/usr/sbin/ip", "link", "del", "mvpc0"});
    if (phone_ns_ >= 0) ::close(phone_ns_);
    if (own_ns_ >= 0) ::close(own_ns_);
}

// Enters the namespace through the holder's pid, so the holder must still be running. A failure is
// also recorded as a test failure, with the command's error text.
bool PhoneNetwork::phone_side(const std::string& commands) {
    ProcessResult r = run_process(
        {"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-n", "/bin/sh", "-c", kSbinPath + commands});
    if (r.status != 0) ADD_FAILURE() << commands << ": " << r.err;
    return r.status == 0;
}

bool PhoneNetwork::link_down() { return phone_side("ip link set mvphone0 down"); }

// The old address is flushed first, so the phone can come back under a different one, as after
// joining another network.
bool PhoneNetwork::link_up(const std::string& address) {
    return phone_side("ip addr flush dev mvphone0 && ip addr add " + address +
                      "/24 dev mvphone0 && ip link set mvphone0 up");
}

bool PhoneNetwork::blip(bool on) {
    // Asking for the present state does nothing: a second -A would add a rule that a single -D
    // leaves behind.
    if (on == blipping_) return true;
    // Set before the commands run, so the destructor tries to remove the rules even if only one
    // side took them.
    blipping_ = on;
    // Each end loses what reaches it, so both senders' TCP takes its packets
    // for sent and retransmits them as over the air.
    const std::string op = on ? "-A" : "-D";
    const std::string ours = "iptables " + op + " INPUT -i mvpc0 -j DROP";
    ProcessResult r = run_process({"/bin/sh", "-c", kSbinPath + ours});
    if (r.status != 0) ADD_FAILURE() << ours << ": " << r.err;
    // `phone_side` stands first in the && so the phone's rule is changed even when this side's
    // command failed.
    return phone_side("iptables " + op + " INPUT -j DROP") && r.status == 0;
}

// Drops both directions at this side's end only and leaves the phone's link up. It can overlap
// with `blip`: both add the same INPUT rule, and each -D removes one copy.
bool PhoneNetwork::pc_offline(bool on) {
    if (on == pc_offline_) return true;
    pc_offline_ = on;
    const std::string op = on ? "-A" : "-D";
    const std::string ours = "iptables " + op + " INPUT -i mvpc0 -j DROP && iptables " + op +
                             " OUTPUT -o mvpc0 -j DROP";
    ProcessResult r = run_process({"/bin/sh", "-c", kSbinPath + ours});
    if (r.status != 0) ADD_FAILURE() << ours << ": " << r.err;
    return r.status == 0;
}

// Limits only what this side sends to the phone. At "1mbit", 400 ms of queue is about 50 kB. An
// empty `rate` removes the limit, so one must be in place.
bool PhoneNetwork::slow(const std::string& rate) {
    // A queue of at most 400 ms, as an access point keeps.
    const std::string cmd = rate.empty() ? "tc qdisc del dev mvpc0 root"
                                         : "tc qdisc replace dev mvpc0 root tbf rate " + rate +
                                               " burst 32kbit latency 400ms";
    ProcessResult r = run_process({"/bin/sh", "-c", kSbinPath + cmd});
    if (r.status != 0) ADD_FAILURE() << cmd << ": " << r.err;
    return r.status == 0;
}

// `setns` moves only the calling thread. A socket belongs to the namespace it was created in, so
// those `open` makes stay on the phone's network after the return. `open` must not throw, as that
// would skip the way back.
void PhoneNetwork::inside(const std::function<void()>& open) {
    ASSERT_EQ(::setns(phone_ns_, CLONE_NEWNET), 0) << "cannot enter the phone's network";
    open();
    ASSERT_EQ(::setns(own_ns_, CLONE_NEWNET), 0) << "cannot come back from the phone's network";
}

// Only the variable's presence counts, not its value.
bool net_namespace_inside(const std::string& inside_variable) { return std::getenv(inside_variable.c_str()) != nullptr; }

}  // namespace morvik::test
