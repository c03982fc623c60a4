/*
 * Plays the server side of obs-websocket on one background thread that runs an io_context. The
 * accept loop starts a session for each connection. A session reads frames, records them and
 * queues replies, and a separate writer coroutine sends what is queued. Test threads change the
 * tables of answers under a mutex, but reach live connections by posting to the io_context, so
 * connection state needs no lock. Each record or table change also wakes wait(), which checks a
 * condition supplied by the test.
 */
#include "support/peers/fake_obs.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback_listen.hpp"

namespace morvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = FakeObs::Json;

namespace {

// Encodes the raw 32-byte digest, not its hex form. The result is 44 characters, and
// EVP_EncodeBlock adds a NUL that its return value leaves out, so 45 of the 64 bytes in `out` are
// used.
std::string b64_sha256(const std::string& in) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// State of one WebSocket, shared by its session, its writer, pending late answers and Impl::conns.
// It has no lock, so it may be touched only on the thread that runs the io_context.
struct Conn {
    websocket::stream<tcp::socket> ws;
    std::deque<std::string> outbox;
    // A wake-up signal rather than a clock: its expiry is the far future, so in practice the
    // writer's wait ends when someone cancels it.
    asio::steady_timer kick;
    bool identified = false;
    bool closing = false;
    uint16_t close_code = 1000;
    explicit Conn(tcp::socket s) : ws(std::move(s)), kick(ws.get_executor()) {
        kick.expires_at(asio::steady_timer::time_point::max());
    }
    // If the writer is in the middle of a send, the cancel finds no wait to end. Nothing is lost,
    // because the writer looks at the outbox again before it waits.
    void push(std::string text) {
        outbox.push_back(std::move(text));
        kick.cancel();
    }
};

// The null returned for a type not listed here makes answer_for leave out "responseData"
// altogether.
Json load_default(const std::string& type) {
    if (type == "GetSceneList")
        return {{"scenes", Json::array()}, {"currentProgramSceneName", nullptr}, {"currentPreviewSceneName", nullptr}};
    if (type == "GetInputList") return {{"inputs", Json::array()}};
    if (type == "GetStreamStatus" || type == "GetReplayBufferStatus" || type == "GetVirtualCamStatus")
        return {{"outputActive", false}};
    if (type == "GetRecordStatus") return {{"outputActive", false}, {"outputPaused", false}};
    if (type == "GetStudioModeEnabled") return {{"studioModeEnabled", false}};
    if (type == "GetSceneTransitionList") return {{"transitions", Json::array()}, {"currentSceneTransitionName", nullptr}};
    if (type == "GetSceneCollectionList") return {{"sceneCollections", Json::array()}, {"currentSceneCollectionName", nullptr}};
    if (type == "GetProfileList") return {{"profiles", Json::array()}, {"currentProfileName", nullptr}};
    if (type == "GetInputMute") return {{"inputMuted", false}};
    if (type == "GetSourceFilterList") return {{"filters", Json::array()}};
    return nullptr;
}

}  // namespace

struct FakeObs::Impl {
    FakeObs* self = nullptr;
    std::string password;
    // The acceptor is built from this context, so `io` must stay declared before it: that order
    // also destroys the acceptor first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::thread thread;

    // Guards the tables, flags and records below, and `rewriter`. The exceptions are `deaf`, which
    // is atomic, and `conns`, which stays on one thread.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::map<std::string, Json> responses;
    std::map<std::string, std::function<Json(const Json&)>> makers;
    std::map<std::string, std::pair<int, std::string>> refusals;
    std::set<std::string> silent;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::function<void(FakeObs&, const std::string&, const Json&)> hook;
    bool withhold = false;
    std::atomic<bool> deaf{false};
    std::vector<std::string> frames;
    std::vector<Json> requests;
    std::vector<Json> identifies;
    size_t accepted = 0;
    size_t identified = 0;

    // On the fake's thread only.
    std::vector<std::shared_ptr<Conn>> conns;

    // Runs `f` with `mu` held, so `f` must not call anything that locks `mu` again, such as
    // frames(). Waiters are notified after the unlock, so they don't wake just to block on the
    // mutex.
    void note(const std::function<void()>& f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        changed.notify_all();
    }

