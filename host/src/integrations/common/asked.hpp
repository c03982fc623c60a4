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

}  // namespace morvik
