#include "integrations/mcu/client.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/race_point.hpp"
#include "integrations/mcu/keys.hpp"

namespace morvik {

namespace {

constexpr std::string_view kConnection = "Morvik Deck MCU";
constexpr auto kServeWait = std::chrono::milliseconds(5);
constexpr auto kTickPace = std::chrono::milliseconds(50);

using ReplyQueue = McuQueue<McuBytes>;

// What the "mcu" thread owns: both connections and the queue of answers the
// input callback leaves for the DAW.
struct McuLoop {
    McuPtr h;
    std::shared_ptr<McuQueue<McuCommand>> commands;
    std::shared_ptr<McuOutputFlags> output;
    // The run token this link was started under: input that comes after a
    // forget moved it on is the old DAW's and changes nothing.
    uint64_t run_token = 0;
    mcu::Settings settings;
    std::shared_ptr<ReplyQueue> replies = std::make_shared<ReplyQueue>();
    std::unique_ptr<MidiOutput> out;
    std::unique_ptr<MidiInput> in;

    void send(std::span<const uint8_t> bytes) {
        if (!out) return;  // lost: the verbs refuse while there is no output
        output->refused.store(!out->send(bytes).has_value());
    }

    void connect() {
        out.reset();
        in.reset();
        if (!settings.to_daw.empty()) {
            auto opened = h->ports->open_output(settings.to_daw, kConnection);
            if (opened) out = std::move(*opened);
        }
        if (!settings.from_daw.empty()) {
            std::weak_ptr<McuHandle> weak = h;
            std::shared_ptr<ReplyQueue> answers = replies;
            auto opened = h->ports->open_input(settings.from_daw, kConnection, MidiInputFilter{false, false, false},
                                               [weak, answers, run = run_token](std::span<const uint8_t> m) {
                                                   if (auto handle = weak.lock()) mcu_input(*handle, *answers, m, run);
                                               });
            if (opened) in = std::move(*opened);
        }
        output->open.store(out != nullptr);
        output->refused.store(false);
        if (out && in) {
            mcu_set_status(*h, fmt::format("Ready on {}. Add a Mackie Control surface on it in your DAW.",
                                           settings.to_daw));
            send(mcu_host_query());
        } else if (!settings.to_daw.empty() && !settings.from_daw.empty()) {
            mcu_set_status(*h, "One of the ports isn't there. Check them in Morvik Deck's Mackie Control setup.");
        } else {
            mcu_set_status(*h, "Choose the two ports Morvik Deck talks to your DAW on.");
        }
    }

    // Runs until the handle drops the command channel.
    void run() {
        connect();
        for (;;) {
            for (;;) {
                std::optional<McuBytes> answer;
                {
                    std::lock_guard lk(replies->mu);
                    if (replies->items.empty()) break;
                    answer = std::move(replies->items.front());
                    replies->items.pop_front();
                }
                send(*answer);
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
            if (!command) continue;
            if (auto* s = std::get_if<mcu::Send>(&*command)) {
                send(s->bytes);
            } else if (auto* p = std::get_if<mcu::SetPorts>(&*command)) {
                settings = std::move(p->settings);
                in.reset();
                out.reset();
                output->open.store(false);
                connect();
            }
        }
        race_point("mcu.link.closing");
        in.reset();
        out.reset();
        output->open.store(false);
    }
};

void tick_loop(McuPtr h, uint64_t token) {
    for (;;) {
        std::this_thread::sleep_for(kTickPace);
        if (h->run_token.load() != token) return;
        mcu_tick(*h, token);
    }
}

template <class F>
void named_thread(const char* name, F f) {
    try {
        std::thread t(std::move(f));
        pthread_setname_np(t.native_handle(), name);
        t.detach();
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
        for (auto& a : out) answers.push(std::move(a));
    });
}

McuPtr mcu_new(StateHandle state, std::shared_ptr<MidiPorts> ports) {
    auto h = std::make_shared<McuHandle>();
    h->state = std::move(state);
    h->ports = std::move(ports);
    return h;
}

std::optional<mcu::Settings> mcu_settings_parse(std::string_view text) {
    auto parsed = json_try_parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    mcu::Settings s;
    if (const std::string* t = json_member_str(*parsed, "to_daw")) s.to_daw = *t;
    if (const std::string* f = json_member_str(*parsed, "from_daw")) s.from_daw = *f;
    return s;
}

void mcu_load(McuHandle& h, const std::filesystem::path& path) {
    if (auto text = read_file(path))
        if (auto s = mcu_settings_parse(*text)) h.settings.set(std::move(*s));
    h.path.set(path);
}

void mcu_start(const McuPtr& h) {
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
    loop->h = h;
    loop->commands = q;
    loop->output = output;
    loop->run_token = token;
    loop->settings = h->settings.copy();
    named_thread("mcu", [loop] { loop->run(); });
    named_thread("mcu-tick", [h, token] { tick_loop(h, token); });
}

void mcu_send(McuHandle& h, McuBytes bytes) {
    std::shared_ptr<McuLink> link = h.link.copy();
    if (link) link->q->push(mcu::Send{std::move(bytes)});
}

void mcu_set_status(McuHandle& h, std::string text) {
    const bool changed = h.status.with([&](std::string& s) {
        if (s == text) return false;
        s = text;
        return true;
    });
    if (changed) log_line("mcu", log_escape(text));
}

bool mcu_is_online(McuHandle& h) {
    return h.surface.with([](const McuSurface& s) { return s.online; });
}

}  // namespace morvik
