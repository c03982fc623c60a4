/*
 * Publishes a sound snapshot as "sound." keys and clears what has gone. `sound_publish` notes the
 * base of each device and app it writes in `written`, then walks the existing ".name" keys and
 * clears those whose base isn't there. The state stays locked for the whole call, so readers don't
 * meet a half-written picture.
 */
#include "integrations/sound/keys.hpp"

#include <set>

#include <openssl/sha.h>

#include "integrations/common/outside_name.hpp"

namespace morvik {

// Gives "d" and 12 hex digits from the first 6 bytes of the id's SHA-256; a first byte of 0x3f
// starts it "d3f". The same id gives the same key each time, but ids differing in case give
// different ones.
std::string sound_key_id(std::string_view id) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "d";
    for (int i = 0; i < 6; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

namespace {

Json opt_number(const std::optional<double>& v) { return v ? state_number(*v) : Json(nullptr); }
Json opt_bool(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

void publish_devices(StateTree& t, std::string_view kind, const std::vector<SoundDevice>& devices,
                     const std::optional<std::string>& default_id, std::set<std::string>& written) {
    for (const auto& d : devices) {
        std::string base = "sound." + std::string(kind) + "." + sound_key_id(d.id);
        state_publish(t, base + ".name", d.name);
        // Compares exact ids; with no default device each one gets false.
        state_publish(t, base + ".default", default_id && *default_id == d.id);
        written.insert(std::move(base));
    }
}

}  // namespace

void sound_publish(SharedState& state, const std::optional<SoundSnapshot>& snapshot) {
    auto t = state.lock();
    std::set<std::string> written;
    if (snapshot) {
        publish_devices(*t, "out", snapshot->outputs, snapshot->default_output, written);
        publish_devices(*t, "in", snapshot->inputs, snapshot->default_input, written);
        state_publish(*t, "sound.out.volume", opt_number(snapshot->out_volume));
        state_publish(*t, "sound.in.volume", opt_number(snapshot->in_volume));
        state_publish(*t, "sound.out.muted", opt_bool(snapshot->out_muted));
        state_publish(*t, "sound.in.muted", opt_bool(snapshot->in_muted));
        for (const auto& a : snapshot->apps) {
            std::string base = "sound.app." + sound_key_id(a.id);
            // App names are cleaned here, while device names already were when the snapshot was
            // built.
            state_publish(*t, base + ".name", outside_name(a.name));
            state_publish(*t, base + ".volume", state_number(a.volume));
            state_publish(*t, base + ".muted", a.muted);
            written.insert(std::move(base));
        }
    } else {
        // With no snapshot `written` stays empty too, so the loop below clears every device and
        // app.
        for (const char* k : {"sound.out.volume", "sound.in.volume", "sound.out.muted", "sound.in.muted"})
            state_publish(*t, k, nullptr);
    }
    // Whatever has gone is cleared once: its name null, its flags false.
    constexpr std::string_view kName = ".name";
    for (const std::string& key : state_keys_with_prefix(*t, "sound.")) {
        // Devices and apps have a ".name"; the four overall keys don't, so they aren't touched
        // here.
        if (!key.ends_with(kName)) continue;
        std::string base = key.substr(0, key.size() - kName.size());
        if (written.contains(base)) continue;
        const Json* v = state_get(*t, key);
        // A null name marks an entry cleared earlier, which keeps later rounds from publishing it
        // again.
        if (!v || v->is_null()) continue;
        state_publish(*t, key, nullptr);
        // Device and app entries go through the same three lines, whichever of these keys they
        // were published with.
        state_publish(*t, base + ".default", false);
        state_publish(*t, base + ".volume", nullptr);
        state_publish(*t, base + ".muted", false);
    }
}

}  // namespace morvik
