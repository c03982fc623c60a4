/*
 * Keeps MIDI on one thread that owns the open ports, takes commands from a queue and rescans the
 * listened inputs every few seconds. Other threads reach it only through the sender: a command is
 * queued, the thread serves it and answers into the command's reply. Because the ports belong to
 * that thread alone, they need no lock, while the queue and the status table are shared. Closing
 * the sender lets the thread serve what is still queued and then end, and stopping joins it before
 * the pool is shut down.
 */
#include "integrations/midi/client.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/race_point.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/midi/keys.hpp"
#include "integrations/midi/settings.hpp"

namespace morvik {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRescan = std::chrono::seconds(3);
constexpr std::string_view kMidiConnection = "Morvik Deck";

// The thread's own record of its connections.
struct MidiLoop {
    StateHandle state;
    std::shared_ptr<MidiPorts> ports;
    std::shared_ptr<MidiStatusTable> status;
    // The names wanted; `inputs` holds those that are really open, and `scan` brings the two into
    // line.
    std::vector<std::string> listen;
    // Opened by the first send to a port and kept for later ones.
    std::map<std::string, std::unique_ptr<MidiOutput>, std::less<>> outputs;
    std::map<std::string, std::unique_ptr<MidiInput>, std::less<>> inputs;
    // Set a minute back, more than `kRescan`, so the first pass of the loop scans at once.
    Clock::time_point last_scan = Clock::now() - std::chrono::seconds(60);

    bool listened(std::string_view name) const {
        for (const auto& n : listen)
            if (n == name) return true;
        return false;
    }

    void set_status(const std::string& name, std::string text) {
        status->with([&](auto& table) { table[name] = std::move(text); });
    }

    // Whether the server has answered a listing since the start, and whether
    // it answers now: each change is logged once.
    bool server_seen = false;
    bool server_away = false;
    // Listened ports that went away while open: their return is logged.
    std::vector<std::string> gone;

    // Works in a fixed order: inputs no longer wanted are closed, then lost ones, and only then
    // are missing ones opened. A port that dropped out and is already listed again is therefore
    // reopened in the same scan.
    void scan() {
        // Stamped before the work, so a scan that returns early or finds no server still waits a
        // full interval for the next.
        last_scan = Clock::now();
        std::erase_if(inputs, [&](const auto& kv) { return !listened(kv.first); });
        // With nothing to hear, the server is not asked for its ports, so its absence is not
        // logged either.
        if (listen.empty()) {
            status->with([&](auto& table) { table.clear(); });
            return;
        }
        // An error means there is no listing at all, which differs from an empty listing: the
        // latter closes every open input.
        auto present = ports->inputs_listed();
        if (!present) {
            server_lost(present.error().message());
        } else {
            server_back();
        }
        // A port that went away (unplugged, its program closed it, or the
        // server went) no longer feeds its connection: it is closed here and
        // opened again once its port is listed.
        for (auto it = inputs.begin(); it != inputs.end();) {
            // Without a listing only the connection itself can tell.
            const bool listed = !present || std::ranges::find(*present, it->first) != present->end();
            if (listed && it->second->connected()) {
                ++it;
                continue;
            }
            // A server that went away is logged once for all its ports.
            if (present)
                log_line("midi", log_escape(fmt::format("{} went away; it is heard again when it comes back", it->first)));
            // Noted for a lost server as well, so the port's return is logged either way.
            gone.push_back(it->first);
            it = inputs.erase(it);
        }
        for (const auto& name : listen) {
            if (inputs.contains(name)) continue;
            if (!present) {
                set_status(name, "the MIDI server is not running");
                continue;
            }
            if (std::ranges::find(*present, name) == present->end()) {
                set_status(name, "not plugged in");
                continue;
            }
            // The callback holds its own copy of the state handle, so it uses nothing of the
            // loop's record.
            StateHandle st = state;
            auto opened = ports->open_input(name, kMidiConnection, MidiInputFilter{},
                                            [st](std::span<const uint8_t> m) { midi_input_publish(*st, m); });
            if (opened) {
                inputs.emplace(name, std::move(*opened));
                set_status(name, "listening");
                // The count is above zero only for a port that was open before, so a first opening
                // is not logged as a return.
                if (std::erase(gone, name) > 0) log_line("midi", log_escape(fmt::format("{} is back", name)));
            } else {
                // Nothing is added to `inputs`, so the next scan tries this port again.
                set_status(name, fmt::format("held by another app ({})", opened.error().message()));
            }
        }
        // A name taken off the list is forgotten, so adding it again later is not logged as a
        // return.
        std::erase_if(gone, [&](const std::string& n) { return !listened(n); });
        status->with([&](auto& table) { std::erase_if(table, [&](const auto& kv) { return !listened(kv.first); }); });
    }

