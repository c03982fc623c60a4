// The soundboard's sounds and settings: the name rule, base64, uploads,
// removal, forgetting, the chosen output and the name keys, on real files in
// a temporary data folder.
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "integrations/soundboard/keys.hpp"
#include "integrations/soundboard/settings.hpp"
#include "support/held_data_folder.hpp"
#include "support/peers/fake_sound.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// Returns a copy made while the state is held, so the value stays usable after the lock is gone. A
// key that was never published comes back as the string "<absent>", which keeps it apart from a
// key published as null; the removal tests depend on that difference.
Json settings_key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("<absent>");
    });
}

// The encoder the upload tests use to build their input. Three bytes are packed into 24 bits and
// cut into four 6-bit indexes, highest first: "Man" is 0x4D616E, whose top six bits are 19, the
// letter T, and the whole becomes "TWFu".
std::string b64(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t come before the shifts because char may be signed: a byte such as
        // 0xFF would otherwise widen to a negative number and set bits belonging to its
        // neighbours.
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
    }
    // One byte left over fills only two indexes, so two padding signs complete the group: "M"
    // gives "TQ==". Two bytes fill three indexes and take one sign: "Ma" gives "TWE=". The unused
    // low bits stay zero, which a strict decoder requires.
    if (bytes.size() - i == 1) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A short WAV made by sox.
std::string tone_wav(const TempDir& dir, double seconds = 0.2) {
    // The source file lies beside the data folder, not in it, so it never shows up among the
    // sounds. Each call overwrites it, which is why callers work with the returned bytes. If sox
    // leaves no file the result is an empty string.
    auto path = dir.path() / "tone-src.wav";
    morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path.string(), "synth",
                               std::to_string(seconds), "sine", "440"});
    return read_file(path).value_or("");
}

// A soundboard on its own temporary folder with a fake audio output. The members are built in
// order, so the state and the audio exist before the handle that takes them, and the folder,
// declared first, is removed last. The data folder is set directly, without soundboard_start, so
// no saved settings are read, and no "sounds" folder exists until something makes one.
struct Board {
    TempDir dir;
    StateHandle state = state_handle_new();
    std::shared_ptr<morvik::test::FakeAudioOutput> audio = std::make_shared<morvik::test::FakeAudioOutput>();
    SoundboardPtr h = soundboard_new(state, audio);
    fs::path data() const { return dir.path() / "data"; }
    Board() {
        fs::create_directories(data());
        h->data_folder.set(data());
    }
};

}  // namespace

TEST(SoundboardSettings, NameRule) {
    // Each name is paired with whether it is accepted. The length limit takes in the extension:
    // 116 letters plus ".wav" make 120 and pass, 117 make 121 and fail. The 58 bytes of 0xC3 are
    // well below the limit; they fail because a lead byte without its continuation is not valid
    // UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"Air Horn.wav", true},      {"boom.WAV", true},         {"x.Mp3", true},
        {"a.ogg", true},             {".wav", false},            {"wav", false},
        {"a.flac", false},           {"", false},                {"a:b.wav", false},
        {"why?.wav", false},         {"tab\t.wav", false},       {"../x.wav", false},
        {"a/b.wav", false},          {"/etc/x.wav", false},      {"a\\b.wav", false},
        {"q\".wav", false},          {"st*r.wav", false},        {"p|pe.wav", false},
        {"<a>.wav", false},          {"caf\xC3\xA9.wav", true},  {"bad\xff.wav", false},
        {std::string(116, 'x') + ".wav", true}, {std::string(117, 'x') + ".wav", false},
        {std::string(58, '\xC3') + ".wav", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(soundboard_name_ok(name), ok) << name;
    // 120 characters counted as characters, not bytes.
    std::string accents;
    // Each accented letter takes two bytes, so with ".wav" the name is 236 bytes long but only 120
    // characters.
    for (int i = 0; i < 116; ++i) accents += "\xC3\xA9";
    EXPECT_TRUE(soundboard_name_ok(accents + ".wav"));
}

TEST(SoundboardSettings, Base64IsStrict) {
    // An empty text decodes to an empty string, which is a success and not nullopt. "TR==" and
    // "TWF=" have the right length and padding but carry set bits that the decoded bytes would
    // drop: R is 17, 010001 in binary, and its last four bits must be zero. "TW-u" uses the URL
    // alphabet, which is refused too.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::string()},          {"TWFu", std::string("Man")},  {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},   {"TWE", std::nullopt},         {"TQ", std::nullopt},
        {"TW E=", std::nullopt},      {"TWE=\n", std::nullopt},      {"TR==", std::nullopt},
        {"TWF=", std::nullopt},       {"T===", std::nullopt},        {"TQ==TWFu", std::nullopt},
        {"TW-u", std::nullopt},       {"+/+/", std::string("\xfb\xff\xbf")},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base64_decode_strict(text), want) << text;
}

