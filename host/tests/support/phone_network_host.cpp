/*
 * Starts a real host process beside a fake engine and a separate phone network, then plays both
 * its deck window and its phones. Construction runs in a fixed order: network, files and
 * environment, process, ports read from the host's log, first deck save, window registration.
 * Afterwards the window's connection carries the saves, which build on the last revision the host
 * returned, while a phone gets a connection of its own, wrapped so that both kinds are driven
 * alike. Searches for a frame drop the others they pass, so waits must follow the order in which
 * frames arrive.
 */
#include "support/phone_network_host.hpp"

#include <fstream>

#include <unistd.h>

#include <csignal>
#include <regex>

#include "core/fsutil.hpp"

namespace morvik::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pattern needs one capture group, whose text is the result; no match gives an empty string.
std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return "";
    return m[1];
}

// `x` is the column in the top row; a tile meant for another row has its "up" cell replaced by the
// caller.
Json button(const std::string& id, int x, Json triggers) {
    return Json{{"id", id}, {"cells", {{"up", {x, 0, 1, 1}}}}, {"kind", "button"}, {"triggers", std::move(triggers)}};
}

Json add_to(const std::string& var) {
    return Json::array({Json{{"action", "var.add"}, {"settings", {{"name", var}, {"by", 1}}}}});
}

}  // namespace

// Holds and releases count in separate variables, so a test can tell a tile still held (h_held
// ahead of h_let_go) from one that was let go.
Json phone_hold_deck(const std::string& name, std::size_t picture_chars) {
    Json safe = button("hs", 2, {{"hold", add_to("hs_held")}, {"hold_release", add_to("hs_let_go")}});
    safe["safety"] = {{"release_on_link_loss", true}};
    Json keys = Json::array({Json{{"action", "system.hold_keys"}, {"settings", {{"keys", "a"}}}}});
    Json tiles = Json::array({button("hk", 0, {{"down", keys}}),
                              button("h", 1, {{"hold", add_to("h_held")}, {"hold_release", add_to("h_let_go")}}),
                              safe, button("add", 3, {{"down", add_to("count")}})});
    // A fader whose meter moves with the engine's levels.
    tiles.push_back(Json{{"id", "lvl"},
                         {"cells", {{"up", {3, 2, 1, 1}}}},
                         {"kind", "fader"},
                         {"value", {{"read", "mixer.ch.0.volume"},
                                    {"write", {{"action", "morvik.mixer.set_volume"}, {"settings", {{"ch", 0}}}}}}},
                         {"meter", {{"read", "mixer.ch.0.peak_db"}}}});
    // The eight photo tiles fill row 1 and then columns 0 to 2 of row 2 (i = 7 lands at column 2,
    // row 2), which stops just short of the fader at column 3.
    if (picture_chars > 0) {
        for (int i = 0; i < 8; ++i) {
            Json photo = button("p" + std::to_string(i), i % 5, Json::object());
            photo["cells"]["up"] = {i % 5, 1 + i / 5, 1, 1};
            tiles.push_back(std::move(photo));
        }
        // Pictures that differ, as photos do (base64 of varied bytes).
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            std::string picture = "data:image/jpeg;base64,";
            // The seed differs by tile, so no two tiles start the same sequence, yet it is the
            // same on every run. It must not be zero, as the shifts and XORs below would then
            // yield zero for ever.
            std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
            static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // The prefix counts towards the length: with 1000 asked for, 23 characters of prefix
            // are followed by 977 digits.
            while (picture.size() < picture_chars) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                picture.push_back(kDigits[x % 64]);
            }
            tiles[i]["style"] = {{"picture", picture}};
        }
    }
    // A counter of its own for taps made during a dropout, after the photos.
    tiles.push_back(button("late", 4, {{"down", add_to("late_count")}}));
    Json other = Json::array({button("add2", 0, {{"down", add_to("count2")}})});
    // The deck_id stays the same whatever the name, so saves under different names concern one
    // deck.
    return Json{{"schema", 2},
                {"name", name},
                {"deck_id", "dk_phone"},
                {"pages",
                 {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}},
                  {{"page_id", "other"}, {"name", "Other"}, {"kind", "custom"}, {"tiles", other}}}}};
}

std::optional<Json> PhoneLink::next_of(const std::string& t, const std::string& c,
                                       std::chrono::milliseconds limit) const {
    // The limit covers the whole search, not each frame: what is left of it shrinks as frames are
    // skipped. A skipped frame is gone, so a later call cannot find it. When `receive` gives
    // nothing, the search ends at once.
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        auto f = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!f) return std::nullopt;
        // The object check comes first because `value` throws on anything else, and the rig's
        // `receive` hands over a null for text that does not parse.
        if (f->is_object() && f->value("t", "") == t && (c.empty() || f->value("c", "") == c)) return f;
    }
    return std::nullopt;
}