    void server_lost(const std::string& why) {
        // Scans repeat every 3 seconds while the server is away; this keeps the log to one line
        // per loss.
        if (server_away) return;
        server_away = true;
        if (server_seen)
            log_line("midi", log_escape(fmt::format(
                                 "the MIDI server went away ({}); listened ports are opened again when it is back", why)));
        else
            log_line("midi", log_escape(fmt::format(
                                 "the MIDI server is not running ({}); listened ports open once it runs", why)));
    }

    void server_back() {
        // Tested before the flags change: a server that answers for the first time is not called
        // "back", even if earlier scans found none.
        if (server_away && server_seen) log_line("midi", "the MIDI server is back");
        server_away = false;
        server_seen = true;
    }

    Status send_once(const std::string& port, std::span<const uint8_t> bytes) {
        auto it = outputs.find(port);
        // A kept connection whose port went away would take the message and
        // deliver it nowhere: it is replaced by a fresh one.
        if (it != outputs.end() && !it->second->connected()) {
            outputs.erase(it);
            it = outputs.end();
        }
        if (it == outputs.end()) {
            // The port is looked up first, so an unknown name gets its own message instead of a
            // failed opening.
            bool listed = false;
            for (const auto& p : ports->outputs()) listed = listed || p == port;
            if (!listed) return std::unexpected(Error(fmt::format("no MIDI port named {}", port)));
            auto opened = ports->open_output(port, kMidiConnection);
            if (!opened)
                return std::unexpected(Error(fmt::format("{} could not be opened: {}", port, opened.error().message())));
            it = outputs.emplace(port, std::move(*opened)).first;
        }
        if (auto sent = it->second->send(bytes); !sent)
            return std::unexpected(Error(fmt::format("{}: {}", port, sent.error().message())));
        return {};
    }

    // Tries at most twice, and the caller sees the error of the second try. An error that lasts,
    // such as an unknown port, simply comes back again.
    Status send(const std::string& port, std::span<const uint8_t> bytes) {
        Status first = send_once(port, bytes);
        if (first) return first;
        // A connection that failed is dropped and the send tried once more on
        // a fresh one: a device re-plugged since the last send works again.
        outputs.erase(port);
        return send_once(port, bytes);
    }

    void serve(MidiCommand& command) {
        if (auto* s = std::get_if<midi::Send>(&command)) {
            s->reply.answer(send(s->port, s->bytes));
        } else if (auto* l = std::get_if<midi::ListPorts>(&command)) {
            l->reply.answer(MidiPortLists{ports->outputs(), ports->inputs()});
        } else if (auto* set = std::get_if<midi::SetListen>(&command)) {
            listen = std::move(set->names);
            // At once, so no input left out of the list is heard after the
            // change was answered.
            scan();
            set->applied.answer(true);
        }
    }
};

}  // namespace

MidiSender::~MidiSender() { close(); }

// The flag is set under the queue's lock, so the thread cannot miss it between testing its
// condition and falling asleep. Calling this twice does no harm, which matters because both
// `midi_stop_ask` and the destructor do.
void MidiSender::close() {
    {
        std::lock_guard lk(q_->mu);
        q_->sender_gone = true;
    }
    q_->cv.notify_all();
}

bool MidiSender::send(MidiCommand command) {
    {
        std::lock_guard lk(q_->mu);
        // The thread sets this flag under the same lock, and only with the queue empty, so a
        // command is either accepted in time to be served or refused here.
        if (q_->receiver_gone) return false;
        q_->commands.push_back(std::move(command));
    }
    q_->cv.notify_one();
    return true;
}

void midi_thread_run(std::shared_ptr<MidiQueue> q, StateHandle state, std::shared_ptr<MidiPorts> ports,
                     std::shared_ptr<MidiStatusTable> status, std::vector<std::string> listen) {
    // The two empty braces are `outputs` and `inputs`; the later members take their defaults,
    // among them the `last_scan` that makes the first scan due.
    MidiLoop loop{std::move(state), std::move(ports), std::move(status), std::move(listen), {}, {}};
    for (;;) {
        // Tested on each pass, so a steady run of commands cannot put off the rescan.
        if (Clock::now() - loop.last_scan >= kRescan) loop.scan();
        std::optional<MidiCommand> command;
        {
            // Asleep until a command comes or the next rescan is due.
            const auto rescan_at = loop.last_scan + kRescan;
            std::unique_lock lk(q->mu);
            q->cv.wait_until(lk, rescan_at, [&] { return !q->commands.empty() || q->sender_gone; });
            // Commands come before the closing flag, so those already queued are served before the
            // thread ends.
            if (!q->commands.empty()) {
                command.emplace(std::move(q->commands.front()));
                q->commands.pop_front();
            } else if (q->sender_gone) {
                q->receiver_gone = true;
                break;
            }
        }
        // The wait ended because a rescan is due, so the loop goes round to do it.
        if (!command) continue;
        race_point("midi.command_taken");
        loop.serve(*command);
    }
    // The connections close as the loop's record goes.
}