TEST(SoundboardSettings, UploadChecksInOrderAndWritesWhole) {
    Board b;
    const std::string wav = tone_wav(b.dir);
    ASSERT_FALSE(wav.empty());
    struct Case {
        std::string name;
        std::string data;
        std::string error;
    };
    // Each row gets past the checks that stopped the rows before it. The first three carry good
    // data, so only the name can refuse them. Ten characters and a "=" make eleven, not a multiple
    // of four. "RIFF" decodes but is no WAV, and the first 44 bytes of the tone are a header with
    // no samples after it.
    const Case cases[] = {
        {"../x.wav", b64(wav), "a sound is a WAV, MP3 or Ogg file with a short name"},
        {"a/b.wav", b64(wav), "a sound is a WAV, MP3 or Ogg file with a short name"},
        {(b.dir.path() / "abs.wav").string(), b64(wav), "a sound is a WAV, MP3 or Ogg file with a short name"},
        {"x.wav", b64(wav).substr(0, 10) + "=", "that file didn't arrive whole"},
        {"x.wav", b64("RIFF"), "not a WAV file this can read: "},
        {"x.wav", b64(wav.substr(0, 44)), "that file holds no sound"},
    };
    for (const auto& c : cases) {
        auto r = soundboard_upload(*b.h, c.name, c.data);
        ASSERT_FALSE(r) << c.name;
        // The text is searched for rather than compared whole, because the WAV message goes on
        // with a reason after its colon.
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    }
    EXPECT_FALSE(fs::exists(b.data() / "sounds" / "x.wav"));
    EXPECT_FALSE(fs::exists(b.dir.path() / "x.wav"));
    // Joining an absolute path to a folder with fs::path drops the folder, so an unchecked
    // absolute name would have been written exactly here.
    EXPECT_FALSE(fs::exists(b.dir.path() / "abs.wav"));

    // 20 MB exactly passes the size check (and then fails to decode); a byte more does not.
    std::string big(kSoundUploadMax, '\0');
    // rfind with position 0 matches only at the start of the message, so this tests a prefix.
    EXPECT_EQ(soundboard_upload(*b.h, "big.wav", b64(big)).error().message().rfind("not a WAV file", 0), 0u);
    big.push_back('\0');
    EXPECT_EQ(soundboard_upload(*b.h, "big.wav", b64(big)).error().message(), "a sound file is at most 20 MB");

    auto r = soundboard_upload(*b.h, "Air Horn.wav", b64(wav));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Air Horn.wav");
    EXPECT_EQ(read_file(b.data() / "sounds" / "Air Horn.wav").value_or(""), wav);
    // The key is made from the file name in lower case with the space and the dot as underscores,
    // while the published value keeps the capitals and drops the extension.
    EXPECT_EQ(settings_key(*b.state, "soundboard.air_horn_wav.name"), "Air Horn");
    // Nothing but the sound is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(b.data() / "sounds"), fs::directory_iterator()), 1);

    // Without a data folder nothing is kept.
    Board none;
    // The folder still exists on disk; only the setting is cleared, so the refusal comes from the
    // setting.
    none.h->data_folder.set(std::nullopt);
    EXPECT_EQ(soundboard_upload(*none.h, "a.wav", b64(wav)).error().message(), "this PC keeps no sounds");

    // A data folder moved away: the answer names the sound it could not
    // keep, and nothing goes to whatever stands at the old path.
    Board moved;
    {
        // The holder is built while the original folder still stands at the path. The rename and
        // the new directory then put a different folder there, so a plain write by path would
        // succeed and land in the wrong place.
        morvik::test::HeldDataFolder held(moved.data());
        fs::rename(moved.data(), moved.dir.path() / "data.old");
        fs::create_directories(moved.data());
        auto refused = soundboard_upload(*moved.h, "Air Horn.wav", b64(wav));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "cannot write " + (moved.data() / "sounds" / "Air Horn.wav").string() + ": " +
                      Error::from_code(data_folder_moved_error()).message());
    }
    EXPECT_FALSE(fs::exists(moved.data() / "sounds"));
}

