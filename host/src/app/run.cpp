#include "app/run.hpp"

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/lan_start.hpp"
#include "app/start_phase.hpp"
#include "app/stop.hpp"
#include "bench/dispatch.hpp"
#include "bench/tick_services.hpp"
#include "core/blocking.hpp"
#include "core/data_lock.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/vault.hpp"
#include "core/workers.hpp"
#include "deck/deck.hpp"
#include "deck/deck_store.hpp"
#include "engine/engine_link.hpp"
#include "engine/engine_runner.hpp"
#include "net/lan_addresses.hpp"
#include "net/wsclient.hpp"
#include "lan/window_proof.hpp"
#include "lan/window_server.hpp"
#include "library/packs/packs.hpp"
#include "pc/front.hpp"
#include "router/automation.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "platform/desktop.hpp"
#include "platform/key_protector.hpp"
#include "platform/known_folders.hpp"
#include "platform/console_signals.hpp"
#include "platform/process_info.hpp"
#include "hub/hub.hpp"
#include "router/verb_table.hpp"
#include "state/state.hpp"
#include "surface/listener.hpp"
#include "surface/session_ws.hpp"
#include "surface/tick.hpp"

namespace morvik {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Result<HostAddresses> address_policy(const std::string& listen, const std::string& window, bool phone) {
    if (phone) {
        auto any = [](const std::string& a) {
            size_t colon = a.rfind(':');
            return "0.0.0.0:" + (colon == std::string::npos ? a : a.substr(colon + 1));
        };
        return HostAddresses{any(listen), any(window)};
    }
    auto loopback = [](const std::string& a) {
        return a.size() >= 10 && (a.starts_with("127.0.0.1:") || a.starts_with("localhost:"));
    };
    for (const std::string* a : {&listen, &window})
        if (!loopback(*a)) return fail(fmt::format("loopback only without --phone; refusing to listen on {}", *a));
    auto rewrite = [](const std::string& a) { return a.starts_with("localhost:") ? "127.0.0.1:" + a.substr(10) : a; };
    return HostAddresses{rewrite(listen), rewrite(window)};
}

fs::path data_dir() {
    XdgKnownFolders folders;
    if (auto app = folders.app_data()) return *app / "morvik-deck";
    return "morvik-deck-data";
}

std::string phone_link_host() { return lan_ipv4_first().value_or("127.0.0.1"); }

fs::path default_window_dir_for(const std::optional<fs::path>& program) {
    std::vector<fs::path> candidates;
    if (program && program->has_parent_path()) {
        fs::path p = program->parent_path();
        candidates.push_back(p / "window");
        candidates.push_back(p / ".." / ".." / "window");
    }
    candidates.emplace_back("window");
    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c / "index.html", ec)) return c;
    }
    return candidates.size() >= 2 ? candidates[1] : candidates[0];
}

fs::path default_window_dir() { return default_window_dir_for(program_path()); }

fs::path bench_dir_for(const fs::path& window_dir) {
    fs::path parent = window_dir.parent_path();
    // A root folder has no parent of its own: the Bench is looked for in the working folder then.
    if (parent == window_dir) parent.clear();
    return parent / "bench" / "dist";
}

std::uint16_t surface_port_of(std::string_view surface_address) {
    size_t colon = surface_address.rfind(':');
    std::string_view text = colon == std::string_view::npos ? surface_address : surface_address.substr(colon + 1);
    return parse_port_text(text).value_or(9002);
}

