// The soundboard's set-up requests through the dispatcher, on real files in
// a temporary data folder and a fake audio output.
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include "bench/dispatch.hpp"
#include "core/fsutil.hpp"
#include "hub/hub.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/osc/client.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/peers/fake_sound.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// Boost's encode fills a buffer the caller provides, so the string is sized first: four characters
// for each started group of three bytes, 16 for 10 bytes. The final resize cuts it to the count
// encode reports.
std::string base64_encode(std::string_view bytes) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

class BenchDeviceSetup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data());
        // The hub comes with its own tables; the soundboard is then replaced by one that shares
        // the hub's state but plays into the fake output. That new board knows no folder until
        // data_folder is set, so the three steps keep this order.
        hub = hub_with_tables(state_handle_new(), EngineContext{}, data(), false);
        hub->soundboard = soundboard_new(hub->state, audio);
        hub->soundboard->data_folder.set(data());
    }
    fs::path data() const { return dir.path() / "data"; }
    Json ask(Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }
    static Json error(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }
    // Makes a tenth of a second of a 440 Hz sine with sox: 4800 mono samples of 16 bits, so 9600
    // bytes of sound after the header. The file lies beside the data folder, not in it, so it
    // can't turn up in the sound list. A file that can't be read gives an empty string, which the
    // caller has to check.
    std::string tone_wav() {
        auto path = dir.path() / "tone.wav";
        morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth",
                                   "0.1", "sine", "440"});
        return read_file(path).value_or("");
    }

    // Declared before the hub, so it is destroyed after it: the fixture lets go of its hub handle
    // before the folder is removed.
    TempDir dir;
    std::shared_ptr<morvik::test::FakeAudioOutput> audio = std::make_shared<morvik::test::FakeAudioOutput>();
    HubHandle hub;
};

TEST_F(BenchDeviceSetup, UploadListRemoveAndTheirRefusals) {
    Json view = ask({{"t", "soundboard_get"}});
    EXPECT_EQ(view["t"], "soundboard");
    EXPECT_EQ(view["sounds"], Json::array());

    const std::string wav = tone_wav();
    ASSERT_FALSE(wav.empty());
    const std::string encoded = base64_encode(wav);
    const std::string bad_name = "a sound is a WAV, MP3 or Ogg file with a short name";
    struct Case {
        Json request;
        std::string error;
    };
    // The bad-name rows carry good data, so the name alone causes the refusal; the long one has
    // 117 + 4 = 121 characters. Ten characters of base64 plus one "=" make 11, which is not a
    // multiple of four, so the data can't be complete. The zero-filled upload is one byte over
    // kSoundUploadMax.
    const std::vector<Case> refused = {
        {{{"t", "sound_add"}, {"name", "drum.flac"}, {"data", encoded}}, bad_name},
        {{{"t", "sound_add"}, {"name", ".wav"}, {"data", encoded}}, bad_name},
        {{{"t", "sound_add"}, {"name", "a:b.wav"}, {"data", encoded}}, bad_name},
        {{{"t", "sound_add"}, {"name", std::string(117, 'a') + ".wav"}, {"data", encoded}}, bad_name},
        {{{"t", "sound_add"}, {"name", 5}, {"data", encoded}}, bad_name},
        {{{"t", "sound_add"}, {"name", "x.wav"}, {"data", encoded.substr(0, 10) + "="}}, "that file didn't arrive whole"},
        {{{"t", "sound_add"}, {"name", "x.wav"}, {"data", base64_encode(std::string(kSoundUploadMax + 1, '\0'))}},
         "a sound file is at most 20 MB"},
        {{{"t", "sound_remove"}, {"name", "../x.wav"}}, "no such sound"},
        {{{"t", "soundboard_set"}, {"device", std::string(257, 'd')}}, "that output's name is too long"},
    };
    // The request is cut to 80 characters in a failure message because one row holds over 20 MB of
    // base64.
    for (const Case& c : refused) EXPECT_EQ(ask(c.request), error(c.error)) << c.request.dump().substr(0, 80);
    // Two refused uploads used this name, so neither check may come after the file is written.
    EXPECT_FALSE(fs::exists(data() / "sounds" / "x.wav"));

    // The extension matches in capitals too, and the name keeps its case in the list and on disk.
    view = ask({{"t", "sound_add"}, {"name", "drum.WAV"}, {"data", encoded}});
    EXPECT_EQ(view["sounds"], Json::array({"drum.WAV"})) << view;
    EXPECT_EQ(read_file(data() / "sounds" / "drum.WAV").value_or(""), wav);
    // A valid name that is not there is no error.
    EXPECT_EQ(ask({{"t", "sound_remove"}, {"name", "gone.wav"}})["sounds"], Json::array({"drum.WAV"}));
    EXPECT_EQ(ask({{"t", "sound_remove"}, {"name", "drum.WAV"}})["sounds"], Json::array());
    EXPECT_FALSE(fs::exists(data() / "sounds" / "drum.WAV"));

    view = ask({{"t", "soundboard_set"}, {"device", "Speakers"}});
    EXPECT_EQ(view["device"], "Speakers");
    EXPECT_TRUE(fs::exists(data() / "soundboard.json"));
}

}  // namespace

