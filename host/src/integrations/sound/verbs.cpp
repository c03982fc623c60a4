/*
 * Checks a sound action, carries it out and publishes the result. sound_verb_family gives the
 * table a check and a coroutine; the coroutine runs the check itself, then hands sound_run_verb to
 * the handle's pool. There the sound picture is read, the target is looked up in it, the change
 * goes through SoundEndpoints and the picture is read again. That later picture returns to the
 * coroutine, which publishes it to the state tree. A device or app missing from the first picture
 * ends as a stale error before anything is changed.
 */
#include "integrations/sound/verbs.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace {

// A missing member reads as empty text, so callers need no null test. The view points into the
// settings' own string and must not outlive it.
std::string_view member_text(const Json& settings, std::string_view key) {
    const std::string* s = json_member_str(settings, key);
    return s ? std::string_view(*s) : std::string_view();
}

std::string_view member_trimmed(const Json& settings, std::string_view key) {
    return trim_space(member_text(settings, key));
}

// Trims first because sound_run_verb looks up the trimmed text too; both must see the same name.
bool text_rule(std::string_view text) { return text_is_plain(trim_space(text), 512); }

bool kind_ok(const Json& settings) {
    std::string_view k = member_text(settings, "kind");
    // Compared untrimmed, unlike "do": " out" is refused here, while " on " passes do_ok.
    return k == "out" || k == "in";
}

bool do_ok(const Json& settings) {
    std::string_view d = member_trimmed(settings, "do");
    return d == "on" || d == "off" || d == "toggle";
}

// The level of "pos": any JSON number, clamped to 0..1.
std::optional<double> level_of(const Json& settings) {
    const Json* pos = json_member(settings, "pos");
    if (!pos || !pos->is_number()) return std::nullopt;
    double v = pos->get<double>();
    // NaN would pass through std::clamp unchanged, since both of its comparisons are false. Other
    // out-of-range values are pulled in: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    if (std::isnan(v)) return std::nullopt;
    return std::clamp(v, 0.0, 1.0);
}

// "on" mutes, "off" unmutes, anything else toggles; an unknown mute counts
// as off, so toggling it mutes.
bool mute_wanted(const Json& settings, std::optional<bool> current) {
    std::string_view d = member_trimmed(settings, "do");
    if (d == "on") return true;
    if (d == "off") return false;
    return !current.value_or(false);
}

// The name a stale target carries: the button's "name", else its id text.
std::string sound_stale_name(const Json& settings, std::string_view key) {
    std::string_view n = member_trimmed(settings, "name");
    if (!n.empty()) return std::string(n);
    return std::string(member_trimmed(settings, key));
}

VerbError as_verb_error(const Error& e) { return error_from_text(e.message()); }

}  // namespace

std::optional<std::string> sound_verb_check(std::string_view id, const Json& settings) {
    if (id == "sound.mute") {
        if (!kind_ok(settings)) return "choose speakers or microphone";
        if (!do_ok(settings)) return "choose what the mute does";
        return std::nullopt;
    }
    if (id == "sound.output" || id == "sound.input") {
        if (!text_rule(member_text(settings, "device"))) return "choose the device";
        return std::nullopt;
    }
    // Only "kind" is checked for a volume. A missing or non-numeric "pos" passes here and is
    // refused by sound_run_verb, through level_of.
    if (id == "sound.volume") {
        if (!kind_ok(settings)) return "choose speakers or microphone";
        return std::nullopt;
    }
    if (id == "sound.app_volume" || id == "sound.app_mute") {
        if (!text_rule(member_text(settings, "app"))) return "choose the app";
        if (id == "sound.app_mute" && !do_ok(settings)) return "choose what the mute does";
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of this PC's sound actions", id);
}

Status sound_app_apply(SoundEndpoints& endpoints, std::string_view app, std::optional<double> level,
                       std::optional<bool> mute, SoundDeadline by) {
    // The streams are read afresh instead of taken from the caller's picture, so the indexes used
    // below are current. An app that stopped playing since that picture fails here by name.
    auto streams = endpoints.default_streams(by);
    if (!streams) return fail(streams.error());
    auto apps = sound_apps_of(*streams);
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppSound& a) { return ascii_iequal(a.id, app); });
    if (it == apps.end()) return fail(fmt::format("{} isn't playing sound", app));
    // Stops at the first stream that fails; streams set before it keep their new level or mute.
    for (uint32_t index : it->streams)
        if (auto ok = endpoints.stream_set(index, level, mute, by); !ok) return ok;
    return {};
}

