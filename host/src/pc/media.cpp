/*
 * Publishes what the PC is playing as "media." state keys and changes the current player's shuffle
 * and repeat. A thread owns one MediaReader and runs a pass about once a second while the deck
 * mentions the keys; the pass compares its read with the last answer and publishes only a change.
 * Verbs go another way: media_verb_run checks the settings, runs media_control on the blocking
 * pool and publishes the record read after the change. Both ways meet in media_publish.
 */
#include "pc/media.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "pc/readers.hpp"
#include "pc/system.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// Control characters dropped, the first 120 characters kept, not trimmed.
std::string cleaned(std::string_view text) { return std::string(take_chars(drop_controls(text), 120)); }

Json repeat_json(const std::optional<RepeatMode>& r) {
    if (!r) return Json();
    switch (*r) {
    case RepeatMode::Off: return "off";
    case RepeatMode::All: return "all";
    case RepeatMode::One: return "one";
    }
    return Json();
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string setting_text(const Json& settings, std::string_view name) {
    const std::string* s = json_member_str(settings, name);
    return s ? *s : std::string();
}

}  // namespace

void media_publish(SharedState& state, const std::optional<NowPlaying>& r) {
    state.with([&](StateTree& t) {
        state_publish(t, "media.title", r ? cleaned(r->title) : std::string());
        state_publish(t, "media.artist", r ? cleaned(r->artist) : std::string());
        state_publish(t, "media.app", r ? cleaned(r->app) : std::string());
        state_publish(t, "media.playing", r && r->playing);
        // Null means the player doesn't offer the value, which differs from false: shuffle turned
        // off gives false, no shuffle control gives null. media.repeating boils the mode down to a
        // yes or no, true for both All and One.
        state_publish(t, "media.shuffle", r && r->shuffle ? Json(*r->shuffle) : Json());
        state_publish(t, "media.repeat", r ? repeat_json(r->repeat) : Json());
        state_publish(t, "media.repeating",
                      r && r->repeat ? Json(*r->repeat != RepeatMode::Off) : Json());
    });
}

Status media_verb_check(std::string_view id, const Json& settings) {
    if (id == "media.shuffle") {
        const std::string* d = json_member_str(settings, "do");
        // A missing or empty value passes: media_control takes it as "toggle" here, and as "next"
        // for repeat.
        if (d && !d->empty() && *d != "on" && *d != "off" && *d != "toggle")
            return fail("choose what the button does to shuffle");
        return {};
    }
    if (id == "media.repeat") {
        const std::string* m = json_member_str(settings, "mode");
        if (m && !m->empty() && *m != "next" && *m != "off" && *m != "all" && *m != "one")
            return fail("choose what the button does to repeat");
        return {};
    }
    return fail(fmt::format("action '{}' is not one this PC can run", id));
}

std::string media_app_label(std::string_view app) {
    size_t cut = app.find_last_of("/\\");
    if (cut != std::string_view::npos) app = app.substr(cut + 1);
    if (app.size() > 3 && (app.ends_with(".exe") || app.ends_with(".EXE"))) app.remove_suffix(4);
    // Judges what is left once the folder and extension are gone: "C:\Apps\Player.exe" gives
    // "Player". An id with "!" in it, or one made up only of hex digits such as "1a2b3c", gets the
    // general wording instead.
    if (app.empty() || app.find('!') != std::string_view::npos || is_hex(app)) return "The app playing";
    return std::string(take_chars(drop_controls(app), 40));
}