    std::function<std::string(std::string)> rewriter;
    // Calls a copy of the rewriter with `mu` released, so the rewriter itself may use the fake's
    // methods without deadlock.
    std::string rewritten(std::string text) {
        std::function<std::string(std::string)> f;
        {
            std::lock_guard lk(mu);
            f = rewriter;
        }
        return f ? f(std::move(text)) : text;
    }

    // A refusal beats a maker, a maker beats a fixed response, and that beats the default. So
    // respond() after refuse() for the same type has no effect, as nothing takes a refusal out
    // again. Makers run with `mu` held and must not call FakeObs methods that lock it.
    Json answer_for(const Json& d, bool* answer, std::chrono::milliseconds* delay) {
        std::string type = d.value("requestType", "");
        Json status;
        std::lock_guard lk(mu);
        *answer = !silent.contains(type);
        auto dl = delays.find(type);
        *delay = dl == delays.end() ? std::chrono::milliseconds(0) : dl->second;
        Json out = {{"requestType", type}, {"requestId", d.contains("requestId") ? d["requestId"] : Json("")}};
        if (auto r = refusals.find(type); r != refusals.end()) {
            Json st = {{"result", false}, {"code", r->second.first}};
            if (!r->second.second.empty()) st["comment"] = r->second.second;
            out["requestStatus"] = st;
            return out;
        }
        out["requestStatus"] = {{"result", true}, {"code", 100}};
        Json data;
        if (auto m = makers.find(type); m != makers.end())
            data = m->second(d.contains("requestData") ? d["requestData"] : Json());
        else if (auto r = responses.find(type); r != responses.end())
            data = r->second;
        else
            data = load_default(type);
        // Null means no member at all, so respond(type, nullptr) turns off the default data of a
        // load request.
        if (!data.is_null()) out["responseData"] = data;
        return out;
    }
};

namespace {

// Sends one frame at a time, since a Beast stream allows only one write in flight. The outbox is
// emptied before `closing` is looked at, so frames queued before a close still go out ahead of it.
asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        while (!c->outbox.empty()) {
            std::string text = std::move(c->outbox.front());
            c->outbox.pop_front();
            auto write_op = c->ws.async_write(asio::buffer(text), on_error);
            co_await std::move(write_op);
            if (ec) co_return;
        }
        if (c->closing) {
            websocket::close_reason why(c->close_code);
            auto close_op = c->ws.async_close(why, on_error);
            co_await std::move(close_op);
            co_return;
        }
        auto wait_op = c->kick.async_wait(on_error);
        co_await std::move(wait_op);
        // A cancelled wait reports operation_aborted. That is the normal wake-up here, not a
        // failure, so the error is dropped.
        ec = {};
        c->kick.expires_at(asio::steady_timer::time_point::max());
        if (!c->ws.is_open()) co_return;
    }
}

// Waits in a coroutine of its own, so the session goes on reading. With "A" slowed by 200 ms and
// "B" not slowed, a B sent just after A is answered first. The text was already rewritten when the
// request came in, and it is dropped if the connection is closing by then.
asio::awaitable<void> late_answer(std::shared_ptr<Conn> c, std::string text, std::chrono::milliseconds delay) {
    asio::steady_timer t(c->ws.get_executor(), delay);
    error_code ec;
    auto wait_op = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait_op);
    if (!c->closing) c->push(std::move(text));
}

