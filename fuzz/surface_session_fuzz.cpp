// What a surface can send once connected, through the code that takes it: a
// session over an in-process link with a two-page deck (registers, resyncs,
// page views, presses, fader moves and touches, requests), the first frame
// of a phone's LAN connection as the listener reads it (a "register" starts
// the phone's session with it, a "pair" takes the pairing offer), and the
// Origin check of the surface port's handshake. The first byte picks the
// road; the rest is the messages, one a line (an Origin check: the window
// server's address, a line, the Origin).
//
// Besides not crashing: the session ends when its link does and writes only
// JSON; a phone's session hands the Bench's dispatcher nothing but "ping";
// behind the rig key nothing but the refusal is written until a register
// carries the key; a picture cut to a register's caps holds only the kinds
// and feedback opcodes those caps name; a pairing nickname is short, blank
// nowhere and free of controls, and an offer is taken by its own nonce once;
// an Origin accepted is "http://", the window server's port and an address
// the rules allow.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "deck/deck.hpp"
#include "fuzz_support.hpp"
#include "hub/hub.hpp"
#include "ir/bytecode.hpp"
#include "lan/pairing.hpp"
#include "pages/compile.hpp"
#include "pages/deck_view.hpp"
#include "pages/served.hpp"
#include "state/state.hpp"
#include "surface/connection.hpp"
#include "surface/origin_check.hpp"
#include "surface/session.hpp"

namespace {

using namespace morvik;
namespace ip = boost::asio::ip;

// Hold, double and link-loss buttons, a lamp and a mixer fader with its
// meter on the first page; a second page to move to.
constexpr std::string_view kMain = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom",
  "tiles":[{"id":"ptt","kind":"button","safety":{"release_on_link_loss":true},
            "triggers":{"hold":[{"action":"deck.wait","settings":{"ms":10}}]}},
           {"id":"dbl","kind":"button","triggers":{"down":[{"action":"deck.wait","settings":{"ms":1}}],
            "double":[{"action":"deck.wait","settings":{"ms":2}}]}},
           {"id":"mute","kind":"button","feedback":[{"when":"mixer.ch.0.muted","set":{"lit":true}}]},
           {"id":"vol","kind":"fader","value":{"read":"mixer.ch.0.volume",
             "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}},"meter":{"read":"mixer.ch.0.peak_db"}}]}]})";
constexpr std::string_view kSecond = R"({"schema":2,"name":"S","pages":[{"page_id":"second","name":"Second",
  "kind":"custom","tiles":[{"id":"keep","kind":"button","triggers":{"hold":[{"action":"deck.wait","settings":{"ms":10}}]}},
           {"id":"lamp","kind":"button","feedback":[{"when":"engine.connected","set":{"lit":true}}]}]}]})";

constexpr std::string_view kRigKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kOfferNonce = "0123456789abcdef";

struct Decks {
    std::shared_ptr<const CompiledDeck> main, second;
    std::shared_ptr<const ServedPages> served;
};

const Decks& decks() {
    static const Decks made = [] {
        auto main_doc = deck_read(Json::parse(kMain));
        auto second_doc = deck_read(Json::parse(kSecond));
        if (!main_doc || !second_doc) fuzz::fail("the fixture's decks do not read");
        Decks d{compile_deck(*main_doc), compile_deck(*second_doc), nullptr};
        std::vector<ServedPage> entries{ServedPage::of(main_doc->pages[0], *d.main, true),
                                        ServedPage::of(second_doc->pages[0], *d.second, false)};
        d.served = std::make_shared<const ServedPages>(served_pages_make({d.main, d.second}, entries, 0, {}));
        return d;
    }();
    return made;
}

struct Run {
    std::vector<std::string> written;
    std::vector<std::string> dispatched;  // the request types the dispatcher was handed
    bool ended = false;
};

asio::awaitable<bool> record(Run* run, std::string text) {
    run->written.push_back(std::move(text));
    co_return true;
}

asio::awaitable<Json> answer(Run* run, Json request) {
    const std::string* t = request.is_object() ? json_member_str(request, "t") : nullptr;
    run->dispatched.push_back(t ? *t : std::string());
    co_return Json{{"t", t && *t == "ping" ? "pong" : "ok"}};
}

// What the session does with a surface's frames is fuzzed here; the press
// road is tested on its own, so its queue is let go at once (no timer of a
// hold or a double keeps the session's end waiting).
asio::awaitable<void> presses_let_go(ChannelReceiver<PressJob>, HubHandle, FrameSender) { co_return; }

