#include "integrations/soundboard/verbs.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/soundboard/player.hpp"

namespace morvik {

namespace {

std::string_view text_of(const Json& settings, std::string_view key) {
    const std::string* s = json_member_str(settings, key);
    return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::optional<std::string> soundboard_verb_check(std::string_view id, const Json& settings) {
    if (id == "soundboard.stop_all") return std::nullopt;
    if (id != "soundboard.play") return fmt::format("'{}' is not one of the soundboard's actions", id);
    if (!soundboard_name_ok(text_of(settings, "sound"))) return "choose the sound";
    std::string_view mode = text_of(settings, "mode");
    if (!mode.empty() && mode != "toggle" && mode != "loop" && mode != "overlap" && mode != "restart")
        return "choose how the sound plays";
    if (const Json* volume = json_member(settings, "volume")) {
        if (!volume->is_number()) return "a volume is a number";
        double v = volume->get<double>();
        if (!(v >= 0.0 && v <= 100.0)) return "a volume is 0 to 100";
    }
    return std::nullopt;
}

VerbResult soundboard_run_verb(SoundboardHandle& h, std::string_view id, const Json& settings) {
    if (auto broken = soundboard_verb_check(id, settings)) return std::unexpected(error_from_text(*broken));
    if (id == "soundboard.stop_all") {
        std::lock_guard lk(h.voices->mu);
        h.voices->voices.clear();
        return {};
    }
    std::string sound(text_of(settings, "sound"));
    std::string_view mode = text_of(settings, "mode");
    if (mode.empty()) mode = "toggle";
    float gain = 1.0f;
    if (const Json* volume = json_member(settings, "volume"); volume && volume->is_number())
        gain = static_cast<float>(volume->get<double>() / 100.0);
    {
        std::lock_guard lk(h.voices->mu);
        auto& v = h.voices->voices;
        auto of_sound = [&](const Voice& x) { return x.sound == sound; };
        const bool playing = std::any_of(v.begin(), v.end(), of_sound);
        if ((mode == "toggle" || mode == "loop") && playing) {
            v.erase(std::remove_if(v.begin(), v.end(), of_sound), v.end());
            return {};
        }
        if (mode == "restart") v.erase(std::remove_if(v.begin(), v.end(), of_sound), v.end());
    }
    // The output first: a press that cannot play is told why at once, and
    // decodes nothing only to throw it away.
    if (auto ready = soundboard_output_ensure(h); !ready) return std::unexpected(std::move(ready).error());
    auto found = soundboard_clip_find(h, sound);
    if (!found) return std::unexpected(std::move(found).error());
    soundboard_clip_keep(h, sound, *found);
    std::shared_ptr<AudioStream> stream;
    {
        std::lock_guard hold(h.output_mu);
        stream = h.output.stream.lock();
    }
    {
        std::lock_guard lk(h.voices->mu);
        h.voices->voices.push_back(Voice{sound, std::move(found->clip), 0.0, gain, mode == "loop"});
        h.voices->came.notify_all();
    }
    // The press answers once the output has taken the sound. One the output
    // never asked for is dropped: a frozen sound server would play it
    // whenever it runs again.
    if (!stream || stream->next_request(std::chrono::steady_clock::now() + kSoundStartLimit)) return {};
    std::lock_guard lk(h.voices->mu);
    auto& v = h.voices->voices;
    // A voice that has not moved from its start was never mixed.
    auto unheard = [&](const Voice& x) { return x.sound == sound && x.position == 0.0; };
    if (std::none_of(v.begin(), v.end(), unheard)) return {};  // taken at the last moment, or stopped
    v.erase(std::remove_if(v.begin(), v.end(), unheard), v.end());
    return std::unexpected(error_from_text("the sound server did not answer"));
}

namespace {

boost::asio::awaitable<VerbResult> soundboard_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                       Json settings) {
    if (auto broken = soundboard_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    SoundboardPtr handle = hub->soundboard;
    if (!handle || !handle->pool) co_return std::unexpected(error_from_text(not_runnable_text(id)));
    VerbResult done;
    std::exception_ptr stopped;
    try {
        // Decoding a first play and opening the output block: never on an
        // I/O thread.
        // The job holds no share of the handle, so the handle never ends on a
        // thread of its own pool; this frame keeps it until the answer.
        auto job = handle->pool->run(
            [h = handle.get(), id, settings] { return soundboard_run_verb(*h, id, settings); });
        done = co_await std::move(job);
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) co_return std::unexpected(error_from_text("the press stopped: " + blocking_failure_text(stopped)));
    co_return done;
}

}  // namespace

void soundboard_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = soundboard_verb_check;
    row.run = soundboard_verb_run;
    table.add(RouterFamily::Soundboard, std::move(row));
}

}  // namespace morvik