Result<std::optional<NowPlaying>> media_control(MediaSession& media, std::string_view id, const Json& settings) {
    auto read = media.now_playing();
    if (!read) return fail(read.error());
    if (!*read) return fail(std::string(kNothingPlayingText));
    const NowPlaying& record = **read;
    std::string label = media_app_label(record.app);
    Result<std::optional<bool>> changed;
    std::string_view what;
    if (id == "media.shuffle") {
        what = "shuffle";
        if (!record.shuffle) return fail(fmt::format("{} doesn't let Morvik Deck change shuffle.", label));
        std::string d = setting_text(settings, "do");
        bool on = d == "on" ? true : d == "off" ? false : !*record.shuffle;
        changed = media.set_shuffle(on);
    } else {
        // Any id other than shuffle lands here, and a mode that matches nothing below means Off,
        // so media_verb_check has to have passed the id and settings first.
        what = "repeat";
        if (!record.repeat) return fail(fmt::format("{} doesn't let Morvik Deck change repeat.", label));
        std::string m = setting_text(settings, "mode");
        RepeatMode mode = RepeatMode::Off;
        if (m == "all") {
            mode = RepeatMode::All;
        } else if (m == "one") {
            mode = RepeatMode::One;
        } else if (m.empty() || m == "next") {
            // Steps from Off to All to One and back to Off, starting at the mode just read.
            mode = *record.repeat == RepeatMode::Off ? RepeatMode::All
                   : *record.repeat == RepeatMode::All ? RepeatMode::One
                                                       : RepeatMode::Off;
        }
        changed = media.set_repeat(mode);
    }
    if (!changed) return fail(changed.error());
    // The answer has three layers: an error, no value when nothing plays any more, and false when
    // the player left the setting as it was.
    if (!*changed) return fail(std::string(kNothingPlayingText));
    if (!**changed) return fail(fmt::format("{} didn't change {}.", label, what));
    return media.now_playing();
}

void MediaReader::pass(bool mentioned, MediaSession& media, SharedState& state) {
    if (!mentioned) {
        // `last` has three states: unset, nothing playing, or a record. Only a record needs
        // blanking; going back to unset makes the next pass that is wanted publish whatever it
        // reads.
        if (last && *last) media_publish(state, std::nullopt);
        last.reset();
        return;
    }
    auto read = media.now_playing();
    if (!read) {
        log.failed(log_escape(error_chain_text(read.error())));
        if (!last || *last) media_publish(state, std::nullopt);
        // Stores "nothing playing" rather than unset, so further failed reads publish nothing
        // more. Assigning std::nullopt would unset `last` and blank the keys again on each failed
        // pass.
        last = std::optional<NowPlaying>();
        return;
    }
    log.worked();
    if (last && *last == *read) return;
    media_publish(state, *read);
    last = std::move(*read);
}

void media_start(std::shared_ptr<IntegrationHub> hub) {
    if (!hub->pc || !hub->pc->deps || !hub->pc->deps->desktop.media) return;
    std::shared_ptr<MediaSession> media = hub->pc->deps->desktop.media;
    reader_thread_start(*hub, "media", [hub, media](std::stop_token stop) {
        MediaReader reader;
        while (!stop.stop_requested()) {
            // Read before deck_mentions, so a deck that arrives between the two is already past
            // this generation and the wait below doesn't sleep through it.
            const uint64_t generation = hub->deck_channel->read().deck_generation;
            const bool mentioned = deck_mentions(*hub, "media.");
            reader.pass(mentioned, *media, *hub->state);
            if (mentioned)
                sleep_unless_stopped(stop, std::chrono::seconds(1));
            else
                hub->deck_channel->wait_past(generation, kReaderUnneededLook, stop);
        }
    });
}

boost::asio::awaitable<Status> media_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto c = media_verb_check(id, settings); !c) co_return c;
    if (!hub->pc || !hub->pc->deps || !hub->pc->deps->desktop.media)
        co_return fail(fmt::format("action '{}' is not one this PC can run", id));
    Result<std::optional<NowPlaying>> done;
    try {
        auto job = hub->pc->pool->run([media = hub->pc->deps->desktop.media, id, settings] {
            return media_control(*media, id, settings);
        });
        done = co_await std::move(job);
    } catch (...) {
        co_return fail("the media step stopped: " + stopped_text(std::current_exception()));
    }
    if (!done) co_return fail(done.error());
    // Published here so the keys needn't wait for the thread's next pass; an empty record blanks
    // them.
    media_publish(*hub->state, *done);
    co_return Status{};
}

}  // namespace morvik
