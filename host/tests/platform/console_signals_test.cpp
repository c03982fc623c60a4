// Console events as this platform delivers them: signals.
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/console_signals.hpp"

using namespace morvik;
namespace asio = boost::asio;

namespace {

TEST(ConsoleSignals, ReasonTexts) {
    EXPECT_EQ(console_event_reason(ConsoleEvent::ctrl_c), "Ctrl-C");
    EXPECT_EQ(console_event_reason(ConsoleEvent::close), "console window closed");
    EXPECT_EQ(console_event_reason(ConsoleEvent::ctrl_break), "Ctrl-Break");
    EXPECT_EQ(console_event_reason(ConsoleEvent::shutdown), "system shutdown");
    EXPECT_EQ(console_event_reason(ConsoleEvent::logoff), "logoff");
}

TEST(ConsoleSignals, EachSignalIsItsEvent) {
    asio::io_context io;
    auto signals = console_signals_new(io.get_executor());
    // Adding an event comes before any raise: the default action of each of these four signals
    // would end the test process.
    for (ConsoleEvent e : {ConsoleEvent::ctrl_c, ConsoleEvent::close, ConsoleEvent::ctrl_break, ConsoleEvent::shutdown})
        ASSERT_TRUE(signals->add(e));
    // No signal stands for a logoff here, so adding it is refused, although it still has a reason
    // text.
    EXPECT_FALSE(signals->has(ConsoleEvent::logoff));
    EXPECT_FALSE(signals->add(ConsoleEvent::logoff));

    const std::pair<int, ConsoleEvent> cases[] = {{SIGINT, ConsoleEvent::ctrl_c},
                                                  {SIGHUP, ConsoleEvent::close},
                                                  {SIGQUIT, ConsoleEvent::ctrl_break},
                                                  {SIGTERM, ConsoleEvent::shutdown}};
    for (auto [sig, event] : cases) {
        // The coroutine doesn't start until run() is called, so the signal is raised before anyone
        // waits for it and must still be delivered.
        auto fut = asio::co_spawn(io, signals->wait(), asio::use_future);
        ::raise(sig);
        io.run();
        // run() leaves the context stopped once its work is done. Without the restart the next
        // round's run() would return at once and fut.get() would block.
        io.restart();
        EXPECT_EQ(fut.get(), event) << sig;
    }
}

}  // namespace