// A step that fails puts its reason in `missing_` and returns, which leaves the members made after
// it null. Callers must therefore see `missing()` empty before they use the host or the window.
PhoneNetworkHost::PhoneNetworkHost(bool rig, const std::string& display, const std::vector<PhoneCert>& paired,
                                   PhoneHostSystem system)
    : rig_(rig) {
    net_ = std::make_unique<PhoneNetwork>();
    if (!net_->missing().empty()) {
        missing_ = net_->missing();
        return;
    }
    std::vector<std::string> a = host_run_args(tmp_.path(), engine_.url());
    // Port 0 lets the system pick a free port, which is why the real one is read back from the log
    // further down.
    a.insert(a.end(), {"--lan", "--lan-listen", std::string(PhoneNetwork::kHostAddress) + ":0"});
    if (rig) a.push_back("--phone");
    std::filesystem::create_directories(tmp_.path() / "data");
    Json list = Json::object();
    // The list is keyed by certificate fingerprint and written before the process starts, so it is
    // in place from the host's first moment.
    for (const auto& c : paired) list[c.fingerprint] = {{"nickname", "Pixel"}, {"paired_at", "unix:1"}};
    (void)write_whole_file(tmp_.path() / "data" / "surfaces.json", list.dump(), 0600);
    std::vector<std::string> env = host_run_env(tmp_.path());
    env.push_back("DISPLAY=" + display);
    if (system.rto_cap_refused) env.push_back("MORVIK_REFUSE_RTO_CAP=1");
    if (system.echo_refused) env.push_back("MORVIK_REFUSE_ECHO=1");
    if (system.rto_cap_refused || system.echo_refused) env.push_back("LD_PRELOAD=" + old_system_lib());
    // This network is the host's own: systemd's default opens echo requests
    // to every group (here, the one group the namespace maps), a bare
    // namespace to none.
    const std::string group = std::to_string(::getgid());
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    // The flush makes the write happen now; without it a refusal by the kernel would not show in
    // the check that follows.
    range << group << " " << group << std::flush;
    if (!range) {
        missing_ = "net.ipv4.ping_group_range could not be set";
        return;
    }
    host_ = std::make_unique<RunningProcess>(a, env);
    // Both lines must be in the log before it is copied, since the ports are taken from that one
    // copy.
    if (!host_->wait_for_err("[lan] listening on ", std::chrono::seconds(15)) ||
        !host_->wait_for_err("[host] listening on ws://")) {
        missing_ = "the host did not start: " + host_->err();
        return;
    }
    const std::string err = host_->err();
    port_ = static_cast<std::uint16_t>(std::stoi(first_match(err, R"(listening on ws://[0-9.]+:([0-9]+))")));
    lan_port_ = static_cast<std::uint16_t>(std::stoi(first_match(err, R"(\[lan\] listening on [0-9.]+:([0-9]+))")));
    if (rig) rig_key_ = first_match(err, R"([?]k=([0-9a-f]+))");
    if (rig && rig_key_.empty()) {
        missing_ = "no phone rig key: " + err;
        return;
    }
    window_ = std::make_unique<SurfaceClient>(port_);
    (void)window_->next();  // hello
    // This first save has no base_rev, as no revision is known yet. It comes before the window
    // registers, so that "Before" is already there to be sent.
    Json first = ask(Json{{"t", "deck_put"}, {"deck", phone_hold_deck("Before")}});
    if (first.value("t", "") != "deck_saved") {
        missing_ = "the Bench's first save: " + first.dump();
        return;
    }
    rev_ = first["rev"];
    window_->send(R"({"t":"register","surface":{"nickname":"window"}})");
    if (!window_shows("Before", std::chrono::seconds(10))) missing_ = "the deck window was not sent the deck";
}

PhoneNetworkHost::~PhoneNetworkHost() {
    // There is no process to stop when construction gave up early. Otherwise the host is stopped
    // here, before the members are destroyed, so its engine, network and folder still exist while
    // it shuts down.
    if (!host_) return;
    host_->signal(SIGINT);
    (void)host_->finish(std::chrono::seconds(20));
}

Json PhoneNetworkHost::ask(Json request) {
    // A fresh number for each request means that a late answer to one already given up on is not
    // taken for this one's.
    request["qid"] = ++qid_;
    window_->send(json_dump(request));
    // Frames other than the answer are dropped, even a "deck" frame that `window_shows` would have
    // looked for.
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        auto f = window_->next(std::chrono::seconds(1));
        if (!f) continue;
        Json reply = json_try_parse(f->text).value_or(Json());
        if (reply.is_object() && reply.value("re", Json()) == qid_) return reply;
    }
    return Json("(no reply)");
}

bool PhoneNetworkHost::window_shows(const std::string& name, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        // Short waits let the loop look at the clock again, so a silent host overruns the limit by
        // about 200 ms at most.
        auto f = window_->next(std::chrono::milliseconds(200));
        if (!f) continue;
        Json frame = json_try_parse(f->text).value_or(Json());
        if (frame.is_object() && frame.value("t", "") == "deck" && frame.value("name", "") == name) return true;
    }
    return false;
}

Json PhoneNetworkHost::save(const std::string& name) { return save_deck(phone_hold_deck(name)); }

