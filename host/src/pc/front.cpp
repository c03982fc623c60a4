#include "pc/front.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/deck.hpp"
#include "pages/serve.hpp"
#include "pages/served.hpp"
#include "pc/system.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace {

constexpr auto kFollowPeriod = std::chrono::milliseconds(250);
constexpr auto kWatchFor = std::chrono::seconds(60);

Json app_json(const FrontApp& a) { return Json{{"id", a.id}, {"name", a.name}}; }

// The wakes of the followers, by the shared state each follows, so that the
// Bench's ask for the apps wakes a follower that sleeps for want of work.
struct Sleepers {
    std::mutex mu;
    std::vector<std::pair<const Guarded<FrontAppState>*, std::shared_ptr<Signal>>> list;
};

Sleepers& sleepers() {
    static Sleepers s;
    return s;
}

// One follower's place in the list, for as long as its task lives.
struct SleeperEntry {
    const Guarded<FrontAppState>* state;
    std::shared_ptr<Signal> wake;
    SleeperEntry(const Guarded<FrontAppState>* st, std::shared_ptr<Signal> w) : state(st), wake(std::move(w)) {
        std::lock_guard lk(sleepers().mu);
        sleepers().list.emplace_back(state, wake);
    }
    ~SleeperEntry() {
        std::lock_guard lk(sleepers().mu);
        auto& list = sleepers().list;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->second == wake) {
                list.erase(it);
                break;
            }
    }
    SleeperEntry(const SleeperEntry&) = delete;
    SleeperEntry& operator=(const SleeperEntry&) = delete;
};

void sleepers_wake(const Guarded<FrontAppState>* state) {
    std::lock_guard lk(sleepers().mu);
    for (const auto& [of, wake] : sleepers().list)
        if (of == state) wake->notify();
}

}  // namespace

std::optional<FrontApp> front_app_now(WindowSystem& windows) {
    auto front = windows.foreground();
    if (!front || !*front || (*front)->exe.empty()) return std::nullopt;
    // The program's file name less ".exe": Linux programs have no extension,
    // and a dot in their names (python3.11) belongs to the name.
    std::string id = app_name_of_path((*front)->exe.filename().string());
    if (id.empty()) return std::nullopt;
    // Linux programs carry no description of their own: the id names the app.
    return FrontApp{id, id};
}

std::optional<FrontApp> front_app_update(FrontAppState& state, const FrontApp& app) {
    if (state.current && state.current->id == app.id) return std::nullopt;
    state.current = app;
    std::erase_if(state.recent, [&](const FrontApp& a) { return a.id == app.id; });
    state.recent.insert(state.recent.begin(), app);
    if (state.recent.size() > kRecentAppsMax) state.recent.resize(kRecentAppsMax);
    return app;
}

bool front_watch_wanted(const FrontAppState& state, std::chrono::steady_clock::time_point now) {
    return state.watch_until && now < *state.watch_until;
}

bool deck_has_app_pages(const Deck& deck) {
    return std::any_of(deck.pages.begin(), deck.pages.end(), [](const Page& p) { return !page_apps(p).empty(); });
}

std::optional<std::string> app_page_for(const Deck& deck, std::string_view id, const ServedPages* served) {
    if (!served) return std::nullopt;
    for (const Page& page : deck.pages) {
        if (!page_index(*served, page.page_id)) continue;
        auto apps = page_apps(page);
        if (std::find(apps.begin(), apps.end(), id) != apps.end()) return page.page_id;
    }
    return std::nullopt;
}

Json front_apps(Guarded<FrontAppState>& state, std::chrono::steady_clock::time_point now) {
    Json reply = state.with([&](FrontAppState& s) {
        s.watch_until = now + kWatchFor;
        Json recent = Json::array();
        for (const auto& a : s.recent) recent.push_back(app_json(a));
        return Json{{"t", "apps"}, {"front", s.current ? app_json(*s.current) : Json()}, {"recent", recent},
                    {"can", true}};
    });
    sleepers_wake(&state);
    return reply;
}

