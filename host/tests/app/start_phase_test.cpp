// The start-up phase between the hub and the phone link: nothing logged on an
// empty data folder, the OBS client started on the data folder's "obs.json",
// and the user's records (chosen integrations, saved values, seen marker,
// export folder) read back after a restart.
#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/start_phase.hpp"
#include "app/stop.hpp"
#include "core/stop_deadline.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/obs/handle.hpp"
#include "router/verb_table.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One run of the phase over `data`, on a pool of its own.
struct PhaseRun {
    explicit PhaseRun(const fs::path& data, std::optional<fs::path> export_dir = std::nullopt)
        : work(io.get_executor()) {
        verb_families_install();
        hub = hub_with_tables(state_handle_new(), EngineContext{}, data, false);
        thread = std::thread([this] { io.run(); });
        Run run;
        run.export_dir = std::move(export_dir);
        start_phase(run, data, hub, io.get_executor());
        start_readers(hub, io.get_executor());
    }
    ~PhaseRun() {
        io.stop();
        thread.join();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    HubHandle hub;
    std::thread thread;
};

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(StartPhase, EmptyDataFolderLogsNothingAndStillStartsOnTheFolderFiles) {
    vault_key_forget_for_tests();
    TempDir tmp;
    LogCapture log;
    {
        PhaseRun phase(tmp.path());
        ASSERT_TRUE(phase.hub->obs);
        EXPECT_EQ(phase.hub->obs->settings.path(), tmp.path() / "obs.json");
        EXPECT_EQ(phase.hub->added_path.copy(), tmp.path() / "integrations.json");
        EXPECT_EQ(phase.hub->seen_marker.copy().path, tmp.path() / "morvik.json");
        EXPECT_FALSE(phase.hub->exports.copy().folder);
        // The OBS client runs: not set up, and says so without a line.
        EXPECT_TRUE(eventually([&] {
            return phase.hub->state->with([](StateTree& t) { return state_get(t, "obs.connected") != nullptr; });
        }));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(StartPhase, ChosenIntegrationsSavedValuesAndExportFolderSurviveARestart) {
    vault_key_forget_for_tests();
    TempDir tmp;
    {
        PhaseRun first(tmp.path(), tmp.path() / "exports");
        EXPECT_EQ(first.hub->exports.copy().folder, tmp.path() / "exports");
        ASSERT_EQ(integration_set_added(*first.hub, "obs", true, nullptr, {}), std::nullopt);
        first.hub->state->with([](StateTree& t) {
            set_user_key(t, "var.count", 3);
            set_user_key(t, "text.title", "Live");
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "values.json"); }));
        std::this_thread::sleep_for(200ms);
    }
    LogCapture log;
    PhaseRun second(tmp.path(), tmp.path() / "exports");
    EXPECT_EQ(second.hub->added.copy(), std::optional<std::vector<std::string>>(std::vector<std::string>{"obs"}));
    second.hub->state->with([](StateTree& t) {
        ASSERT_NE(state_get(t, "var.count"), nullptr);
        EXPECT_EQ(json_as_number(*state_get(t, "var.count")), 3.0);
        EXPECT_EQ(*state_get(t, "text.title"), "Live");
    });
    EXPECT_EQ(second.hub->exports.copy().folder, tmp.path() / "exports");
    EXPECT_EQ(log.matching("[values]"), std::vector<std::string>{"[values] 2 variables kept from before"});

    // A run without --export-dir leaves the folder unset: exports go to Downloads.
    PhaseRun third(tmp.path());
    EXPECT_FALSE(third.hub->exports.copy().folder);
}

}  // namespace

// The host's end: the stop phase joins every plain thread the phase and
// the readers started (the readers, PC sound, the values' saver, MIDI), so
// once the run time's tasks have gone nothing holds the hub any more.
TEST(StartPhase, TheStopPhaseEndsEverythingItStarted) {
    vault_key_forget_for_tests();
    TempDir tmp;
    std::weak_ptr<IntegrationHub> weak;
    {
        PhaseRun phase(tmp.path());
        weak = phase.hub;
        ASSERT_GE(phase.hub->threads.size(), 1u);  // the readers at least
        ASSERT_EQ(phase.hub->savers.size(), 2u);   // the values' saver and the key memory's
        phase.hub->savers.stop_all();
        {
            StopDeadline deadline(10s, [] { ADD_FAILURE() << "the stop phase missed its deadline"; });
            stop_phase(*phase.hub, deadline);
        }
        EXPECT_EQ(phase.hub->threads.size(), 0u);
        ASSERT_TRUE(phase.hub->midi);
        EXPECT_FALSE(phase.hub->midi->thread.joinable());
        EXPECT_EQ(midi_command(*phase.hub->midi, midi::ListPorts{MidiReplyTo<MidiPortLists>(nullptr)}).error().message(),
                  "MIDI stopped");
        // Nothing starts again once stopped.
        EXPECT_FALSE(phase.hub->threads.start("late", [](std::stop_token) {}));
        phase.hub.reset();
    }
    EXPECT_TRUE(weak.expired());
}