MidiPtr midi_new(StateHandle state, std::shared_ptr<MidiPorts> ports) {
    auto h = std::make_shared<MidiHandle>();
    h->state = std::move(state);
    h->ports = std::move(ports);
    h->pool = blocking_pool_new(32);
    return h;
}

void midi_start(const MidiPtr& h, const std::filesystem::path& settings_path) {
    std::lock_guard hold(h->thread_mu);
    // Makes a second start, or a start after a stop, do nothing. The lock is held to the end, so
    // two starts cannot both pass this test.
    if (h->stopped || h->sender.copy()) return;
    VaultRead read;
    if (auto names = midi_listen_read(settings_path, &read)) h->listen.set(std::move(*names));
    if (read.kept_as) h->file_status.set(settings_damaged_status(kMidiNoneListened, *read.kept_as, read.problem));
    h->path.set(settings_path);
    auto q = std::make_shared<MidiQueue>();
    try {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Captures the parts and not `h`: a thread holding the handle would keep it alive, and the
        // destructor that stops the thread could not run.
        h->thread = std::thread([q, state = h->state, ports = h->ports, status = h->status, listen = h->listen.copy(),
                                 ended]() mutable {
            midi_thread_run(std::move(q), std::move(state), std::move(ports), std::move(status), std::move(listen));
            // Set after the run has returned, so whoever sees it true knows that the loop's
            // connections are closed.
            ended->store(true);
        });
        h->thread_ended = std::move(ended);
        pthread_setname_np(h->thread.native_handle(), "midi");
    } catch (const std::system_error&) {
        // Every later command answers "MIDI stopped".
        std::lock_guard lk(q->mu);
        q->receiver_gone = true;
    }
    // Stored even when the thread could not be created, so commands answer "MIDI stopped" and not
    // "MIDI is not started".
    h->sender.set(std::make_shared<MidiSender>(std::move(q)));
}

// Only asks and does not wait. `stopped` is set first, so a start that comes later finds it and
// does nothing.
void midi_stop_ask(MidiHandle& h) {
    {
        std::lock_guard hold(h.thread_mu);
        h.stopped = true;
    }
    if (std::shared_ptr<MidiSender> sender = h.sender.copy()) sender->close();
}

std::function<bool()> midi_ended_test(MidiHandle& h) {
    std::lock_guard hold(h.thread_mu);
    // The test holds the flag itself and not the handle, so it can still be called after the
    // handle is gone.
    return [ended = h.thread_ended] { return ended->load(); };
}

// May be called again, as the destructor does: the thread has then been moved out and there is
// nothing left to join.
void midi_stop(MidiHandle& h) {
    midi_stop_ask(h);
    std::thread thread;
    {
        std::lock_guard hold(h.thread_mu);
        // Moved out under the lock and joined outside it, so others who need `thread_mu` do not
        // wait while the thread finishes its queue.
        thread = std::move(h.thread);
    }
    if (thread.joinable()) thread.join();
    if (h.pool) h.pool->shutdown();
}

MidiHandle::~MidiHandle() { midi_stop(*this); }

Status midi_command(MidiHandle& h, MidiCommand command) {
    std::shared_ptr<MidiSender> sender = h.sender.copy();
    if (!sender) return std::unexpected(Error("MIDI is not started"));
    if (!sender->send(std::move(command))) return std::unexpected(Error("MIDI stopped"));
    return {};
}

// Gives empty lists when MIDI is not started, has stopped or does not answer in time. The slot is
// shared with the command, so a late answer still has a place to go after this call has returned.
MidiPortLists midi_ports(MidiHandle& h) {
    auto slot = std::make_shared<MidiAnswer<MidiPortLists>>();
    if (!midi_command(h, midi::ListPorts{MidiReplyTo<MidiPortLists>(slot)})) return {};
    auto [outcome, lists] = slot->wait_for(h.ports_wait);
    if (outcome == MidiAnswer<MidiPortLists>::Outcome::timed_out)
        log_line("midi", "the MIDI thread didn't answer within 2 seconds");
    return lists ? std::move(*lists) : MidiPortLists{};
}

}  // namespace morvik