// The accepted socket keeps Nagle on, as OBS 29's own server does.
asio::awaitable<void> session(FakeObs::Impl* impl, tcp::socket socket) {
    auto c = std::make_shared<Conn>(std::move(socket));
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    auto accept_op = c->ws.async_accept(on_error);
    co_await std::move(accept_op);
    if (ec) co_return;
    // Reached only after the WebSocket handshake, so connections() doesn't count a client that
    // merely opened a TCP connection.
    impl->conns.push_back(c);
    impl->note([&] { ++impl->accepted; });
    c->ws.text(true);
    Json hello = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
    if (!impl->password.empty()) hello["authentication"] = {{"salt", FakeObs::kSalt}, {"challenge", FakeObs::kChallenge}};
    c->push(impl->rewritten(Json{{"op", 0}, {"d", hello}}.dump()));
    asio::co_spawn(impl->io, writer(c), asio::detached);
    for (;;) {
        // Checked between reads only: a read already waiting when stop_reading(true) is called
        // still takes one more frame. The 10 ms timer polls the flag without blocking the thread
        // that other connections share.
        while (impl->deaf.load()) {
            asio::steady_timer pause(c->ws.get_executor(), std::chrono::milliseconds(10));
            auto pause_op = pause.async_wait(on_error);
            co_await std::move(pause_op);
        }
        beast::flat_buffer buf;
        auto read_op = c->ws.async_read(buf, on_error);
        co_await std::move(read_op);
        if (ec) break;
        std::string text = beast::buffers_to_string(buf.data());
        // Parsing without exceptions gives a discarded value for bad JSON. Such a frame gets op
        // -1: it is kept in `frames` but gets no answer.
        Json frame = Json::parse(text, nullptr, false);
        int op = frame.is_object() && frame.contains("op") && frame["op"].is_number_integer() ? frame["op"].get<int>() : -1;
        Json d = frame.is_object() && frame.contains("d") ? frame["d"] : Json();
        impl->note([&] {
            impl->frames.push_back(text);
            if (op == 1) impl->identifies.push_back(d);
            if (op == 6) impl->requests.push_back(d);
        });
        if (op == 1) {
            bool ok = true;
            // The proof has two steps: hash password plus salt into a Base64 secret, then hash
            // that secret plus the challenge. An "authentication" that isn't a string simply
            // compares unequal and is refused.
            if (!impl->password.empty()) {
                std::string secret = b64_sha256(impl->password + FakeObs::kSalt);
                std::string expected = b64_sha256(secret + FakeObs::kChallenge);
                ok = d.is_object() && d.contains("authentication") && d["authentication"] == expected;
            }
            if (!ok) {
                // The writer does the closing. The session keeps reading until the read fails,
                // which is what ends the loop.
                c->closing = true;
                c->close_code = 4009;
                c->kick.cancel();
                continue;
            }
            bool withhold;
            {
                std::lock_guard lk(impl->mu);
                withhold = impl->withhold;
            }
            // The Identify is already recorded at this point. The connection stays unidentified,
            // so event() and send() pass it over.
            if (withhold) continue;
            // Set before the count goes up. A test that waits for identified() and then calls
            // event() has its event posted behind this handler, so the client gets Identified
            // first.
            c->identified = true;
            impl->note([&] { ++impl->identified; });
            c->push(impl->rewritten(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump()));
        } else if (op == 6 && d.is_object()) {
            std::function<void(FakeObs&, const std::string&, const Json&)> hook;
            {
                std::lock_guard lk(impl->mu);
                hook = impl->hook;
            }
            std::string type = d.value("requestType", "");
            // Runs before answer_for, so the hook can still change the answer to this very
            // request, for example with refuse(). An event sent from the hook is posted, so it is
            // queued after a reply that isn't slowed.
            if (hook) hook(*impl->self, type, d.contains("requestData") ? d["requestData"] : Json());
            bool answer = true;
            std::chrono::milliseconds delay{0};
            Json reply = impl->answer_for(d, &answer, &delay);
            if (!answer) continue;
            std::string out = impl->rewritten(Json{{"op", 7}, {"d", reply}}.dump());
            if (delay.count() > 0)
                asio::co_spawn(impl->io, late_answer(c, std::move(out), delay), asio::detached);
            else
                c->push(std::move(out));
        }
    }
    // Makes the writer finish and late answers drop their text, since both may outlive this
    // coroutine through their share of the connection.
    c->closing = true;
    c->kick.cancel();
    std::erase(impl->conns, c);
}

