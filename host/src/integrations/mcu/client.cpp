#include "integrations/mcu/client.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/race_point.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/mcu/keys.hpp"
#include "integrations/mcu/settings.hpp"

namespace morvik {

namespace {

constexpr std::string_view kConnection = "Morvik Deck MCU";
constexpr auto kServeWait = std::chrono::milliseconds(5);
constexpr auto kTickPace = std::chrono::milliseconds(50);
// How often the link checks that the DAW's ports are still joined to its
// own.
constexpr auto kCheckPace = std::chrono::milliseconds(100);
// How long the link waits before it looks again for a port that is not
// there: each look asks the MIDI server for its ports, which costs the
// server and the host alike, so a DAW that is not running is looked for
// after 1, 2, 4 and 8 seconds, then every 10.
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMost = std::chrono::seconds(10);
// A DAW that asks the same thing over and over (a burst of device queries)
// gets the same answer once per this time.
constexpr auto kAnswerSpacing = std::chrono::milliseconds(100);
// Answers waiting at most: one per kind, with room to spare.
constexpr std::size_t kRepliesMax = 8;

using ReplyQueue = McuQueue<McuBytes>;

// An answer's kind: the command byte of the handshake SysEx it is.
uint8_t answer_kind(const McuBytes& m) { return m.size() > 5 ? m[5] : 0xFF; }

// What the "mcu" thread owns: both connections and the queue of answers the
// input callback leaves for the DAW.
struct McuLoop {
    // The handle joins the link's threads before it goes, so they hold it
    // by address.
    McuHandle* h = nullptr;
    std::shared_ptr<McuQueue<McuCommand>> commands;
    std::shared_ptr<McuOutputFlags> output;
    // The run token this link was started under: input that comes after a
    // forget moved it on is the old DAW's and changes nothing.
    uint64_t run_token = 0;
    mcu::Settings settings;
    std::shared_ptr<ReplyQueue> replies = std::make_shared<ReplyQueue>();
    std::unique_ptr<MidiOutput> out;
    std::unique_ptr<MidiInput> in;
    McuClock::time_point checked_at{};
    McuClock::time_point retried_at{};
    McuClock::duration retry_wait = kRetryFirst;
    // Whether the MIDI server answered the last look for the ports, and
    // the port that went away since both were last open (empty: none).
    bool server_away = false;
    std::string lost;
    struct Answered {
        McuBytes bytes;
        McuClock::time_point at;
    };
    std::map<uint8_t, Answered> answered;

    void send(std::span<const uint8_t> bytes) {
        if (!out) return;  // lost: the verbs refuse while there is no output
        output->refused.store(!out->send(bytes).has_value());
    }

    void answer(const McuBytes& bytes) {
        const auto now = McuClock::now();
        Answered& last = answered[answer_kind(bytes)];
        if (last.bytes == bytes && now - last.at < kAnswerSpacing) return;  // said already in this burst
        last = Answered{bytes, now};
        send(bytes);
    }

    bool ready() const { return out && in; }
    bool missing() const {
        return (!out && !settings.to_daw.empty()) || (!in && !settings.from_daw.empty());
    }

    // Opens whichever chosen port is not open and is listed.
    void open_missing() {
        retried_at = McuClock::now();
        if (!out && !settings.to_daw.empty()) {
            auto listed = h->ports->outputs_listed();
            server_away = !listed;
            if (server_away) return;
            if (std::ranges::find(*listed, settings.to_daw) != listed->end())
                if (auto opened = h->ports->open_output(settings.to_daw, kConnection)) out = std::move(*opened);
        }
        if (!in && !settings.from_daw.empty()) {
            auto listed = h->ports->inputs_listed();
            server_away = !listed;
            if (server_away) return;
            if (std::ranges::find(*listed, settings.from_daw) == listed->end()) return;
            // The input closes (its callbacks over) before this thread ends,
            // and the handle outlives this thread.
            std::shared_ptr<ReplyQueue> answers = replies;
            auto opened = h->ports->open_input(settings.from_daw, kConnection, MidiInputFilter{false, false, false},
                                               [handle = h, answers, run = run_token](std::span<const uint8_t> m) {
                                                   mcu_input(*handle, *answers, m, run);
                                               });
            if (opened) in = std::move(*opened);
        }
    }

