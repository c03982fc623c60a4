#include "app/entry.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/client.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/stop_deadline.hpp"
#include "core/workers.hpp"
#include "app/run.hpp"
#include "app/stop.hpp"
#include "platform/console_signals.hpp"
#include "platform/scheduling.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// An optional sign, then a decimal number with an optional exponent, or one
// of inf, infinity and nan in any case. Nothing else: no spaces, no
// underscores, no hexadecimal.
bool is_float_text(std::string_view s) {
    s = without_sign(s);
    if (equals_ascii_nocase(s, "inf") || equals_ascii_nocase(s, "infinity") || equals_ascii_nocase(s, "nan"))
        return true;
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!all_digits(s.substr(i))) return false;
        i = s.size();
    }
    return i == s.size();
}

Json typed_value(std::string_view v) {
    if (all_digits(without_sign(v))) {
        std::string_view num = v[0] == '+' ? v.substr(1) : v;
        int64_t n = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
        if (ec == std::errc() && end == num.data() + num.size()) return Json(n);
        // Beyond the 64-bit range: a floating-point number below.
    }
    if (is_float_text(v)) {
        // The program never changes the C locale, so strtod reads "." as the decimal point.
        double d = std::strtod(std::string(v).c_str(), nullptr);
        if (!std::isfinite(d)) return Json(nullptr);
        return Json(d);
    }
    if (v == "true") return Json(true);
    if (v == "false") return Json(false);
    return Json(std::string(v));
}

}  // namespace

Result<Json> parse_param_pairs(const std::vector<std::string>& words) {
    Json params = Json::object();
    for (const std::string& word : words) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) return fail(fmt::format("parameter '{}' is not k=v", word));
        params[word.substr(0, eq)] = typed_value(std::string_view(word).substr(eq + 1));
    }
    return params;
}

Json act_request(const std::string& verb, Json params) {
    return Json{{"t", "act"}, {"verb", verb}, {"params", std::move(params)}};
}

Json press_request(const std::string& control) { return Json{{"t", "press"}, {"control", control}}; }

Json state_request(const std::optional<std::string>& prefix) {
    Json request{{"t", "state_get"}};
    // The host leaves out every other key, so a big tree costs only what is printed.
    if (prefix) request["prefix"] = *prefix;
    return request;
}

Status print_one_shot_reply(const Json& reply, std::ostream& out) {
    const Json* ok = json_member(reply, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        const Json* sent = json_member(reply, "sent");
        out << "OK  sent: " << (sent ? json_dump(*sent) : std::string("null")) << '\n';
        out.flush();
        return {};
    }
    if (const std::string* error = json_member_str(reply, "error")) return fail(*error);
    return fail("unknown error");
}

void print_state_reply(const Json& reply, const std::optional<std::string>& prefix, std::ostream& out,
                       std::ostream& err) {
    const Json* snapshotted = json_member(reply, "snapshotted");
    if (!(snapshotted && snapshotted->is_boolean() && snapshotted->get<bool>())) {
        err << "note: no engine snapshot yet -- mixer keys below are defaults, not truth\n";
        err.flush();
    }
    const Json* v = json_member(reply, "v");
    if (!v || !v->is_object()) return;
    // A Json object iterates its members in byte order of their keys already.
    for (const auto& [key, value] : v->items()) {
        if (prefix && !key.starts_with(*prefix)) continue;
        out << key << " = " << json_dump(value) << '\n';
    }
    out.flush();
}

asio::awaitable<Status> cli_main(std::vector<std::string> args, HostEnd& end) {
    Cli cli = cli_parse(args);

    if (const Run* run = std::get_if<Run>(&cli.command)) {
        auto host_op = run_host(*run, end);
        co_return co_await std::move(host_op);
    }
    // The one-shot commands end by the stop signals' own action, as any
    // program does.
    console_signals_release();

    if (const Act* act = std::get_if<Act>(&cli.command)) {
        Result<Json> params = parse_param_pairs(act->params);
        if (!params) co_return fail(std::move(params).error());
        auto client_request_op = client_request(act->host, act_request(act->verb, std::move(*params)));
        Result<Json> reply = co_await std::move(client_request_op);
        if (!reply) co_return fail(std::move(reply).error());
        co_return print_one_shot_reply(*reply, std::cout);
    }

    if (const Press* press = std::get_if<Press>(&cli.command)) {
        auto client_request_op = client_request(press->host, press_request(press->control));
        Result<Json> reply = co_await std::move(client_request_op);
        if (!reply) co_return fail(std::move(reply).error());
        co_return print_one_shot_reply(*reply, std::cout);
    }

    const auto& state = std::get<main::State>(cli.command);
    auto client_request_op = client_request(state.host, state_request(state.prefix));
    Result<Json> reply = co_await std::move(client_request_op);
    if (!reply) co_return fail(std::move(reply).error());
    print_state_reply(*reply, state.prefix, std::cout, std::cerr);
    co_return Status{};
}

namespace {

// A worker's context, which can be shut down (its handlers and the
// coroutine frames they own destroyed) before any context is destroyed: a
// task torn down on one context may still post to another (a blocking job's
// answer, a channel's wake), which must then exist.
struct WorkerContext : asio::io_context {
    WorkerContext() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
};

}  // namespace

int program_entry(int argc, char** argv) {
    // Before any thread starts, so every thread holds them: a stop signal
    // that comes before `run` has taken it waits for it.
    console_signals_hold();
    std::vector<std::string> args(argv, argv + argc);
    // A write past the process's file-size limit must fail with EFBIG (and
    // the save report it), not end the host. A write to a pipe whose reader
    // has gone (a log piped to `tee` or `less` that quit) fails with EPIPE:
    // it costs the log, never the host or its saves. Programs the host
    // starts get both back at their default.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    memory_arenas_bound();
    (void)scheduler_short_turns();

    // The run time: one worker per logical processor, each an io_context of
    // its own run by one thread (see core/workers.hpp); the main road runs on
    // context 0.
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    auto stop_runtime = [&] {
        work.clear();
        for (auto& ctx : contexts) ctx->stop();
        for (auto& t : workers) t.join();
        workers.clear();
        workers_clear();
    };
    try {
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<asio::io_context*> registry;
        for (unsigned i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<WorkerContext>());
            work.push_back(asio::make_work_guard(*contexts.back()));
            registry.push_back(contexts.back().get());
        }
        workers_install(std::move(registry));
        for (auto& context : contexts) {
            workers.emplace_back([ctx = context.get()] {
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        // A task that threw must not take the whole program down with it.
                        log_line("runtime", fmt::format("a task failed: {}", log_escape(e.what())));
                    }
                }
            });
        }
    } catch (const std::exception& e) {
        log_write_raw(fmt::format("Failed building the Runtime: {}\n", e.what()));
        stop_runtime();
        log_flush(kStopEndLogFlush);
        return 1;
    }

    // The main thread waits for `cli_main`; the work it spawns runs on the workers.
    Status outcome;
    HostEnd end;
    try {
        outcome = asio::co_spawn(*contexts.front(), cli_main(std::move(args), end), asio::use_future).get();
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    // The connections' contexts go before context 0, whose tasks own the hub;
    // every one is shut down before any is destroyed.
    auto shut_down = [&] {
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) (*it)->shut_down();
        while (!contexts.empty()) contexts.pop_back();
    };
    return program_stop(RuntimeEnd{stop_runtime, shut_down}, std::move(end), std::move(outcome));
}

}  // namespace morvik