std::expected<SoundSnapshot, VerbError> sound_run_verb(SoundEndpoints& endpoints, std::string_view id,
                                                       const Json& settings) {
    const SoundDeadline by = sound_deadline();
    auto before = sound_snapshot(endpoints, by);
    if (!before) return std::unexpected(as_verb_error(before.error()));
    Status changed;
    if (id == "sound.output" || id == "sound.input") {
        const bool out = id == "sound.output";
        std::string device(member_trimmed(settings, "device"));
        const auto& list = out ? before->outputs : before->inputs;
        // Looked up by exact id in the picture just read, so a device that is no longer listed
        // never reaches set_default.
        if (std::none_of(list.begin(), list.end(), [&](const SoundDevice& d) { return d.id == device; }))
            return std::unexpected(VerbError::stale(StaleKind::Sound, sound_stale_name(settings, "device")));
        changed = endpoints.set_default(out ? SoundDirection::Out : SoundDirection::In, device, by);
    } else if (id == "sound.volume" || id == "sound.mute") {
        std::string_view kind = member_text(settings, "kind");
        // Tested again because this function can be called without sound_verb_check; otherwise an
        // unknown kind would be taken as the microphone.
        if (kind != "out" && kind != "in") return std::unexpected(error_from_text("choose speakers or microphone"));
        const SoundDirection dir = kind == "out" ? SoundDirection::Out : SoundDirection::In;
        if (id == "sound.volume") {
            auto level = level_of(settings);
            if (!level) return std::unexpected(error_from_text("a volume is a slider's"));
            changed = endpoints.set_volume(dir, *level, by);
        } else {
            auto current = dir == SoundDirection::Out ? before->out_muted : before->in_muted;
            changed = endpoints.set_mute(dir, mute_wanted(settings, current), by);
        }
    } else if (id == "sound.app_volume" || id == "sound.app_mute") {
        std::string app(member_trimmed(settings, "app"));
        auto it = std::find_if(before->apps.begin(), before->apps.end(), [&](const AppSound& a) { return a.id == app; });
        if (it == before->apps.end())
            return std::unexpected(VerbError::stale(StaleKind::Sound, sound_stale_name(settings, "app")));
        if (id == "sound.app_volume") {
            auto level = level_of(settings);
            if (!level) return std::unexpected(error_from_text("a volume is a slider's"));
            changed = sound_app_apply(endpoints, app, level, std::nullopt, by);
        } else {
            // A toggle starts from the first stream's mute and gives every stream the same result:
            // with streams unmuted and muted, all end up muted.
            changed = sound_app_apply(endpoints, app, std::nullopt, mute_wanted(settings, it->muted), by);
        }
    } else {
        return std::unexpected(error_from_text(fmt::format("'{}' is not one of this PC's sound actions", id)));
    }
    if (!changed) return std::unexpected(as_verb_error(changed.error()));
    auto after = sound_snapshot(endpoints, by);
    // Under PipeWire the session manager applies a new default a moment after
    // the server took it: wait for it briefly (this runs on the blocking
    // pool), so the deck does not show the old default until the next read.
    // A look that fails by then keeps the picture read after the change.
    if (id == "sound.output" || id == "sound.input") {
        const std::string wanted(member_trimmed(settings, "device"));
        const bool out = id == "sound.output";
        // Sleeps at most 25 times 20 ms, half a second, besides the time the reads take. No
        // default at all also counts as not yet the wanted one. Running out of tries is no error:
        // the last picture read is returned as it is.
        for (int i = 0; i < 25 && after && (out ? after->default_output : after->default_input) != wanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto again = sound_snapshot(endpoints, by);
            if (!again) break;
            after = std::move(again);
        }
    }
    // Reached with an error only when the first read after the change failed; the change itself is
    // not undone.
    if (!after) return std::unexpected(as_verb_error(after.error()));
    return std::move(*after);
}

namespace {

boost::asio::awaitable<VerbResult> sound_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto broken = sound_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    std::shared_ptr<SoundHandle> handle = hub->sound;
    if (!handle || !handle->endpoints || !handle->pool)
        co_return std::unexpected(error_from_text(not_runnable_text(id)));
    std::expected<SoundSnapshot, VerbError> done;
    std::exception_ptr stopped;
    try {
        // The job captures its own copies of the id and settings, so it does not read the
        // coroutine's variables from the pool's thread.
        auto job = handle->pool->run([endpoints = handle->endpoints, id, settings] {
            return sound_run_verb(*endpoints, id, settings);
        });
        done = co_await std::move(job);
    } catch (...) {
        stopped = std::current_exception();
    }
    // Must come before the test of done: a default-constructed expected counts as success with an
    // empty picture, so a job that threw would otherwise publish that picture and clear every
    // device and app.
    if (stopped) co_return std::unexpected(error_from_text("the sound step stopped: " + blocking_failure_text(stopped)));
    if (!done) co_return std::unexpected(std::move(done).error());
    sound_publish(*handle->state, *done);
    co_return VerbResult{};
}

}  // namespace

void sound_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = sound_verb_check;
    row.run = sound_verb_run;
    table.add(RouterFamily::Sound, std::move(row));
}

}  // namespace morvik
