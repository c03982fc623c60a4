/*
 * Runs the OBS client on two background threads, so a test's own thread can block on what the
 * client does. Nothing connects until start() has written the settings and handed their path to
 * the client. A test then polls the state tree through eventually() and key(), or hands a
 * coroutine to the pool with run() and waits for it. The work guard keeps both threads alive while
 * the pool is idle.
 */
#pragma once
// An OBS handle whose client runs on a pool of its own, against a fake OBS
// or nothing, for the OBS tests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/vault.hpp"
#include "integrations/obs/client.hpp"
#include "integrations/obs/handle.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

// The condition is tried before the clock is read, so it runs at least once even with a limit of
// zero.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ObsRig {
public:
    ObsRig() : h(obs_new(state_handle_new())), work(io.get_executor()) {
        vault_key_forget_for_tests();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ObsRig() {
        // Both threads are joined before the members go, so no handler is still running when io
        // and h are destroyed.
        io.stop();
        for (auto& t : threads) t.join();
    }

    std::filesystem::path file() const { return dir.path() / "obs.json"; }
    // Writes "obs.json" and starts the client on it.
    void start(const std::string& json) {
        std::ofstream(file(), std::ios::binary) << json;
        obs_start(h, file(), io.get_executor());
    }
    void start_url(const std::string& url, const std::string& password = "") {
        start(Json{{"url", url}, {"password", password}}.dump());
    }
    Json key(std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("<absent>");
        });
    }
    // Runs `a` on the rig's pool and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        // The callback refers to this local, so the function has to block in get() until the
        // result is set.
        std::promise<T> done;
        auto fut = done.get_future();
        boost::asio::co_spawn(io, std::move(a), [&done](std::exception_ptr e, T v) {
            if (e)
                done.set_exception(e);
            else
                done.set_value(std::move(v));
        });
        return fut.get();
    }

    TempDir dir;
    ObsHandlePtr h;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

}  // namespace morvik::test