void FrontFollower::pass(IntegrationHub& hub, const Deck* deck, const std::optional<FrontApp>& app) {
    std::optional<FrontApp> changed;
    if (app) changed = hub.front_apps.with([&](FrontAppState& s) { return front_app_update(s, *app); });
    if (changed) {
        if (deck && std::any_of(deck->pages.begin(), deck->pages.end(), page_app_only))
            hub.state->with([&](StateTree& t) { state_set_front_app(t, changed->id); });
        if (shown_page) {
            std::string left = std::move(*shown_page);
            shown_page.reset();
            bool stay = false;
            if (deck) {
                for (const Page& p : deck->pages) {
                    if (p.page_id != left) continue;
                    const std::string* how = json_member_str(p.settings, "app_leaves");
                    stay = how && *how == "stay";
                    break;
                }
            }
            log_line("front", fmt::format("{} left the front: phones it moved {}", log_escape(shown_name),
                                          stay ? "stay" : "go back"));
            leave_seq = shown_seq;
            leave_go_back = !stay;
        }
        if (deck) {
            auto served = hub.deck_channel->read().served;
            if (auto page = app_page_for(*deck, changed->id, served.get())) {
                uint64_t seq = hub.follow_seq.fetch_add(1) + 1;
                log_line("front", fmt::format("{} came to the front: phones show page '{}'", log_escape(changed->name),
                                              log_escape(*page)));
                leave_go_back.reset();
                shown_page = *page;
                shown_seq = seq;
                shown_name = changed->name;
            }
        }
    }
    if (shown_page)
        hub.surface_broadcast.send(FollowPage{shown_seq, std::make_shared<const std::string>(*shown_page)});
    if (leave_go_back) hub.surface_broadcast.send(FollowLeave{leave_seq, *leave_go_back});
}

boost::asio::awaitable<void> front_app_follower(std::shared_ptr<IntegrationHub> hub) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    FrontFollower follower;
    // Whether the deck has app pages is worked out again only for a new deck,
    // so a host whose deck has none copies nothing while the Bench is away.
    std::optional<uint64_t> seen;
    bool app_pages = false;
    // Woken by a new deck and by the Bench's ask.
    auto wake = std::make_shared<Signal>();
    SleeperEntry entry(&hub->front_apps, wake);
    auto decks = hub->deck_channel->subscribe(wake);
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!seen || *seen != generation) {
            seen = generation;
            auto latest = live_deck_snapshot(*hub);
            app_pages = latest && deck_has_app_pages(*latest);
        }
        bool wanted = hub->front_apps.with(
            [&](const FrontAppState& s) { return front_watch_wanted(s, std::chrono::steady_clock::now()); });
        DeckRef deck;
        if (app_pages || wanted) deck = live_deck_snapshot(*hub);
        if (app_pages || wanted) {
            std::optional<FrontApp> app;
            if (hub->pc && hub->pc->deps && hub->pc->deps->desktop.windows) {
                try {
                    auto job = hub->pc->pool->run([deps = hub->pc->deps] {
                        return front_app_now(*deps->desktop.windows);
                    });
                    app = co_await std::move(job);
                } catch (...) {
                    app.reset();  // a lost job counts as no app
                }
            }
            follower.pass(*hub, deck.get(), app);
        }
        deck.reset();
        if (!app_pages && !wanted) {
            // Nothing to follow: no pass until a new deck comes or the Bench
            // asks for the apps.
            auto woken = wake->wait();
            co_await std::move(woken);
            continue;
        }
        // A late pass does not catch up: the next one comes a full period on.
        auto next = started + kFollowPeriod;
        auto now = std::chrono::steady_clock::now();
        tick.expires_at(next > now ? next : now + kFollowPeriod);
        auto wait_op = tick.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