asio::awaitable<void> session_run(Run* run, ChannelReceiver<WsFrame> frames, std::shared_ptr<Signal> wake,
                                  SurfaceSessionParams params, HubHandle hub) {
    SessionServices svc{hub, [run](HubHandle, Json request) { return answer(run, std::move(request)); },
                        presses_let_go};
    auto bcast = hub->surface_broadcast.subscribe(wake);
    SurfaceWriter writer = [run](std::string text) { return record(run, std::move(text)); };
    auto session_op = surface_session(std::move(frames), wake, std::move(writer), std::move(params), std::move(svc),
                                      std::move(bcast));
    co_await std::move(session_op);
    run->ended = true;
}

// Runs what is ready, and what that makes ready, without waiting for timers.
void settle(asio::io_context& ioc) {
    for (int turn = 0; turn < 64; ++turn) {
        ioc.restart();
        if (ioc.poll() == 0) break;
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size() && lines.size() < 48;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A picture cut for `caps` shows only what they name.
void caps_check(const CompiledPage& page, const Json& caps) {
    const std::shared_ptr<const std::string> picture = surface_caps(page, &caps);
    if (!picture) fuzz::fail("no picture for a page that has one");
    if (picture == page.picture) return;  // the whole picture: the caps take every kind and opcode
    const Json* kinds = json_member(caps, "kinds");
    if (kinds && !kinds->is_array()) kinds = nullptr;
    const Json* ir = json_member(caps, "ir");
    if (ir && !ir->is_array()) ir = nullptr;
    Json cut = Json::parse(*picture, nullptr, false);
    const Json* controls = json_member(cut, "controls");
    if (!controls) controls = json_member(cut, "page") ? json_member(*json_member(cut, "page"), "controls") : nullptr;
    if (!controls || !controls->is_array()) fuzz::fail("a cut picture lost its controls");
    for (const Json& control : *controls) {
        const std::string* kind = json_member_str(control, "kind");
        if (!kind) fuzz::fail("a cut picture holds a control of no kind");
        if (kinds && std::find(kinds->begin(), kinds->end(), Json(*kind)) == kinds->end())
            fuzz::fail("a cut picture holds a kind the caps do not name", kind->c_str());
        const Json* feedback = json_member(control, "feedback");
        if (!feedback) continue;
        if (!feedback->is_array() || feedback->empty()) fuzz::fail("a cut picture holds an empty feedback list");
        for (const Json& entry : *feedback) {
            std::vector<std::uint8_t> code;
            const Json* numbers = json_member(entry, "code");
            if (!numbers || !numbers->is_array()) fuzz::fail("a cut picture holds feedback with no code");
            for (const Json& v : *numbers)
                if (auto n = json_as_uint(v)) code.push_back(static_cast<std::uint8_t>(*n & 0xff));
            auto met = expr_bytecode_check(code);
            if (!met) fuzz::fail("a cut picture holds feedback that does not check");
            if (!ir) continue;
            for (std::uint8_t op : *met) {
                bool named = false;
                for (const Json& v : *ir)
                    if (auto n = json_as_uint(v); n && *n == op) named = true;
                if (!named) fuzz::fail("a cut picture holds an opcode the caps do not name");
            }
        }
    }
}

// What a surface sends, through a session. `phone`: as the LAN listener
// hands a paired phone's connection over; `rig`: behind the phone rig's key.
void session(std::string_view text, bool phone, bool rig, bool deck) {
    asio::io_context ioc;
    auto ex = ioc.get_executor();
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    if (deck) hub->deck_channel->publish(decks().main, decks().served);
    auto wake = std::make_shared<Signal>();
    auto [tx, rx] = make_channel<WsFrame>(ex, 64, wake);
    std::vector<std::string_view> lines = lines_of(text);

    SurfaceSessionParams params;
    if (rig) params.rig_key = std::string(kRigKey);
    if (phone) {
        // The listener's reading of the first frame: only a "register" makes
        // a session, with that frame; a "pair" is the pairing's.
        params.send_hello = false;
        params.is_phone = true;
        std::optional<Json> first = json_try_parse(lines.front());
        const std::string* type = first && first->is_object() ? json_member_str(*first, "t") : nullptr;
        if (!type || *type != "register") return;
        params.first_frame = std::move(first);
        lines.erase(lines.begin());
    }
    for (std::string_view line : lines) {
        std::optional<Json> frame = json_try_parse(line);
        const Json* caps = frame && frame->is_object() ? json_member(*frame, "caps") : nullptr;
        if (caps && caps->is_object()) {
            caps_check(*decks().main, *caps);
            caps_check(*decks().second, *caps);
        }
    }

    Run run;
    asio::co_spawn(ioc, session_run(&run, std::move(rx), wake, std::move(params), hub), asio::detached);
    settle(ioc);
    // Behind the rig key the first message read decides: the key, or the
    // refusal and the end. (A message that cannot be read is told so.)
    bool keyed = !rig;
    for (std::string_view line : lines) {
        const std::size_t before = run.written.size();
        tx.try_send(WsFrame{true, std::string(line)});
        settle(ioc);
        if (!keyed) {
            std::optional<Json> frame = json_try_parse(line);
            const std::string* t = frame ? json_member_str(*frame, "t") : nullptr;
            const std::string* k = frame ? json_member_str(*frame, "k") : nullptr;
            keyed = t && *t == "register" && k && *k == kRigKey;
            if (!keyed) {
                const bool ends = frame.has_value();
                if (run.ended != ends || run.written.size() != before + 1 || !run.dispatched.empty() ||
                    !json_member_str(Json::parse(run.written.back()), "error"))
                    fuzz::fail("behind the rig key a message without it was not refused alone");
                if (ends) return;
                continue;
            }
        }
        if (run.ended) fuzz::fail("the session ended while its link was open");
    }
    tx.reset();
    settle(ioc);
    if (!run.ended) fuzz::fail("the session did not end with its link");
    for (const std::string& w : run.written)
        if (!json_try_parse(w)) fuzz::fail("the session wrote a frame that is not JSON");
    if (phone)
        for (const std::string& t : run.dispatched)
            if (t != "ping") fuzz::fail("a phone's request reached the dispatcher:", t.c_str());
}

// A "pair" first frame: its nickname, and the offer its nonce may take.
void pair_first_frame(std::string_view text) {
    std::optional<Json> frame = json_try_parse(text);
    if (!frame || !frame->is_object()) return;
    const std::string nickname = pair_nickname(*frame);
    if (!utf8_valid(nickname) || nickname.empty()) fuzz::fail("a nickname that is no text");
    std::size_t chars = 0;
    for (unsigned char c : nickname) {
        if (c < 0x20 || c == 0x7f) fuzz::fail("a nickname kept a control character");
        if ((c & 0xC0) != 0x80) ++chars;
    }
    if (chars > 32) fuzz::fail("a nickname past 32 characters");
    if (trim_space(nickname).empty()) fuzz::fail("a blank nickname");

    PairingHub pairing(nullptr);
    pairing.offer = PairOffer{std::string(kOfferNonce), std::chrono::steady_clock::now() + kPairOfferLife};
    const std::string* nonce = json_member_str(*frame, "nonce");
    const std::string given = nonce ? *nonce : std::string();
    if (pair_offer_take(pairing, given) != (given == kOfferNonce)) fuzz::fail("an offer taken by another nonce");
    if (pair_offer_take(pairing, given)) fuzz::fail("an offer taken twice");
    if (pair_sas(std::string(64, 'f'), std::string(64, '0'), given).size() != 6) fuzz::fail("a short code not six long");
}

// The Origin check against a window server's address.
void origin(std::string_view text) {
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) return;
    std::optional<WindowAddress> window = window_address_parse(text.substr(0, cut));
    const std::string_view given = text.substr(cut + 1);
    if (window) {
        auto again = window_address_parse(window_address_text(*window));
        if (!again || again->ip != window->ip || again->port != window->port)
            fuzz::fail("a window address does not read back as written");
    }
    const std::vector<std::string> lan = {"192.168.1.20", "10.0.0.7"};
    if (!origin_allowed(given, window, [&] { return lan; })) return;
    if (!window) fuzz::fail("an Origin accepted with no window server");
    if (!given.starts_with("http://")) fuzz::fail("an Origin accepted that is not http://");
    std::string_view rest = given.substr(7);
    std::string_view host = rest;
    std::uint16_t port = 80;
    const std::size_t colon = rest.starts_with('[') ? rest.find("]:") : rest.rfind(':');
    if (colon != std::string_view::npos) {
        const std::size_t at = colon + (rest.starts_with('[') ? 2 : 1);
        host = rest.substr(0, at - 1);
        auto p = parse_port_text(rest.substr(at));
        if (!p) fuzz::fail("an Origin accepted with a port that is no port");
        port = *p;
    }
    if (port != window->port) fuzz::fail("an Origin accepted on another port");
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(host), ec);
    if (ec) fuzz::fail("an Origin accepted whose host is no address");
    bool allowed = address == window->ip;
    if (window->ip.is_unspecified()) {
        allowed = (window->ip.is_v4() && address == ip::address(ip::address_v4::loopback())) ||
                  (window->ip.is_v6() && address == ip::address(ip::address_v6::loopback()));
        for (const std::string& a : lan) allowed = allowed || address == ip::make_address(a);
    }
    if (!allowed) fuzz::fail("an Origin accepted from an address the rules do not allow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool deck = (data[0] & 0x10) == 0;
    switch (data[0] % 8) {
        case 0:
        case 1: session(text, false, false, deck); break;  // a surface on this PC
        case 2: session(text, false, true, deck); break;   // the phone rig, behind its key
        case 3:
        case 4: session(text, true, false, deck); break;   // a paired phone on the LAN
        case 5: pair_first_frame(text); break;
        default: origin(text); break;
    }
    return 0;
}