    // The flags the verbs read, and the status; a link that has just got
    // both ports asks the DAW at once, without waiting for it to ask.
    void show(bool was_ready) {
        output->open.store(out != nullptr);
        output->connected.store(out && out->connected());
        if (ready()) {
            retry_wait = kRetryFirst;
            if (was_ready) return;
            const std::string rejoined = std::exchange(lost, std::string());
            output->refused.store(false);
            const bool said = mcu_set_status(
                *h, fmt::format("Ready on {}. Add a Mackie Control surface on it in your DAW.", settings.to_daw));
            // A join cut and made again at once (a patchbay) leaves the
            // status as it was: the new handshake is said here instead.
            if (!said && !rejoined.empty())
                log_line("mcu", log_escape(fmt::format(
                                    "The connection to {} was cut and is joined again; Morvik Deck asks your DAW "
                                    "to connect again.",
                                    rejoined)));
            send(mcu_host_query());
        } else if (settings.to_daw.empty() || settings.from_daw.empty()) {
            mcu_set_status(*h, "Choose the two ports Morvik Deck talks to your DAW on.");
        } else if (server_away) {
            mcu_set_status(*h, lost.empty()
                                   ? "The MIDI server isn't running. Morvik Deck connects to your DAW once it runs."
                                   : "The MIDI server went away. Morvik Deck reconnects to your DAW when it's back.");
        } else if (!lost.empty()) {
            mcu_set_status(*h, fmt::format("{} went away. Morvik Deck reconnects to your DAW when it comes back.", lost));
        } else {
            mcu_set_status(*h, "One of the ports isn't there. Check them in Morvik Deck's Mackie Control setup.");
        }
    }

    void connect() {
        out.reset();
        in.reset();
        lost.clear();
        retry_wait = kRetryFirst;
        server_away = false;
        output->refused.store(false);
        open_missing();
        show(false);
    }

    // A port of the DAW (or the MIDI server) that went away leaves the
    // link's own port joined to nothing: it is closed, the DAW counts as
    // offline, and the port is opened again once it is listed.
    void check() {
        checked_at = McuClock::now();
        const bool was_ready = ready();
        std::string went;
        if (out && !out->connected()) {
            went = settings.to_daw;
            out.reset();
        }
        if (in && !in->connected()) {
            if (went.empty()) went = settings.from_daw;
            in.reset();
        }
        const bool cut = !went.empty();
        if (cut) {
            lost = std::move(went);
            h->surface.with([](McuSurface& s) { s.online = false; });
            open_missing();
        } else if (missing() && checked_at - retried_at >= retry_wait) {
            open_missing();
            if (missing()) retry_wait = std::min<McuClock::duration>(retry_wait * 2, kRetryMost);
        }
        // A link that lost a port and has both again is a new link: the DAW
        // is asked again.
        show(was_ready && !cut);
    }

    // Runs until the handle drops the command channel.
    void run() {
        connect();
        for (;;) {
            for (;;) {
                std::optional<McuBytes> reply;
                {
                    std::lock_guard lk(replies->mu);
                    if (replies->items.empty()) break;
                    reply = std::move(replies->items.front());
                    replies->items.pop_front();
                }
                answer(*reply);
            }
            std::optional<McuCommand> command;
            {
                std::unique_lock lk(commands->mu);
                commands->cv.wait_for(lk, kServeWait, [&] { return !commands->items.empty() || commands->closed; });
                if (!commands->items.empty()) {
                    command = std::move(commands->items.front());
                    commands->items.pop_front();
                } else if (commands->closed) {
                    break;
                }
            }
            if (McuClock::now() - checked_at >= kCheckPace) check();
            if (!command) continue;
            if (auto* s = std::get_if<mcu::Send>(&*command)) {
                send(s->bytes);
            } else if (auto* p = std::get_if<mcu::SetPorts>(&*command)) {
                settings = std::move(p->settings);
                in.reset();
                out.reset();
                output->open.store(false);
                output->connected.store(false);
                connect();
            }
        }
        race_point("mcu.link.closing");
        in.reset();
        out.reset();
        output->open.store(false);
        output->connected.store(false);
    }
};

void tick_loop(McuHandle* h, uint64_t token) {
    for (;;) {
        std::this_thread::sleep_for(kTickPace);
        if (h->run_token.load() != token) return;
        mcu_tick(*h, token);
    }
}

// Starts `f` on a thread of the handle's list (under its lock).
template <class F>
void named_thread(std::vector<McuHandle::Thread>& threads, const char* name, F f) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([f = std::move(f), ended]() mutable {
            f();
            ended->store(true);
        });
        pthread_setname_np(t.native_handle(), name);
        threads.push_back(McuHandle::Thread{std::move(t), std::move(ended)});
    } catch (const std::system_error&) {
        // Passed over: the link counts as started all the same.
    }
}

}  // namespace

