/*
 * Compiles condition texts once and shares the result, builds the hub around its state and engine,
 * and answers for two tables kept by name: run tokens, which a stop step raises, and hold counts,
 * which tell a while-held loop whether to go on.
 */
#include "router/hub.hpp"

#include "deck/feedback.hpp"

namespace morvik {

std::shared_ptr<const CompiledCondition> ConditionCache::get(std::string_view text) {
    {
        std::lock_guard lk(mu_);
        if (auto it = map_.find(text); it != map_.end()) return it->second;
    }
    // Compiled outside the lock: two first uses of one text may both compile,
    // and the first stored wins.
    auto c = std::make_shared<CompiledCondition>();
    // The resolver fills the keys while the text compiles, so a failure clears what it had
    // gathered. The failed result is cached too, and bad text isn't compiled again at each use.
    SlotListResolver resolver(c->keys);
    auto code = expr_compile(text, resolver);
    if (code) {
        c->ok = true;
        c->code = std::move(*code);
    } else {
        c->error = std::move(code.error());
        c->keys.clear();
    }
    std::lock_guard lk(mu_);
    // A full cache is emptied whole. Conditions in use survive, as their holders share ownership.
    if (map_.size() >= kMaxEntries) map_.clear();
    auto [it, fresh] = map_.try_emplace(std::string(text), std::move(c));
    return it->second;
}

size_t ConditionCache::size() {
    std::lock_guard lk(mu_);
    return map_.size();
}

HubHandle hub_with_tables(StateHandle state, EngineContext engine, std::filesystem::path data_folder,
                          bool dry_run) {
    auto hub = std::make_shared<IntegrationHub>();
    hub->state = std::move(state);
    hub->engine = std::move(engine);
    // An engine that brings its own state keeps it.
    if (!hub->engine.state) hub->engine.state = hub->state;
    hub->engine.dry_run = dry_run;
    hub->data_folder = std::move(data_folder);
    hub->dry_run = dry_run;
    return hub;
}

// An unknown button reads as 0 and its first bump makes 1, so the change shows even without an
// earlier entry.
uint64_t run_token_of(IntegrationHub& hub, std::string_view button) {
    return hub.run_generations.with([&](auto& m) -> uint64_t {
        auto it = m.find(button);
        return it == m.end() ? 0 : it->second;
    });
}

void run_token_bump(IntegrationHub& hub, std::string_view button) {
    hub.run_generations.with([&](auto& m) {
        auto it = m.find(button);
        if (it == m.end()) it = m.emplace(std::string(button), 0).first;
        ++it->second;
    });
}

bool hold_count_active(IntegrationHub& hub, std::string_view control) {
    return hub.hold_counts.with([&](auto& m) {
        auto it = m.find(control);
        return it != m.end() && it->second > 0;
    });
}

}  // namespace morvik
