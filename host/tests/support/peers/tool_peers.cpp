/*
 * Scripts fake streaming tools on a test WebSocket server, with small helpers for running
 * coroutines, breaking a data folder and polling. A received frame reaches ToolPeer::answer, which
 * parses it, hands it to the derived class's reply, adds the texts queued by push and then applies
 * the rewrite function. The replies pick canned data by the request's name or id, and the setters
 * change that data while the peer runs. Setters, replies and the push queue share mu_, which is
 * not recursive, so reply must have released it before answer takes it.
 */
#include "support/peers/tool_peers.hpp"

#include <fstream>

#include "core/json.hpp"
#include "integrations/common/ws_auth.hpp"

namespace morvik::test {

using namespace std::chrono_literals;

// The work guard keeps run() from returning while the context is idle, so both threads still serve
// a coroutine spawned later.
IoThreads::IoThreads() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// stop() abandons what is still waiting, so the joins do not hang on tasks that never end. The
// threads must be joined here: io_ has to outlive their run(), and destroying a joinable
// std::thread ends the program.
IoThreads::~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

// Creating real() also creates base, which the blocker file needs. The closing unblock() makes the
// first link, once its target exists.
BlockableFolder::BlockableFolder(const std::filesystem::path& base) : base_(base) {
    std::filesystem::create_directories(real());
    std::ofstream(base_ / "blocker") << "not a folder";
    unblock();
}

// remove() takes away the link itself and not the folder behind it, so the files in real()
// survive. Opening data/x then fails, because a path cannot lead through a plain file.
void BlockableFolder::block() {
    std::filesystem::remove(path());
    std::filesystem::create_symlink(base_ / "blocker", path());
}

void BlockableFolder::unblock() {
    std::error_code ec;
    // Whatever stands at path() has to go first, since creating a link over an existing name
    // throws. On the constructor's call there may be no link yet, which remove() does not treat as
    // an error.
    std::filesystem::remove(path(), ec);
    std::filesystem::create_directory_symlink(real(), path());
}

// The value is copied inside the callback, so the pointer into the tree is not used after it ends.
// A key holding the text "absent" looks the same as a missing one.
Json key_value(SharedState& state, std::string_view key) {
    return state.with([&](StateTree& t) {
        const Json* v = state_get(t, key);
        return v ? *v : Json("absent");
    });
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// deadline is not checked while ok runs, so a slow ok can stretch the wait beyond limit.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ok()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

WsScript script_of(std::function<WsSteps(const std::string&)> f, WsSteps on_open) {
    WsScript s;
    s.on_open = std::move(on_open);
    s.on_message = std::move(f);
    return s;
}

}  // namespace

ToolPeer::ToolPeer(Handler handler, WsSteps on_open)
    : handler_(std::move(handler)),
      server_(script_of([this](const std::string& text) { return answer(text); }, std::move(on_open))) {}

WsSteps ToolPeer::answer(const std::string& text) {
    WsSteps steps;
    // The handler runs before mu_ is taken because the fakes' reply locks the same mutex and would
    // deadlock otherwise. Text that is not JSON gets no answer of its own but still lets the
    // queued pushes out.
    if (auto parsed = json_try_parse(text)) steps = handler_(*parsed);
    std::lock_guard lk(mu_);
    // Each push goes out once, in queue order: with "a" and "b" waiting, the next frame yields its
    // answer, then a, then b, and the frame after that only its answer.
    for (auto& p : pushes_) steps.push_back(WsStep::text(std::move(p)));
    pushes_.clear();
    // The on_open steps do not pass through here, so a greeting is not rewritten. The function
    // runs with mu_ held and must not call push or a setter of this peer.
    if (rewrite_)
        for (WsStep& s : steps)
            if (s.kind == WsStep::Kind::Text) s.payload = rewrite_(std::move(s.payload));
    return steps;
}

std::vector<Json> ToolPeer::frames() const {
    std::vector<Json> out;
    for (const auto& m : server_.messages()) {
        auto parsed = json_try_parse(m);
        out.push_back(parsed ? *parsed : Json(m));
    }
    return out;
}

void ToolPeer::rewrite(std::function<std::string(std::string)> f) {
    std::lock_guard lk(mu_);
    rewrite_ = std::move(f);
}

void ToolPeer::push(std::string text) {
    std::lock_guard lk(mu_);
    pushes_.push_back(std::move(text));
}

// Each poll starts again at the first recorded frame, so one that came before the call counts too
// and the earliest match is returned. To wait for a repeated request, match must tell the two
// apart, for example by id.
std::optional<Json> ToolPeer::wait_frame(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds limit) const {
    std::optional<Json> found;
    wait_until(
        [&] {
            for (const Json& f : frames())
                if (match(f)) {
                    found = f;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// ---- Streamlabs ----

FakeStreamlabs::FakeStreamlabs() : ToolPeer([this](const Json& f) { return reply(f); }) {}

// Like the other setters, this takes the lock reply holds, so a change falls between two answers
// and not halfway through one.
void FakeStreamlabs::set_auth(Auth a) {
    std::lock_guard lk(mu_);
    auth_ = a;
}
void FakeStreamlabs::set_verb(Verb v) {
    std::lock_guard lk(mu_);
    verb_ = v;
}
void FakeStreamlabs::set_scenes(Json scenes) {
    std::lock_guard lk(mu_);
    scenes_ = std::move(scenes);
}
void FakeStreamlabs::set_sources(Json sources) {
    std::lock_guard lk(mu_);
    sources_ = std::move(sources);
}
void FakeStreamlabs::set_active(std::string id) {
    std::lock_guard lk(mu_);
    active_ = std::move(id);
}
void FakeStreamlabs::set_model(Json model) {
    std::lock_guard lk(mu_);
    model_ = std::move(model);
}

// Only builds the text; push() queues it. To belong to a subscription, resource_id must equal the
// one reply gave for it, which is resource_of(method).
std::string FakeStreamlabs::event(std::string_view resource_id, Json data) {
    Json r = {{"_type", "EVENT"}, {"resourceId", resource_id}, {"data", std::move(data)}};
    return json_dump(Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", std::move(r)}});
}

WsSteps FakeStreamlabs::reply(const Json& f) {
    std::lock_guard lk(mu_);
    const Json id = f.value("id", Json());
    const std::string method = f.value("method", "");
    auto result = [&](Json r) { return WsSteps{WsStep::text(json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(r)}}))}; };
    if (method == "auth") {
        switch (auth_) {
        case Auth::Accept: return result(true);
        case Auth::Reject: return result(false);
        case Auth::Error:
            return WsSteps{WsStep::text(json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid token"}}}}))};
        }
    }
    // An id that is not an unsigned number counts as 0, so such a frame is answered only if its
    // method is one of those named here.
    uint64_t n = id.is_number_unsigned() ? id.get<uint64_t>() : 0;
    // Ids 10 to 15 count as subscriptions whatever the method, so this comes before the method
    // names: id 12 with method "abc" gets resourceId "res-abc", and even getScenes would get a
    // subscription under that id.
    if (n >= 10 && n <= 15) return result({{"_type", "SUBSCRIPTION"}, {"resourceId", resource_of(method)}});
    if (method == "getScenes") return result(scenes_);
    if (method == "activeSceneId") return result(active_);
    if (method == "getModel") return result(model_);
    if (method == "getSources") return result(sources_);
    // The rest is a command only from id 100 up, and verb_ decides its answer; id 42 with an
    // unknown method gets silence. The queries above have already returned, so Verb::Never does
    // not silence them.
    if (n < 100) return {};
    switch (verb_) {
    case Verb::Answer: return result(true);
    case Verb::Refuse:
        return WsSteps{WsStep::text(json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"message", "Nope"}}}}))};
    case Verb::RefuseNoMessage:
        return WsSteps{WsStep::text(json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"error", Json::object()}}))};
    case Verb::Late: {
        // The normal success answer, put behind a wait of 3.5 seconds; result() gives a list of
        // one step, hence the [0].
        WsSteps s{WsStep::wait(3500ms)};
        s.push_back(result(true)[0]);
        return s;
    }
    case Verb::Never: return {};
    }
    return {};
}