void mcu_input(McuHandle& h, McuQueue<McuBytes>& answers, std::span<const uint8_t> m, std::optional<uint64_t> run) {
    std::vector<McuBytes> out;
    h.surface.with([&](McuSurface& s) {
        // Looked at under the surface lock, which a forget takes to reset
        // the surface after it moved the token: the message lands before
        // the reset, or not at all.
        if (run && h.run_token.load() != *run) return;
        if (m.size() >= 1 && (m[0] & 0xF0) == 0xE0 && (m[0] & 0x0F) <= 8) {
            // While the host moves a fader, the DAW's echoes of it do not
            // move the mirror back.
            const size_t index = m[0] & 0x0F;
            if (h.touch.with([&](const auto& t) { return t[index].has_value(); })) return;
        }
        out = mcu_midi_in(s, m);
        // A DAW (or anything on its port) may ask faster than answers leave:
        // a newer answer of a kind replaces one still waiting.
        for (auto& a : out)
            answers.push(
                std::move(a), [](const McuBytes& x, const McuBytes& y) { return answer_kind(x) == answer_kind(y); },
                kRepliesMax);
    });
}

McuPtr mcu_new(StateHandle state, std::shared_ptr<MidiPorts> ports) {
    auto h = std::make_shared<McuHandle>();
    h->state = std::move(state);
    h->ports = std::move(ports);
    return h;
}

void mcu_load(McuHandle& h, const std::filesystem::path& path) {
    VaultRead read;
    if (auto s = mcu_settings_read(path, &read)) h.settings.set(std::move(*s));
    if (read.kept_as) mcu_set_status(h, settings_damaged_status(kMcuNotSetUp, *read.kept_as, read.problem));
    h.path.set(path);
}

void mcu_start(const McuPtr& h) {
    std::lock_guard hold(h->threads_mu);
    if (h->stopped) return;
    std::erase_if(h->threads, [](McuHandle::Thread& t) {
        if (!t.ended->load()) return false;
        t.thread.join();
        return true;
    });
    std::shared_ptr<McuQueue<McuCommand>> q;
    std::shared_ptr<McuOutputFlags> output;
    const bool fresh = h->link.with([&](std::shared_ptr<McuLink>& link) {
        if (link) return false;
        link = std::make_shared<McuLink>();
        link->q = q = std::make_shared<McuQueue<McuCommand>>();
        output = link->output;
        return true;
    });
    if (!fresh) return;
    const uint64_t token = h->run_token.fetch_add(1) + 1;
    auto loop = std::make_shared<McuLoop>();
    loop->h = h.get();
    loop->commands = q;
    loop->output = output;
    loop->run_token = token;
    loop->settings = h->settings.copy();
    named_thread(h->threads, "mcu", [loop] { loop->run(); });
    named_thread(h->threads, "mcu-tick", [h = h.get(), token] { tick_loop(h, token); });
}

void mcu_stop_ask(McuHandle& h) {
    {
        std::lock_guard hold(h.threads_mu);
        h.stopped = true;
    }
    // The tick sees the token move; the link sees its channel close, even
    // while a send still holds a share of it.
    h.run_token.fetch_add(1);
    std::shared_ptr<McuLink> link;
    h.link.with([&](std::shared_ptr<McuLink>& l) { link = std::exchange(l, nullptr); });
    if (link) link->q->close();
}

std::function<bool()> mcu_ended_test(McuHandle& h) {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    {
        std::lock_guard hold(h.threads_mu);
        for (const auto& t : h.threads) flags.push_back(t.ended);
    }
    return [flags = std::move(flags)] {
        return std::ranges::all_of(flags, [](const auto& ended) { return ended->load(); });
    };
}

void mcu_stop(McuHandle& h) {
    mcu_stop_ask(h);
    std::vector<McuHandle::Thread> threads;
    {
        std::lock_guard hold(h.threads_mu);
        threads.swap(h.threads);
    }
    for (auto& t : threads) t.thread.join();
}

McuHandle::~McuHandle() { mcu_stop(*this); }

void mcu_send(McuHandle& h, McuBytes bytes) {
    std::shared_ptr<McuLink> link = h.link.copy();
    if (link) link->q->push(mcu::Send{std::move(bytes)});
}

bool mcu_set_status(McuHandle& h, std::string text) {
    const bool changed = h.status.with([&](std::string& s) {
        if (s == text) return false;
        s = text;
        return true;
    });
    if (changed) log_line("mcu", log_escape(text));
    return changed;
}

bool mcu_is_online(McuHandle& h) {
    return h.surface.with([](const McuSurface& s) { return s.online; });
}

}  // namespace morvik
