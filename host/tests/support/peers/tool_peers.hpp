#pragma once
// Fake stream tools on 127.0.0.1, each on a `WsTestServer`: Streamlabs
// Desktop (JSON-RPC 2.0), Streamer.bot and VTube Studio as the host uses
// them. Each records every frame it gets and answers from a script the test
// can change while it runs; events the test pushes go out after the answer
// to the next frame the fake receives (the host's clients send one at least
// every 2 seconds while connected, Streamer.bot's every 10).
//
// Also a little run time for tests of tasks that live for the whole run: an
// io_context on two threads of its own, and a wait for a condition.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "state/state.hpp"
#include "support/ws_test_server.hpp"

namespace morvik::test {

// An io_context run by two threads until the object goes.
class IoThreads {
public:
    IoThreads();
    ~IoThreads();
    boost::asio::io_context& io() { return io_; }
    // Runs `a` to its end on the context and gives its result.
    template <class T>
    T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::promise<T> p;
        auto f = p.get_future();
        boost::asio::co_spawn(io_, std::move(a), [&p](std::exception_ptr e, T v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v));
        });
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
        return f.get();
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// A data folder whose writes can be made to fail: `path()` is a link to a
// real folder; `block()` points it at a plain file, so every write through
// it fails while the files already written stay where they are
// (`real()`); `unblock()` points it back.
class BlockableFolder {
public:
    explicit BlockableFolder(const std::filesystem::path& base);
    std::filesystem::path path() const { return base_ / "data"; }
    std::filesystem::path real() const { return base_ / "real"; }
    void block();
    void unblock();

private:
    std::filesystem::path base_;
};

// A state key's value, or the text "absent" when the tree has no such key.
Json key_value(SharedState& state, std::string_view key);

// Polls `ok` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The common part: a server whose answers a handler computes from each
// parsed frame, plus frames pushed by the test.
class ToolPeer {
public:
    using Handler = std::function<WsSteps(const Json& frame)>;
    ToolPeer(Handler handler, WsSteps on_open = {});
    virtual ~ToolPeer() = default;
    std::string url(std::string_view path = "") const { return "ws://" + server_.address() + std::string(path); }
    uint16_t port() const { return server_.port(); }
    // Every frame received, parsed (a frame that is not JSON is kept as text).
    std::vector<Json> frames() const;
    std::vector<std::string> raw() const { return server_.messages(); }
    size_t connections() const { return server_.connections().size(); }
    // Sent after the answer to the next frame received.
    void push(std::string text);
    // Applied to the text of every answer and push from now on: the way to
    // send what the fake's JSON writer never writes (a number as 1.0, an
    // escape of half a surrogate pair).
    void rewrite(std::function<std::string(std::string)> f);
    // Waits until a frame satisfies `match`; gives it.
    std::optional<Json> wait_frame(const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

protected:
    mutable std::mutex mu_;

private:
    WsSteps answer(const std::string& text);
    Handler handler_;
    std::function<std::string(std::string)> rewrite_;
    std::vector<std::string> pushes_;
    WsTestServer server_;
};

// Streamlabs Desktop's remote control.
class FakeStreamlabs : public ToolPeer {
public:
    enum class Auth { Accept, Reject, Error };
    enum class Verb { Answer, Refuse, RefuseNoMessage, Late, Never };
    FakeStreamlabs();
    void set_auth(Auth a);
    void set_verb(Verb v);
    void set_scenes(Json scenes);
    void set_sources(Json sources);
    void set_active(std::string id);
    void set_model(Json model);
    // The resourceId the fake gives a subscription: "res-" and the method.
    static std::string resource_of(std::string_view method) { return "res-" + std::string(method); }
    // {"id":null,"jsonrpc":"2.0","result":{"_type":"EVENT","resourceId":…,"data":…}}
    static std::string event(std::string_view resource_id, Json data);

private:
    WsSteps reply(const Json& frame);
    Auth auth_ = Auth::Accept;
    Verb verb_ = Verb::Answer;
    Json scenes_ = Json::array();
    Json sources_ = Json::array();
    std::string active_;
    Json model_ = Json::object();
};

// Streamer.bot's WebSocket server.
class FakeStreamerbot : public ToolPeer {
public:
    enum class Verb { Ok, Error, NoReason, Never };
    // With `salt`/`challenge`, the greeting asks for authentication.
    explicit FakeStreamerbot(std::optional<std::pair<std::string, std::string>> auth = std::nullopt,
                             std::string password = {});
    void set_verb(Verb v);
    void set_actions(Json actions);

private:
    WsSteps reply(const Json& frame);
    std::optional<std::pair<std::string, std::string>> auth_;
    std::string password_;
    Verb verb_ = Verb::Ok;
    Json actions_ = Json::array();
};

// VTube Studio's public API.
class FakeVts : public ToolPeer {
public:
    enum class Token { Grant, Refuse, Empty };
    enum class Verb { Answer, Refuse, RefuseNoMessage, Never };
    FakeVts();
    void set_token(Token t, std::string token = "granted-token");
    // Tokens "AuthenticationRequest" accepts.
    void set_accepted(std::string token);
    void set_verb(Verb v);
    void set_hotkeys(Json hotkeys);
    void set_expressions(Json expressions);
    void set_models(Json models);
    static std::string frame(std::string_view request_id, std::string_view type, Json data);

private:
    WsSteps reply(const Json& frame);
    Token token_ = Token::Grant;
    std::string granted_ = "granted-token";
    std::string accepted_ = "granted-token";
    Verb verb_ = Verb::Answer;
    Json hotkeys_ = Json::array();
    Json expressions_ = Json::array();
    Json models_ = Json::array();
};

}  // namespace morvik::test