TEST(SoundboardSettings, ListRemoveReuploadAndForget) {
    Board b;
    const std::string wav = tone_wav(b.dir);
    fs::create_directories(b.data() / "sounds");
    for (const char* n : {"b.wav", "A.wav", "c.mp3"}) ASSERT_TRUE(write_whole_file(b.data() / "sounds" / n, wav));
    ASSERT_TRUE(write_whole_file(b.data() / "sounds" / ".hidden.wav", wav));
    // Directory iteration has no defined order, so the list has to be sorted to match. The name
    // starting with a dot is left out although its extension is allowed.
    EXPECT_EQ(soundboard_sounds(*b.h), (std::vector<std::string>{"A.wav", "b.wav", "c.mp3"}));

    // The cache serves a clip until the file is replaced.
    auto first = soundboard_clip(*b.h, "b.wav");
    ASSERT_TRUE(first);
    EXPECT_EQ(soundboard_clip(*b.h, "b.wav").value(), *first);
    ASSERT_TRUE(soundboard_upload(*b.h, "b.wav", b64(tone_wav(b.dir, 0.4))));
    auto second = soundboard_clip(*b.h, "b.wav");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // 0.4 seconds at 48000 frames a second is 19200; the first tone, at 0.2 seconds, would give
    // 9600. A frame counts once for both channels.
    EXPECT_EQ((*second)->frames(), 19200u);

    // Removing: the voices of that sound stop, the keys follow.
    b.h->voices->voices.push_back(Voice{"A.wav", *first});
    // Both voices hold the same clip, so the single voice left after the removal shows that voices
    // are matched by sound name and not by clip.
    b.h->voices->voices.push_back(Voice{"b.wav", *first});
    // A.wav was written straight to disk, so its name key is published by hand here. With that key
    // and "playing" both set, the checks after the removal see real changes.
    soundboard_names_publish(*b.state, soundboard_sounds(*b.h));
    b.state->with([](StateTree& t) { state_publish(t, "soundboard.a_wav.playing", true); });
    ASSERT_TRUE(soundboard_remove(*b.h, "A.wav"));
    EXPECT_EQ(b.h->voices->voices.size(), 1u);
    // A removed sound's name key is published as null rather than left out, and its "playing" key
    // goes to false.
    EXPECT_EQ(settings_key(*b.state, "soundboard.a_wav.name"), nullptr);
    EXPECT_EQ(settings_key(*b.state, "soundboard.a_wav.playing"), false);
    // Removing a sound that has no file succeeds, while an empty name is refused.
    EXPECT_TRUE(soundboard_remove(*b.h, "never.wav"));
    EXPECT_EQ(soundboard_remove(*b.h, "").error().message(), "no such sound");

    // A deleted file that was never cached is a stale target.
    fs::remove(b.data() / "sounds" / "c.mp3");
    auto gone = soundboard_clip(*b.h, "c.mp3");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "c isn't on the soundboard now. Add it again in Morvik Deck on your PC.");

    ASSERT_TRUE(soundboard_output_set(*b.h, "Beta"));
    fs::remove(b.data() / "sounds" / ".hidden.wav");  // a file of another kind keeps the folder
    ASSERT_TRUE(soundboard_forget(*b.h));
    EXPECT_FALSE(fs::exists(b.data() / "sounds"));
    EXPECT_FALSE(fs::exists(b.data() / "soundboard.json"));
    EXPECT_TRUE(b.h->voices->voices.empty());
    EXPECT_EQ(b.h->chosen_output.copy(), "");
    EXPECT_EQ(settings_key(*b.state, "soundboard.b_wav.name"), nullptr);
    EXPECT_TRUE(soundboard_forget(*b.h)) << "forgetting again is no error";
}

// The output chosen, kept in a file the user moved into a sync folder and
// linked back: the forget ends it through the link, which stays, and the
// file then names no output.
TEST(SoundboardSettings, AForgetThroughALinkKeepsTheLinkAndForgetsTheOutput) {
    Board b;
    ASSERT_TRUE(soundboard_output_set(*b.h, "Beta"));
    const fs::path file = b.data() / "soundboard.json";
    const fs::path kept = b.dir.path() / "sync" / "soundboard.json";
    fs::create_directories(kept.parent_path());
    // The settings file is first written in place, then moved, and only then linked back, since a
    // link cannot be created where a file still stands.
    fs::rename(file, kept);
    fs::create_symlink(kept, file);
    ASSERT_TRUE(soundboard_forget(*b.h));
    // read_symlink throws on a regular file, so this also fails if the forget replaced the link.
    EXPECT_EQ(fs::read_symlink(file), kept);
    EXPECT_EQ(soundboard_settings_read(file), std::nullopt);
    // These two checks work as a pair. If the file were missing, the fallback "Beta" would pass
    // the first and fail the second, so together they demand a file that exists, is not empty and
    // no longer names the output.
    EXPECT_NE(read_file(kept).value_or("Beta"), "");
    EXPECT_EQ(read_file(kept).value_or("Beta").find("Beta"), std::string::npos);
}