// Sessions are detached, so one slow or silent client doesn't hold up the next accept.
asio::awaitable<void> accept_loop(FakeObs::Impl* impl) {
    for (;;) {
        error_code ec;
        auto accept_op = impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        tcp::socket socket = co_await std::move(accept_op);
        if (ec) co_return;
        asio::co_spawn(impl->io, session(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

FakeObs::FakeObs(std::string password) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->password = std::move(password);
    impl_->port = listen_on_loopback(impl_->acceptor);
    // Spawned before the thread starts, so run() has work from the beginning. The pending accept
    // then keeps it from returning between connections.
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// Stopping abandons the coroutines where they are, with no close frames sent. The join must come
// before impl_ is freed, because the thread uses it.
FakeObs::~FakeObs() {
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t FakeObs::port() const { return impl_->port; }
std::string FakeObs::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

// Like the other setters that go through note(), this may be called from a test thread at any
// moment and counts for requests answered afterwards.
void FakeObs::respond(const std::string& type, Json response_data) {
    impl_->note([&] { impl_->responses[type] = std::move(response_data); });
}

void FakeObs::respond_with(const std::string& type, std::function<Json(const Json&)> make) {
    impl_->note([&] { impl_->makers[type] = std::move(make); });
}

void FakeObs::refuse(const std::string& type, int code, const std::string& comment) {
    impl_->note([&] { impl_->refusals[type] = {code, comment}; });
}

void FakeObs::never(const std::string& type) {
    impl_->note([&] { impl_->silent.insert(type); });
}

void FakeObs::slow(const std::string& type, std::chrono::milliseconds delay) {
    impl_->note([&] { impl_->delays[type] = delay; });
}

void FakeObs::on_request(std::function<void(FakeObs&, const std::string&, const Json&)> hook) {
    impl_->note([&] { impl_->hook = std::move(hook); });
}

void FakeObs::rewrite(std::function<std::string(std::string)> f) {
    impl_->note([&] { impl_->rewriter = std::move(f); });
}

void FakeObs::withhold_identified(bool on) {
    impl_->note([&] { impl_->withhold = on; });
}

void FakeObs::event(const std::string& type, Json data) {
    // The rewriter runs on the caller's thread, at the time of the call. Only the finished text is
    // posted, because `conns` belongs to the fake's thread.
    std::string text = impl_->rewritten(
        Json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 1}, {"eventData", std::move(data)}}}}.dump());
    asio::post(impl_->io, [impl = impl_.get(), text] {
        for (auto& c : impl->conns)
            if (c->identified) c->push(text);
    });
}

void FakeObs::send(Json frame) {
    asio::post(impl_->io, [impl = impl_.get(), text = impl_->rewritten(frame.dump())] {
        for (auto& c : impl->conns)
            if (c->identified) c->push(text);
    });
}

void FakeObs::stop_reading(bool on) { impl_->deaf.store(on); }

// Also reaches connections that have not identified. It returns before anything is closed, so a
// test has to watch its client for the effect.
void FakeObs::close_all(uint16_t code) {
    asio::post(impl_->io, [impl = impl_.get(), code] {
        for (auto& c : impl->conns) {
            c->closing = true;
            c->close_code = code;
            c->kick.cancel();
        }
    });
}

std::vector<std::string> FakeObs::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

std::vector<Json> FakeObs::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

std::vector<Json> FakeObs::identifies() const {
    std::lock_guard lk(impl_->mu);
    return impl_->identifies;
}

size_t FakeObs::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepted;
}

size_t FakeObs::identified() const {
    std::lock_guard lk(impl_->mu);
    return impl_->identified;
}

// Calls `ok` without the lock, because `ok` will use getters that take it. A change landing
// between the check and the wait would go unnoticed, so each wait is cut to 10 ms. The condition
// is tested at least once, even with a limit of zero.
bool FakeObs::wait(const std::function<bool(const FakeObs&)>& ok, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ok(*this)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock lk(impl_->mu);
        impl_->changed.wait_for(lk, std::chrono::milliseconds(10));
    }
}

// `from` is an index into the recorded requests. With 3 recorded so far, passing 3 skips those and
// finds only what arrives later.
std::optional<Json> FakeObs::request_of(const std::string& type, size_t from) const {
    std::lock_guard lk(impl_->mu);
    for (size_t i = from; i < impl_->requests.size(); ++i)
        if (impl_->requests[i].value("requestType", "") == type) return impl_->requests[i];
    return std::nullopt;
}

}  // namespace morvik::test
