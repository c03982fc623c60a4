#pragma once
// The shapes the integrations' verbs share: one request and its reply over an
// open connection, the pending replies by request id, and OBS's confirmation
// of a verb.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "engine/engine_link.hpp"
#include "hub/verb_families.hpp"

namespace morvik {


inline constexpr auto kReplyWait = std::chrono::seconds(3);
inline constexpr auto kObsConfirmationWait = std::chrono::seconds(12);
inline constexpr std::string_view kObsUnconfirmedText = "OBS didn't say whether that worked. Check OBS.";

// OBS's confirmation of a verb: {"ok": true} is success; any other value
// fails with its "text" when that is a text; a channel that closes, or no
// value within the limit, fails with `kObsUnconfirmedText`.
boost::asio::awaitable<VerbResult> obs_confirmation_wait(AnswerReceiver<Json> confirmation,
                                                         std::chrono::steady_clock::duration limit =
                                                             kObsConfirmationWait);

// Pending replies of one WebSocket integration, by request id.
template <class K>
using PendingReplies = RequestMap<AnswerSender<Json>, K>;

// The texts of one request-and-reply family.
struct ReplyTexts {
    std::string_view not_connected;  // the request could not be sent
    std::string_view went_away;      // the connection ended before the reply
    std::string_view no_answer;      // no reply within the limit
};

// Removes a request's pending entry when its waiter goes, however it goes
// (an answer already took it out, the time ran out, the run was abandoned).
template <class K>
class PendingEntry {
public:
    PendingEntry(PendingReplies<K>& map, K id) : map_(&map), id_(std::move(id)) {}
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() { map_->take(id_); }

private:
    PendingReplies<K>* map_;
    K id_;
};

// One request over an open connection: enters the reply slot under `id`,
// hands `text` to `send` (a callable that gives false when the connection's
// writer has ended), and waits up to `limit` for the reply.
template <class K, class Send>
boost::asio::awaitable<std::expected<Json, VerbError>> reply_exchange(PendingReplies<K>& pending, K id,
                                                                      std::string text, Send send,
                                                                      ReplyTexts texts,
                                                                      std::chrono::steady_clock::duration limit =
                                                                          kReplyWait) {
    auto [tx, rx] = make_answer_slot<Json>(co_await boost::asio::this_coro::executor);
    pending.insert(id, std::move(tx));
    PendingEntry<K> entry(pending, id);
    if (!send(std::move(text))) co_return std::unexpected(error_from_text(texts.not_connected));
    auto wait_op = rx.wait(limit);
    AnswerResult<Json> got = co_await std::move(wait_op);
    switch (got.status) {
    case AnswerStatus::answer: co_return std::move(*got.value);
    case AnswerStatus::dropped: co_return std::unexpected(error_from_text(texts.went_away));
    case AnswerStatus::timeout: break;
    }
    co_return std::unexpected(error_from_text(texts.no_answer));
}

}  // namespace morvik