// ---- Streamer.bot ----

namespace {

WsSteps greeting(const std::optional<std::pair<std::string, std::string>>& auth) {
    Json hello = {{"request", "Hello"}, {"info", {{"name", "Streamer.bot"}}}};
    // The pair holds the salt first and the challenge second. Without it the member is left out
    // altogether, not sent empty.
    if (auth) hello["authentication"] = {{"salt", auth->first}, {"challenge", auth->second}};
    return {WsStep::text(json_dump(hello))};
}

}  // namespace

// The base class is initialised before the members, so greeting(auth) reads the pair before it is
// moved into auth_.
FakeStreamerbot::FakeStreamerbot(std::optional<std::pair<std::string, std::string>> auth, std::string password)
    : ToolPeer([this](const Json& f) { return reply(f); }, greeting(auth)), auth_(std::move(auth)),
      password_(std::move(password)) {}

void FakeStreamerbot::set_verb(Verb v) {
    std::lock_guard lk(mu_);
    verb_ = v;
}
void FakeStreamerbot::set_actions(Json actions) {
    std::lock_guard lk(mu_);
    actions_ = std::move(actions);
}

WsSteps FakeStreamerbot::reply(const Json& f) {
    std::lock_guard lk(mu_);
    const std::string request = f.value("request", "");
    const Json id = f.value("id", Json());
    if (request == "Authenticate") {
        // Without a salt and challenge, Authenticate gets "error" whatever it carries. The outcome
        // is not remembered: GetActions and DoAction are answered the same way before and after
        // it.
        bool ok = auth_ && f.value("authentication", "") == ws_auth_response(password_, auth_->first, auth_->second);
        return {WsStep::text(json_dump(Json{{"id", id}, {"status", ok ? "ok" : "error"}}))};
    }
    if (request == "GetActions") return {WsStep::text(json_dump(Json{{"id", id}, {"status", "ok"}, {"actions", actions_}}))};
    if (request != "DoAction") return {};
    switch (verb_) {
    case Verb::Ok: return {WsStep::text(json_dump(Json{{"id", id}, {"status", "ok"}}))};
    case Verb::Error: return {WsStep::text(json_dump(Json{{"id", id}, {"status", "error"}, {"error", "Action is disabled"}}))};
    case Verb::NoReason: return {WsStep::text(json_dump(Json{{"id", id}, {"status", "error"}}))};
    case Verb::Never: return {};
    }
    return {};
}

