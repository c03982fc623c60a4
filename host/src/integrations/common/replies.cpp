/*
 * Turns the one JSON value that confirms an OBS verb, or its failure to arrive, into the verb's
 * result.
 */
#include "integrations/common/replies.hpp"

namespace morvik {

boost::asio::awaitable<VerbResult> obs_confirmation_wait(AnswerReceiver<Json> confirmation,
                                                         std::chrono::steady_clock::duration limit) {
    auto wait_op = confirmation.wait(limit);
    AnswerResult<Json> got = co_await std::move(wait_op);
    if (got.status != AnswerStatus::answer) co_return std::unexpected(error_from_text(kObsUnconfirmedText));
    const Json& v = *got.value;
    // The type is tested before the value is read, so {"ok": 1} is no success and falls through to
    // the "text" member.
    if (const Json* ok = json_member(v, "ok"); ok && ok->is_boolean() && ok->get<bool>()) co_return VerbResult{};
    if (const std::string* t = json_member_str(v, "text")) co_return std::unexpected(error_from_text(*t));
    co_return std::unexpected(error_from_text(kObsUnconfirmedText));
}

}  // namespace morvik
