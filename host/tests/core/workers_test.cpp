#include "core/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

using namespace morvik;
namespace asio = boost::asio;

namespace {

bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::awaitable<void> own_executor_is_serial(bool* plain) {
    auto ex = co_await asio::this_coro::executor;
    // As a connection's task sees its own executor: on a worker it needs no strand.
    *plain = serial_executor(ex) == ex;
}

}  // namespace

// Connections go to the workers in turn; a worker's executor (as its tasks
// see it) is used as it is, anything else gets a strand; with no workers the
// accepting context keeps them.
TEST(Workers, RoundRobinAndNoStrandOnAWorker) {
    asio::io_context a(1), b(1), other;
    const asio::any_io_executor fallback = other.get_executor();
    EXPECT_EQ(workers_count(), 0u);
    EXPECT_EQ(worker_next_or(fallback), fallback);
    EXPECT_TRUE(is_strand(serial_executor(a.get_executor())));  // not installed: a strand

    workers_install({&a, &b});
    EXPECT_EQ(workers_count(), 2u);
    const auto first = worker_next_or(fallback);
    const auto second = worker_next_or(fallback);
    const auto third = worker_next_or(fallback);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
    EXPECT_TRUE(first == asio::any_io_executor(a.get_executor()) || first == asio::any_io_executor(b.get_executor()));
    EXPECT_EQ(serial_executor(first), first);
    EXPECT_TRUE(is_strand(serial_executor(fallback)));
    auto strand = serial_executor(fallback);
    EXPECT_EQ(serial_executor(strand), strand);  // a strand is serial already

    bool plain = false;
    asio::co_spawn(a, own_executor_is_serial(&plain), asio::detached);
    a.run();
    EXPECT_TRUE(plain);
    workers_clear();
    EXPECT_EQ(workers_count(), 0u);
    EXPECT_EQ(worker_next_or(fallback), fallback);
}

// With three contexts or more the last is kept for peers: connections in turn
// never land there, and every peer is read there; with two, a peer is read
// on the context apart from its caller's.
TEST(Workers, PeersAreReadWhereNoConnectionIsServed) {
    asio::io_context a(1), b(1), c(1), d(1), other;
    const asio::any_io_executor fallback = other.get_executor();
    const asio::any_io_executor kept = d.get_executor();
    workers_install({&a, &b, &c, &d});
    for (int i = 0; i < 12; ++i) EXPECT_NE(worker_next_or(fallback), kept);
    EXPECT_EQ(worker_for_peers(a.get_executor()), kept);
    EXPECT_EQ(worker_for_peers(fallback), kept);

    workers_install({&a, &b});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(worker_for_peers(a.get_executor()), asio::any_io_executor(b.get_executor()));
    workers_clear();
    EXPECT_EQ(worker_for_peers(fallback), fallback);
}
