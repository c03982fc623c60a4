#pragma once
// Tests that must not touch the machine's network or names (discovery by
// multicast and broadcast, an application's fixed port, a game's shared
// memory) run their body again inside namespaces of their own: the test
// program runs itself under `unshare` with loopback up and whatever the
// setup asks for, and a variable that tells the inner run it is inside.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace morvik::test {

// What the namespace holds besides loopback.
struct NamespaceSetup {
    bool private_shm = false;  // a /dev/shm of its own (a mount namespace too)
    bool multicast = false;    // multicast and the broadcast address routed over loopback
    std::string commands;      // further shell commands run inside first ("ip addr add …")
};

// Why no such namespace can be made here, or none when one can.
std::optional<std::string> namespace_missing(const NamespaceSetup& setup = {});

// Runs this program again inside a new namespace with `inside_variable`=1 set
// and `gtest_filter`; its result once it ended (killed past `timeout`).
ProcessResult namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                              const NamespaceSetup& setup, std::chrono::milliseconds timeout);

// The outer test's whole part: skips when no namespace can be made, else
// runs the inner tests and expects them to pass, none skipped.
void namespace_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                            const NamespaceSetup& setup,
                            std::chrono::milliseconds timeout = std::chrono::seconds(240));

// Tests of names slow to look up: the inner run looks names up in the hosts
// file and then through a name server at 127.0.0.1:53 that it stands in for
// itself (an nsswitch.conf saying so and a resolv.conf giving each question
// `timeout_s` seconds, both of `folder` and mounted over the machine's, so
// the inner run may change them). Skips where the machine has no such files
// to mount over; else runs the inner tests and expects them to pass.
// `hosts_lines`, when given, are added to a copy of the hosts file mounted
// over the machine's.
void name_server_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                              const std::filesystem::path& folder, int timeout_s,
                              const std::string& hosts_lines = "");

// Inside: a name server on 127.0.0.1:53 that takes every question and
// answers none, for as long as it lives.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Inside: a name server on `address`:53 (127.0.0.1 unless given) that
// answers each name of `answers` (case aside, without a final dot) with its
// IPv4 address and no IPv6 one (a name given no address: that there is no
// such name), and takes every other question without answering, for as long
// as it lives.
class AnsweringNameServer {
public:
    explicit AnsweringNameServer(std::map<std::string, std::string> answers,
                                 const std::string& address = "127.0.0.1");
    ~AnsweringNameServer();
    AnsweringNameServer(const AnsweringNameServer&) = delete;
    AnsweringNameServer& operator=(const AnsweringNameServer&) = delete;
    bool listening() const { return thread_.joinable(); }
    // The questions it was asked so far, answered or not.
    std::size_t questions() const { return questions_.load(); }

private:
    void serve();
    std::map<std::string, std::string> answers_;
    std::atomic<std::size_t> questions_{0};
    int fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// Inside a namespace run: a network of its own for a phone, joined to the
// run's namespace by a veth pair (this side 10.78.0.1/24, the phone's
// 10.78.0.2/24), standing for the PC's Wi-Fi. The phone's link can go down
// without a word to anyone and come back with another address, as a phone
// walking out of range or switching networks does.
class PhoneNetwork {
public:
    PhoneNetwork();
    ~PhoneNetwork();
    PhoneNetwork(const PhoneNetwork&) = delete;
    PhoneNetwork& operator=(const PhoneNetwork&) = delete;

    // Why the network could not be made; empty when it is up.
    const std::string& missing() const { return missing_; }
    static constexpr const char* kHostAddress = "10.78.0.1";
    // The phone's side goes down: packets either way are lost, and neither
    // end is told.
    bool link_down();
    // The phone's side comes back with `address` (in 10.78.0.0/24) alone:
    // what is still sent to its old address finds nobody.
    bool link_up(const std::string& address);
    // The link stops carrying anything either way (true), as Wi-Fi does
    // behind a wall or beside a microwave, without a word to either end:
    // each end drops every packet that reaches it (iptables), so both
    // senders retransmit as over the air. False: it carries again.
    bool blip(bool on);
    // The PC's own link is down (true): the PC drops every packet it would
    // send or receive on it, so its sends fail at once. False: back.
    bool pc_offline(bool on);
    // What the PC sends the phone goes at most at `rate` (tc's words, such
    // as "1mbit"), as over a weak Wi-Fi link; empty: at full speed again.
    bool slow(const std::string& rate);
    // Runs `open` on this thread inside the phone's network: the sockets it
    // makes are the phone's, wherever they are used afterwards.
    void inside(const std::function<void()>& open);

private:
    bool phone_side(const std::string& commands);
    std::unique_ptr<RunningProcess> holder_;  // keeps the phone's namespace
    int phone_ns_ = -1;
    int own_ns_ = -1;
    bool blipping_ = false;
    bool pc_offline_ = false;
    std::string missing_;
};

// True inside the namespace's run.
bool net_namespace_inside(const std::string& inside_variable);

// Discovery tests: why no namespace with an mDNS peer can be had here, or
// none when one can; and the rerun with multicast routed.
std::optional<std::string> net_namespace_missing();
ProcessResult net_namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                                  std::chrono::milliseconds timeout);

// The mDNS peer (python3-zeroconf advertising an Elgato light, a Hue bridge
// and a Nanoleaf controller on 127.0.0.1), once it is ready; none when it
// did not start. It ends with the thread that started it, even when the test
// crashes.
std::unique_ptr<RunningProcess> mdns_light_peer_start();

}  // namespace morvik::test
