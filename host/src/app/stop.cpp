#include "app/stop.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "bench/tick_services.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/stop_deadline.hpp"
#include "deck/key_memory.hpp"
#include "hub/hub.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/soundboard/player.hpp"
#include "net/name_lookup.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "platform/desktop.hpp"

namespace morvik {

// The host's stop, in order; each stage says what it waits for.
//
//  1. The serve loop ends at a console event, and `run` says "shutting
//     down (Ctrl-C)". The stop signals are held from the program's first
//     step and taken first thing in `run`, so one that comes early ends the
//     loop as soon as it runs. From here the main thread runs the stop.
//  2. No new work, then the saves, before anything else ends. The gate of
//     presses and requests closes (`IntegrationHub::taking`): what comes
//     from here on is answered "the host is stopping" and runs nothing.
//     Work that runs later (the rest of a list after a wait, a loop's next
//     pass, an automation) is woken from its wait and ends at the gate,
//     naming in the log the step it stopped at; a Bench try is put back at
//     once. The work let in before is waited for (up to `kStopTakeLimit`);
//     from then on a run still going starts no further step (its answer
//     names the step it stopped at) and, once the values are closed, no
//     step changes a saved value: every change the host answered is in the
//     last save, and an answer says what the work did. Then the saved
//     values' saver writes what changed and ends (waits for that file), and
//     a deck save under way finishes (waits for the deck's save lock).
//     Settings files are written whole by the request that changes them,
//     never later.
//  From here on the stop has a deadline (`kStopDeadline`, 3 s):
//  3. The PC as the host found it, after a clean stop: held keys let go and
//     keys added to the keyboard map taken off (waits for the X thread,
//     within its own deadline); the mDNS goodbye (waits up to 0.6 s twice).
//  4. The work still out is left: a run waiting on a step under way (a web
//     server, an application) stops waiting for it, answers naming that
//     step and logs it; a press whose steps all ran but whose step awaits a
//     confirmation (OBS's, Morvik's answer) stops waiting for it, answers
//     that the step was sent and logs it; the answers are waited for until
//     written to their surfaces (up to `kStopAnswerLimit`). Then the run
//     time's threads: every context stopped and its thread joined (waits
//     for the handlers running now).
//  5. Every source of work from outside the contexts (`stop_phase`):
//     a. the hub's plain threads: the readers and PC sound (each wakes from
//        its sleep when asked);
//     b. the Mackie Control link and the MIDI reader, asked to end together
//        and then joined (each closes its JACK clients, which waits for the
//        JACK server), then the client JACK's ports are listed through;
//     c. the soundboard's threads (wait for the sound server, within its
//        deadline);
//     d. the work pools: PC sound's, the calendars', the lights', NVIDIA
//        Broadcast's and the PC's (wait for the jobs running now; a job may
//        wait on one of the above, so the pools come after them); then the
//        name lookups: every lookup still waited for is answered at once
//        and the name server's thread joined (it wakes at once); a thread
//        of the system's name service still in its call, which cannot be
//        cancelled (a .local name may not answer for seconds), is not
//        waited for: it owns what it touches and wakes nobody;
//     e. the paste restores (the clipboard put back) and the popups (taken
//        away).
//  6. The console events let go (until then a second Ctrl-C changes
//     nothing), the contexts shut down (the tasks' frames destroyed) and
//     destroyed, then the hub and the state tree with the last handle.
//  Past the deadline, anywhere in 3 to 6, each thread still held is named
//  ("[host] the MIDI reader did not end within 3 s: the JACK server is not
//  answering; ending anyway") and the process ends there with the stop's
//  status, destroying nothing such a thread may still touch.
int program_stop(RuntimeEnd runtime, HostEnd host, Status outcome) {
    const int status = outcome ? 0 : 1;
    const std::string report = outcome ? std::string() : outcome.error().report();
    // The report follows the log lines before it, through the same queue,
    // so a standard error nobody reads never holds the end.
    auto report_write = [&report] { log_write_raw(report); };

    // 2. No new work, then the saves.
    if (host.hub) {
        if (const std::size_t running = host.hub->taking.close_and_drain(kStopTakeLimit); running > 0)
            logf("host", "{} press{} or request{} still running after {:g} s; from here {}", running,
                 running == 1 ? "" : "es", running == 1 ? "" : "s",
                 std::chrono::duration<double>(kStopTakeLimit).count(),
                 running == 1 ? "it starts no further step, changes no saved value and is answered by what it did"
                              : "they start no further step, change no saved value and are answered by what they did");
        host.hub->state->with([](StateTree& t) { t.saved_values_closed = true; });
        host.hub->savers.stop_all();
        host.hub->saved_deck.with([](const std::optional<SavedDeck>&) {});
    }
    {
        StopDeadline deadline(kStopDeadline, [&] {
            report_write();
            stop_end_now(status);
        });
        // 3. The PC as the host found it.
        if (host.hub && host.clean) {
            deadline.stage("the keyboard");
            let_go_all(*host.hub);
            if (host.hub->pc && host.hub->pc->deps) host.hub->pc->deps->desktop.keyboard->restore_map();
            deadline.stage("the mDNS goodbye");
            if (host.mdns_goodbye) host.mdns_goodbye();
        }
        // 4. The answers to the work still out, then the run time's threads.
        if (host.hub) {
            deadline.stage("the answers to the presses and requests under way");
            if (const std::size_t unanswered = host.hub->taking.leave_and_wait(kStopAnswerLimit); unanswered > 0)
                logf("host", "{} press{} or request{} not answered within {:g} s more; the surface{} may show no "
                             "answer",
                     unanswered, unanswered == 1 ? "" : "es", unanswered == 1 ? "" : "s",
                     std::chrono::duration<double>(kStopAnswerLimit).count(), unanswered == 1 ? "" : "s");
        }
        deadline.stage("the run time's threads");
        runtime.stop_threads();
        // 5. Every source of work from outside.
        if (host.hub) stop_phase(*host.hub, deadline);
        // Nothing keys a name any more: the records made since the saver's
        // last write are written, or what could not be is said, and the
        // open deck carries those of the names it binds (the saver's thread,
        // ended in step 2, carried only the records it had seen).
        if (host.hub) {
            deadline.stage("the last write of the key records");
            (void)key_memory_final_save();
            deck_keys_carry(*host.hub);
        }
        // 6. The contexts, then the hub.
        host.signals.reset();
        deadline.stage("the run time's tasks");
        runtime.shut_down();
        deadline.stage("the hub");
        host = HostEnd{};
    }
    std::cout.flush();
    report_write();
    log_flush(kStopEndLogFlush);
    return status;
}

void stop_phase(IntegrationHub& hub, StopDeadline& deadline) {
    // a. The plain threads.
    deadline.stage("the readers");
    hub.threads.stop_all();
    // b. JACK. Both are asked at once and watched from then on, so one held
    // by a server that stopped answering neither keeps the other from its
    // end nor hides it.
    if (hub.mcu) {
        deadline.watch("the Mackie Control link", mcu_ended_test(*hub.mcu),
                       [ports = hub.mcu->ports] { return ports ? ports->held_why() : std::string(); });
        mcu_stop_ask(*hub.mcu);
    }
    if (hub.midi) {
        deadline.watch("the MIDI reader", midi_ended_test(*hub.midi),
                       [ports = hub.midi->ports] { return ports ? ports->held_why() : std::string(); });
        midi_stop_ask(*hub.midi);
    }
    deadline.stage("the Mackie Control link");
    if (hub.mcu) mcu_stop(*hub.mcu);
    deadline.stage("the MIDI reader");
    if (hub.midi) midi_stop(*hub.midi);
    if (hub.midi && hub.midi->ports) {
        deadline.stage("the MIDI port list", [ports = hub.midi->ports] { return ports->held_why(); });
        hub.midi->ports->close();
    }
    // c. The soundboard.
    deadline.stage("the soundboard");
    if (hub.soundboard) soundboard_stop(*hub.soundboard);
    // d. The pools.
    const std::pair<const char*, std::shared_ptr<BlockingPool>> pools[] = {
        {"PC sound's work pool", hub.sound ? hub.sound->pool : nullptr},
        {"the calendars' work pool", hub.calendar ? hub.calendar->pool : nullptr},
        {"the lights' work pool", hub.lights ? hub.lights->pool : nullptr},
        {"NVIDIA Broadcast's work pool", hub.nvb ? hub.nvb->pool : nullptr},
        {"the PC's work pool", hub.pc ? hub.pc->pool : nullptr},
    };
    for (const auto& [what, pool] : pools) {
        if (!pool) continue;
        deadline.stage(what);
        pool->shutdown();
    }
    // The name lookups: their waiters answered at once and the name
    // server's thread joined. The system's name service's threads still in
    // a call are left to end on their own; they never hold the stop.
    deadline.stage("the name lookups", [] { return std::string("the system's name service is not answering"); });
    net::name_lookups_end();
    // e. The clipboard put back after a paste, and the popups taken away.
    if (hub.pc && hub.pc->deps && hub.pc->deps->paste) {
        deadline.stage("the paste restores");
        hub.pc->deps->paste->restorers.stop_all();
    }
    if (hub.pc && hub.pc->deps && hub.pc->deps->popups) {
        deadline.stage("the popups");
        hub.pc->deps->popups->stop_all();
    }
}

}  // namespace morvik