Json PhoneNetworkHost::save_deck(Json deck) {
    Json saved = ask(Json{{"t", "deck_put"}, {"deck", std::move(deck)}, {"base_rev", rev_}});
    // An answer without a revision, such as the "(no reply)" string, leaves the last known one in
    // place for the next save.
    if (saved.is_object() && saved.contains("rev")) rev_ = saved["rev"];
    return saved;
}

std::optional<PhoneLink> PhoneNetworkHost::phone_on_page(const PhoneCert& cert, std::string& why,
                                                         std::chrono::milliseconds limit) {
    // The limit applies to each wait in turn. With 10 s, a paired phone may spend 40 s on hello,
    // registered, pages and snapshot, besides connecting.
    auto registered = phone_registered(cert, Json::object(), why, limit);
    if (!registered) return std::nullopt;
    PhoneLink link = std::move(registered->link);
    link.send(Json{{"t", "view"}, {"page_id", "main"}});
    if (!link.next_of("snapshot", "", limit)) {
        why = "no snapshot of the main page";
        return std::nullopt;
    }
    return link;
}

std::optional<PhoneRegistered> PhoneNetworkHost::phone_registered(const PhoneCert& cert, const Json& extra,
                                                                  std::string& why, std::chrono::milliseconds limit) {
    PhoneLink link;
    Json frame{{"t", "register"}, {"caps", {{"pages", 1}}}};
    if (!rig_) {
        auto p = std::make_shared<PhoneClient>(cert);
        bool connected = false;
        // A socket stays in the network namespace it was made in, so only the connecting has to
        // run inside; later sends and reads work from anywhere. A `via_` of 0 means no forwarder
        // was set.
        net_->inside([&] { connected = p->connect(via_ ? via_ : lan_port_, true, PhoneNetwork::kHostAddress); });
        if (!connected) {
            why = "the phone could not connect";
            return std::nullopt;
        }
        // The four functions share one client, so copies of the link all drive the same
        // connection.
        link = PhoneLink{[p](const Json& j) { return p->send(j); },
                         [p](std::chrono::milliseconds l) { return p->next(l); },
                         [p](std::chrono::milliseconds l) { return p->closed(l); },
                         [p](bool paused) { paused ? p->pause_reading() : p->resume_reading(); }};
        if (!link.next_of("hello", "", limit)) {
            why = "no hello";
            return std::nullopt;
        }
    } else {
        std::shared_ptr<SurfaceClient> s;
        // This client reports a failed connection by throwing, which is turned into the same
        // reason and empty result as for a paired phone.
        try {
            net_->inside([&] { s = std::make_shared<SurfaceClient>(port_, PhoneNetwork::kHostAddress); });
        } catch (const std::exception& e) {
            why = std::string("the phone could not connect: ") + e.what();
            return std::nullopt;
        }
        link = PhoneLink{[s](const Json& j) { return s->send(j.dump()); },
                         [s](std::chrono::milliseconds l) -> std::optional<Json> {
                             auto f = s->next(l);
                             if (!f) return std::nullopt;
                             // Unreadable text becomes a null value rather than no frame, because
                             // `next_of` would take the latter as the end of its search.
                             return json_try_parse(f->text).value_or(Json());
                         },
                         [s](std::chrono::milliseconds l) { return s->closed(l); },
                         [s](bool paused) { paused ? s->pause_reading() : s->resume_reading(); }};
        // A phone on the rig registers with this key; its certificate plays no part in this
        // branch.
        frame["k"] = rig_key_;
    }
    // Members of `extra` win over those of the same name set above; {"resume": token} is simply
    // added.
    frame.update(extra);
    link.send(frame);
    // "registered" must be awaited before "pages": the other way round, the search for "pages"
    // would throw the first answer away.
    std::optional<Json> registered = link.next_of("registered", "", limit);
    if (!registered) {
        why = "not registered";
        return std::nullopt;
    }
    std::optional<Json> pages = link.next_of("pages", "", limit);
    if (!pages) {
        why = "no pages document";
        return std::nullopt;
    }
    return PhoneRegistered{std::move(link), std::move(*registered), std::move(*pages)};
}

std::string PhoneNetworkHost::var(const std::string& name) { return state("var." + name); }

std::string PhoneNetworkHost::state(const std::string& key) {
    auto r = run_process({surface_bin(), "state", key, "--host", "127.0.0.1:" + std::to_string(port_)});
    std::string quoted;
    // Dots are escaped to match only themselves: "var.count" becomes "var\.count", and the output
    // line "var.count = 3" gives "3".
    for (char ch : key) {
        if (ch == '.') quoted += '\\';
        quoted += ch;
    }
    return first_match(r.out, quoted + " = ([^\\n]*)\\n");
}

int PhoneNetworkHost::phone_connections(const std::string& net) {
    // -H leaves out the heading, so each newline in the output stands for one connection.
    ProcessResult r = run_process({"/usr/bin/ss", "-Htn", "state", "established", "dst", net});
    int n = 0;
    for (char ch : r.out) n += ch == '\n';
    return n;
}

}  // namespace morvik::test