asio::awaitable<Status> run_host(const Run& run, HostEnd& end) {
    auto ex = co_await asio::this_coro::executor;

    // ---- the stop signals ----
    // Taken before anything starts, then let through: the program held them
    // from its first step, so one that came already ends the serve loop as
    // soon as it runs. Every worker lets them through as well, so the
    // threads and programs started from there on see them as usual.
    end.signals = console_events_take(ex);
    console_signals_release();
    for (std::size_t i = 0; i < workers_count(); ++i)
        if (auto worker = worker_executor(i)) asio::post(*worker, [] { console_signals_release(); });

    // ---- core objects ----
    // Every family's row before the first deck compiles.
    verb_families_install();
    auto addresses = address_policy(run.listen, run.window, run.phone);
    if (!addresses) co_return fail(std::move(addresses).error());

    const fs::path given = run.data_dir ? *run.data_dir : data_dir();
    // Only the fallback is relative: without it said, the user would not
    // know where the settings went, nor find them from another folder.
    if (given.is_relative() && !run.data_dir) {
        std::error_code ec;
        const fs::path shown = fs::absolute(given, ec);
        log_line("host", fmt::format("neither HOME nor XDG_CONFIG_HOME names a folder, so the data folder is {} in the "
                                     "working folder; --data-dir chooses another",
                                     display_path(ec ? given : shown)));
    }
    // The folder is this host's before any file of it is read or written, and
    // stays so until the process ends. Its files are reached by the path the
    // kernel opened: "link/../data" is where the link's parent leads, not
    // what the text would make of it.
    auto locked = data_folder_lock_for_process(given);
    if (!locked) co_return fail(std::move(locked).error());
    const fs::path data = std::move(*locked);

    auto protector = key_protector_default();
    if (!protector) co_return fail(std::move(protector).error());
    if (auto key = vault_key_load(data, **protector); !key) co_return fail(std::move(key).error());

    std::optional<Deck> file_deck;  // read only: nothing of it is ever saved
    if (run.deck) {
        auto deck = deck_load_file(*run.deck);
        if (!deck) co_return fail(std::move(deck).error());
        log_line("host", fmt::format("deck '{}' loaded from {} ({} page(s); read only, edits are not saved)",
                                     deck->name, display_path(*run.deck), deck->pages.size()));
        file_deck = std::move(*deck);
    }
    if (run.dry_run) log_line("host", "DRY RUN: engine commands will be logged, not sent");

    auto state = std::make_shared<SharedState>(state_new());
    auto takes = std::make_shared<StateTakeSchedule>();
    auto [engine_tx, pending] = engine_link_spawn(ex, run.engine, state, run.dry_run, {}, takes);

    // The work pool for blocking calls, handed to everything that needs one.
    std::shared_ptr<BlockingPool> pool = blocking_pool_new();
    // Peers' long messages are parsed there too.
    ws_parse_pool_install(pool);

    std::optional<Deck> deck = std::move(file_deck);
    std::optional<DeckStartNote> deck_note;
    if (!run.deck) {
        auto stored = decks_load_noted(data);
        if (!stored) co_return fail(std::move(stored).error());
        deck = std::move(stored->deck);
        deck_note = std::move(stored->note);
        if (deck)
            log_line("host", fmt::format("deck loaded from {}", display_path(data / "decks")));
        else if (decks_none(data))
            log_line("host", fmt::format("no deck yet in {}; the Bench will save one there", display_path(data / "decks")));
    }
    EngineContext engine{state, std::move(engine_tx), std::move(pending)};
    auto built = integration_hub_new(state, std::move(engine), std::move(deck), data, run.dry_run);
    if (!built) co_return fail(std::move(built).error());
    HubHandle hub = std::move(*built);
    end.hub = hub;
    hub->take_schedule = std::move(takes);
    // Edits are saved only to the data folder's store, never to a deck file
    // named at start.
    if (!run.deck) hub->saved_deck.store_set(data);
    // The note stays, across starts, until the user saves a deck.
    if (!run.deck) hub->saved_deck.start_noted(std::move(deck_note));
    // The tiles of the deck loaded at start say whether they can run.
    if (DeckView view = hub->deck_channel->read(); view.served)
        hub->state->with([&](StateTree& t) { tile_avail_publish(t, *view.served); });
    // The PC's own verbs, on this desktop, on the blocking pool.
    pc_install(*hub, PcRuntime{std::make_shared<PcDeps>(PcDeps{desktop_linux(), std::make_shared<PasteRestore>()}), pool, {}});
    // What reading and compiling the deck let go goes back to the system.
    pool->post([] { memory_return_freed(); });

    // The shortcut catalogue, read on first use; the chosen integrations are
    // checked against it.
    shortcut_packs_source(&pack_infos);
    // Integrations and the user's own records; the background readers start
    // with the listener.
    start_phase(run, data, hub, ex);

    // ---- phone link and LAN listener ----
    phone_link_start(run, addresses->surface, addresses->window, *hub);
    auto lan_phase = lan_start(run, data, hub);
    auto lan = co_await std::move(lan_phase);
    if (!lan) co_return fail(std::move(lan).error());
    // Withdraws the mDNS record at a clean shutdown.
    if (*lan) {
        auto handle = std::make_shared<MdnsHandle>(std::move(**lan));
        end.mdns_goodbye = [handle] { mdns_stop(std::move(*handle)); };
    }

    // ---- window server ----
    const fs::path window_dir = run.window_dir ? *run.window_dir : default_window_dir();
    {
        std::error_code ec;
        if (!fs::is_regular_file(window_dir / "index.html", ec))
            log_line("host", fmt::format("WARNING: no deck window found at {} -- the WS surface still works; pass "
                                         "--window-dir <path to morvik-deck window folder> to serve the window",
                                         display_path(window_dir)));
    }
    const fs::path bench_dir = bench_dir_for(window_dir);
    {
        std::error_code ec;
        if (fs::is_regular_file(bench_dir / "index.html", ec))
            log_line("host", fmt::format("the Bench at http://{}/bench/", addresses->window));
        else
            log_line("host", fmt::format("no Bench found at {} (build it with npm run build in bench/)",
                                         display_path(bench_dir)));
    }
    WindowServerConfig config;
    config.window_dir = window_dir;
    config.bench_dir = bench_dir;
    config.proof_dir = data;
    if (auto rig = hub->phone_link.copy()) config.phone_key = rig->key;
    config.surface_port = surface_port_of(addresses->surface);
    auto window_server_start_op = window_server_start(addresses->window, std::move(config), pool);
    auto window = co_await std::move(window_server_start_op);
    if (!window) {
        log_line("host", fmt::format("window server failed: cannot bind {}: {} (the deck window is unavailable; the "
                                     "WS surface port is unaffected)",
                                     addresses->window, window.error().what()));
    } else if (*window) {
        hub->window_addr.set(window_address_text(**window));
    }

    // ---- serve hand-off ----
    auto port = std::make_shared<SurfacePort>();
    port->window_address = [hub]() -> std::optional<WindowAddress> {
        auto text = hub->window_addr.copy();
        if (!text) return std::nullopt;
        return window_address_parse(*text);
    };
    port->phone_key = [hub]() -> std::optional<std::string> {
        auto rig = hub->phone_link.copy();
        if (!rig) return std::nullopt;
        return rig->key;
    };
    // Once the port is bound and before the first surface connects.
    port->start_background = [hub, ex] {
        // The background readers, then the automation runner, the front-app
        // follower and the tick, in that order. Posted: the readers' first
        // passes read the whole deck, which need not hold up the listener.
        asio::post(ex, [hub, ex] {
            start_readers(hub, ex);
            asio::co_spawn(ex, automation_runner(hub), asio::detached);
            asio::co_spawn(ex, front_app_follower(hub), asio::detached);
            asio::co_spawn(ex, state_tick(hub, bench_tick_chores(hub)), asio::detached);
        });
    };
    port->accepted = [hub]() { return surface_session_runner(hub, request_dispatch); };

    auto serve_op = serve_until_event(addresses->surface, std::move(port), *end.signals);
    auto served = co_await std::move(serve_op);
    // An error ends the run as it is: no shutdown line, no mDNS goodbye.
    if (!served) co_return fail(std::move(served).error());
    log_line("host", fmt::format("shutting down ({})", *served));
    // The rest of the stop is the program's (app/stop.cpp).
    end.clean = true;
    co_return Status{};
}

}  // namespace morvik
