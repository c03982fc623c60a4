#pragma once
// The dispatcher of the requests that arrive on a surface session: finds the
// branch for the request's "t" and answers with one reply object.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;

// One reply for one request: the branch's answer, or {"t":"error","error"}
// (an unknown type included). The session adds "re" itself.
boost::asio::awaitable<Json> request_dispatch(std::shared_ptr<IntegrationHub> hub, Json request);

// The reply to a type no branch knows (none: "t" absent or not a text).
Json unknown_type_reply(const Json& request);

}  // namespace morvik