TEST(SoundboardSettings, OutputChoiceIsSavedFirstAndReadAtStart) {
    Board b;
    EXPECT_EQ(soundboard_output_set(*b.h, std::string(257, 'x')).error().message(), "that output's name is too long");
    // This name is only three characters long; the line break is what refuses it, under the same
    // message.
    EXPECT_EQ(soundboard_output_set(*b.h, "a\nb").error().message(), "that output's name is too long");
    ASSERT_TRUE(soundboard_output_set(*b.h, "Beta"));
    EXPECT_EQ(read_file(b.data() / "soundboard.json").value_or(""), "{\n  \"device\": \"Beta\"\n}");

    // The reply: sounds, the choice and the devices by their names.
    Json reply = soundboard_reply(*b.h);
    EXPECT_EQ(reply, Json::parse(R"({"t":"soundboard","sounds":[],"device":"Beta","devices":["Alpha","Beta"]})"));
    EXPECT_FALSE(reply.contains("devices_error"));
    // A listing that failed says so, rather than listing no output.
    b.audio->list_error = "Connection refused";
    Json failed = soundboard_reply(*b.h);
    EXPECT_EQ(failed["devices"], Json::array());
    EXPECT_EQ(failed["devices_error"], "the PC's sound outputs couldn't be listed: Connection refused");

    // A write that fails changes nothing.
    fs::remove(b.data() / "soundboard.json");
    // A directory with something in it stands where the file belongs, so the save cannot succeed.
    // The choice in memory must still be "Beta" afterwards, which holds only if saving comes
    // before changing it.
    fs::create_directories(b.data() / "soundboard.json" / "x");
    EXPECT_FALSE(soundboard_output_set(*b.h, "Alpha"));
    EXPECT_EQ(b.h->chosen_output.copy(), "Beta");
    fs::remove_all(b.data() / "soundboard.json");

    // The Bench's set without "device" chooses the default output.
    auto set = soundboard_set(*b.h, Json::object());
    ASSERT_TRUE(set);
    // The default output is stored as an empty name, and the file is written with it rather than
    // deleted.
    EXPECT_EQ((*set)["device"], "");
    EXPECT_EQ(read_file(b.data() / "soundboard.json").value_or(""), "{\n  \"device\": \"\"\n}");
    EXPECT_EQ(sound_remove(*b.h, Json::object()).error().message(), "no such sound");

    // Start reads the file; a null "device" is ignored.
    const std::pair<std::string, std::string> starts[] = {
        {R"({"device":"Beta","other":1})", "Beta"}, {R"({"device":null})", ""}, {"{broken", ""}, {"[]", ""}};
    for (const auto& [text, want] : starts) {
        Board s;
        ASSERT_TRUE(write_whole_file(s.data() / "soundboard.json", text));
        // Clears what the Board constructor set, so the folder is known only through
        // soundboard_start. The settings file has to be on disk before that call, which reads it.
        s.h->data_folder.set(std::nullopt);
        soundboard_start(s.h, s.data());
        EXPECT_EQ(s.h->chosen_output.copy(), want) << text;
        // A file kept aside is told in the Bench's view until the next save.
        Json view = soundboard_reply(*s.h);
        // Only a file that does not parse, or whose top level is not an object, is set aside. A
        // null "device" also ends in the default output, but that file is valid and brings no
        // status.
        bool kept = text.starts_with("{broken") || text == "[]";
        EXPECT_EQ(view.contains("status"), kept) << text;
        if (kept) {
            std::string status = view["status"].get<std::string>();
            EXPECT_TRUE(status.starts_with("The default output is used. Its settings file ") &&
                        status.find("; it is kept as soundboard.json.") != std::string::npos)
                << status;
            ASSERT_TRUE(soundboard_output_set(*s.h, "Alpha"));
            EXPECT_FALSE(soundboard_reply(*s.h).contains("status"));
        }
    }
}