// ---- VTube Studio ----

FakeVts::FakeVts() : ToolPeer([this](const Json& f) { return reply(f); }) {}

// Sets only the token handed out. AuthenticationRequest compares with accepted_, so a test that
// grants "new" must also call set_accepted("new") for it to be let in.
void FakeVts::set_token(Token t, std::string token) {
    std::lock_guard lk(mu_);
    token_ = t;
    granted_ = std::move(token);
}
void FakeVts::set_accepted(std::string token) {
    std::lock_guard lk(mu_);
    accepted_ = std::move(token);
}
void FakeVts::set_verb(Verb v) {
    std::lock_guard lk(mu_);
    verb_ = v;
}
void FakeVts::set_hotkeys(Json hotkeys) {
    std::lock_guard lk(mu_);
    hotkeys_ = std::move(hotkeys);
}
void FakeVts::set_expressions(Json expressions) {
    std::lock_guard lk(mu_);
    expressions_ = std::move(expressions);
}
void FakeVts::set_models(Json models) {
    std::lock_guard lk(mu_);
    models_ = std::move(models);
}

// The timestamp is fixed, so equal arguments give equal text. It is static and takes no lock, so
// reply can use it with mu_ held and a test can build an event for push().
std::string FakeVts::frame(std::string_view request_id, std::string_view type, Json data) {
    return json_dump(Json{{"apiName", "VTubeStudioPublicAPI"},
                          {"apiVersion", "1.0"},
                          {"timestamp", 1700000000000},
                          {"requestID", request_id},
                          {"messageType", type},
                          {"data", std::move(data)}});
}

WsSteps FakeVts::reply(const Json& f) {
    std::lock_guard lk(mu_);
    const std::string rid = f.value("requestID", "");
    const std::string type = f.value("messageType", "");
    const Json data = f.value("data", Json::object());
    auto one = [&](std::string_view t, Json d) { return WsSteps{WsStep::text(frame(rid, t, std::move(d)))}; };
    if (type == "AuthenticationTokenRequest") {
        switch (token_) {
        case Token::Grant: return one("AuthenticationTokenResponse", {{"authenticationToken", granted_}});
        // Sends a token that is present but blank, two spaces; granted_ plays no part.
        case Token::Empty: return one("AuthenticationTokenResponse", {{"authenticationToken", "  "}});
        case Token::Refuse:
            return one("APIError", {{"errorID", 50}, {"message", "User has denied API access for your plugin.\n"}});
        }
    }
    if (type == "AuthenticationRequest") {
        bool ok = data.value("authenticationToken", "") == accepted_;
        return one("AuthenticationResponse", {{"authenticated", ok}, {"reason", ok ? "ok" : "Token invalid"}});
    }
    if (type == "EventSubscriptionRequest") return one("EventSubscriptionResponse", {{"subscribedEventCount", 1}});
    if (type == "HotkeysInCurrentModelRequest")
        return one("HotkeysInCurrentModelResponse",
                   {{"modelLoaded", true}, {"modelName", "Akari"}, {"availableHotkeys", hotkeys_}});
    if (type == "ExpressionStateRequest")
        return one("ExpressionStateResponse", {{"modelLoaded", true}, {"expressions", expressions_}});
    if (type == "AvailableModelsRequest") return one("AvailableModelsResponse", {{"availableModels", models_}});
    // The lists above are answered before this, so set_verb does not affect them. Other requests
    // are answered only when their id starts with "mk-run-".
    if (!rid.starts_with("mk-run-")) return {};
    switch (verb_) {
    // Drops the 7 letters of "Request" and appends "Response": "HotkeyTriggerRequest" has 20
    // letters, so the first 13 stay and give "HotkeyTriggerResponse".
    case Verb::Answer: return one(type.substr(0, type.size() - 7) + "Response", Json::object());
    case Verb::Refuse: return one("APIError", {{"errorID", 8}, {"message", "Hotkey not found"}});
    case Verb::RefuseNoMessage: return one("APIError", {{"errorID", 8}});
    case Verb::Never: return {};
    }
    return {};
}

}  // namespace morvik::test
