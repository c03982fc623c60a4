#pragma once
// The host's own requests to a peer that wait for their replies (list and
// state requests nobody awaits), by a key: the request type, or a fixed id.
// A reply is applied only when it answers a request in here, so replies the
// host never asked for, or stopped waiting for, change nothing. A request
// whose key already waits is not sent again: it is marked, and asked once
// more when the waiting reply comes, so a flood of change events costs one
// request in flight and one to follow, whatever the peer does.
//
// Use, on the connection's own task:
//   if (asked.ask(key, id)) send(request with id);
//   ... on a reply with (key, id):
//   switch (asked.answer(key, id)) { unasked: ignore; again: send a new request; answered: apply }
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvik {

class AskedRequests {
public:
    // True when nothing of `key` waits: the request goes out under `id`.
    bool ask(std::string_view key, std::string_view id);
    enum class Answer { unasked, answered, again };
    // Takes the reply to `key` under `id`: `unasked` when no such request
    // waits (the reply is to be ignored), `again` when it changed since it
    // was asked (apply the reply, and ask once more).
    Answer answer(std::string_view key, std::string_view id);
    // Stops waiting for every request whose key `gone` holds: its reply, if
    // it ever comes, is then one nobody asked for.
    template <class Gone>
    void forget_if(Gone gone);
    // A new connection: nothing waits any more.
    void clear();
    std::size_t size() const;

private:
    struct Entry {
        std::string id;
        bool again = false;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> waiting_;
};

inline bool AskedRequests::ask(std::string_view key, std::string_view id) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = waiting_.try_emplace(std::string(key));
    if (!fresh) {
        it->second.again = true;
        return false;
    }
    it->second.id = std::string(id);
    return true;
}

inline AskedRequests::Answer AskedRequests::answer(std::string_view key, std::string_view id) {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(std::string(key));
    if (it == waiting_.end() || it->second.id != id) return Answer::unasked;
    const bool again = it->second.again;
    waiting_.erase(it);
    return again ? Answer::again : Answer::answered;
}

template <class Gone>
void AskedRequests::forget_if(Gone gone) {
    std::lock_guard lk(mu_);
    std::erase_if(waiting_, [&](const auto& entry) { return gone(std::string_view(entry.first)); });
}

inline void AskedRequests::clear() {
    std::lock_guard lk(mu_);
    waiting_.clear();
}

inline std::size_t AskedRequests::size() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

}  // namespace morvik
