#include "core/workers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace morvik {

namespace asio = boost::asio;

namespace {

struct Registry {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};
};

// Set before any thread of the run time starts and cleared after they all
// ended, so readers need no lock; the old registry is kept until the next
// install, in case a straggler still reads it.
std::atomic<Registry*> g_registry{nullptr};
std::unique_ptr<Registry> g_owned;

bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>();
}

}  // namespace

void workers_install(std::vector<asio::io_context*> contexts) {
    auto r = std::make_unique<Registry>();
    r->contexts = std::move(contexts);
    g_registry.store(r.get(), std::memory_order_release);
    g_owned = std::move(r);
}

void workers_clear() { g_registry.store(nullptr, std::memory_order_release); }

std::size_t workers_count() {
    Registry* r = g_registry.load(std::memory_order_acquire);
    return r ? r->contexts.size() : 0;
}

asio::any_io_executor worker_next_or(asio::any_io_executor fallback) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || r->contexts.empty()) return fallback;
    std::size_t i = r->next.fetch_add(1, std::memory_order_relaxed) % r->contexts.size();
    return r->contexts[i]->get_executor();
}

std::optional<std::size_t> worker_index(const asio::any_io_executor& ex) {
    if (!ex || is_strand(ex)) return std::nullopt;
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r) return std::nullopt;
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    for (std::size_t i = 0; i < r->contexts.size(); ++i)
        if (static_cast<asio::execution_context*>(r->contexts[i]) == ctx) return i;
    return std::nullopt;
}

std::optional<asio::any_io_executor> worker_executor(std::size_t i) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || i >= r->contexts.size()) return std::nullopt;
    return r->contexts[i]->get_executor();
}

asio::any_io_executor serial_executor(asio::any_io_executor ex) {
    if (is_strand(ex)) return ex;
    if (Registry* r = g_registry.load(std::memory_order_acquire)) {
        asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
        for (asio::io_context* c : r->contexts)
            if (static_cast<asio::execution_context*>(c) == ctx) return ex;
    }
    return asio::make_strand(std::move(ex));
}

}  // namespace morvik