namespace {

// MIDI, Mackie Control and OSC set-up through the dispatcher, over a fake
// port library and real files.
TEST_F(BenchDeviceSetup, MidiMackieAndOscSettings) {
    // Both clients get the same fake port library, which knows one output, "Synth".
    auto ports = std::make_shared<morvik::test::FakeMidiPorts>();
    ports->set_outputs({"Synth"});
    hub->midi = midi_new(hub->state, ports);
    hub->midi->path.set(data() / "midi.json");
    hub->mcu = mcu_new(hub->state, ports);
    mcu_load(*hub->mcu, data() / "mackie.json");

    Json midi = ask({{"t", "midi_set"}, {"listen", Json::array({"Keys", "Pads", 5, ""})}});
    // Not started: the list is saved, then the thread is missed.
    EXPECT_EQ(midi, error("MIDI is not started"));
    // The number and the empty name are dropped, and the two real names are on disk although the
    // request answered with an error.
    EXPECT_EQ(*read_file(data() / "midi.json"), "{\n  \"listen\": [\n    \"Keys\",\n    \"Pads\"\n  ]\n}");
    EXPECT_EQ(ask({{"t", "midi_get"}})["listen"], Json::parse(R"(["Keys","Pads"])"));

    Json mackie = ask({{"t", "mackie_set"}, {"to_daw", "Synth"}, {"from_daw", 7}});
    EXPECT_EQ(mackie["t"], "mackie");
    EXPECT_EQ(mackie["to_daw"], "Synth");
    // A port that is not a text is saved as an empty name, and one named port out of two still
    // counts as not set up.
    EXPECT_EQ(mackie["from_daw"], "");
    EXPECT_EQ(mackie["outputs"], Json::parse(R"(["Synth"])"));
    EXPECT_EQ(mackie["status"], "Mackie Control is not set up.");
    const std::string saved = *read_file(data() / "mackie.json");
    // A name of 129 characters is refused as a whole; the file must match the copy read before it,
    // byte for byte.
    EXPECT_EQ(ask({{"t", "mackie_set"}, {"to_daw", std::string(129, 'x')}}), error("that isn't a port name"));
    EXPECT_EQ(*read_file(data() / "mackie.json"), saved);

    hub->osc = osc_new(hub->state);
    hub->osc->file.set(data() / "osc-in.json");
    // 1023 is one below the lowest port allowed, and the refusal has to come before the first
    // write.
    EXPECT_EQ(ask({{"t", "osc_in_set"}, {"port", 1023}}), error("Choose a port from 1024 to 65535."));
    EXPECT_FALSE(fs::exists(data() / "osc-in.json"));
    // A null port is a valid choice, unlike 1023: it turns listening off and is saved as null,
    // next to a "network" of false that the request didn't name.
    Json off = ask({{"t", "osc_in_set"}, {"port", nullptr}});
    EXPECT_EQ(off["t"], "osc_in");
    EXPECT_EQ(off["status"], "Not listening.");
    EXPECT_EQ(*read_file(data() / "osc-in.json"), "{\n  \"port\": null,\n  \"network\": false\n}");
}

}  // namespace
