/*
 * Turns four POSIX signals into console events that a coroutine can await. The hold step blocks
 * them and notes SIGHUP's starting action, add registers each wanted signal with one asio signal
 * set, and the release step lets pending ones through to it. Holding has to come first, because
 * registering SIGHUP replaces the action that the note is read from.
 */
#include "platform/console_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <map>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace morvik {

namespace asio = boost::asio;

std::string_view console_event_reason(ConsoleEvent e) {
    switch (e) {
    case ConsoleEvent::ctrl_c: return "Ctrl-C";
    case ConsoleEvent::close: return "console window closed";
    case ConsoleEvent::ctrl_break: return "Ctrl-Break";
    case ConsoleEvent::shutdown: return "system shutdown";
    case ConsoleEvent::logoff: return "logoff";
    }
    return "Ctrl-C";
}

namespace {

// SIGHUP's action as the program found it, read once, before the program
// takes the signal.
bool hangup_ignored_at_start() {
    // The static runs this once, and the null new action makes sigaction a pure read. A failed
    // read counts as not ignored.
    static const bool ignored = [] {
        struct sigaction now {};
        return ::sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
    }();
    return ignored;
}

// Shared by hold and release so both act on the same four signals; one newly mapped in signal_of
// belongs here too.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
    return set;
}

// 0 marks an event with no signal behind it, which add and has both test for.
int signal_of(ConsoleEvent e) {
    switch (e) {
    case ConsoleEvent::ctrl_c: return SIGINT;
    case ConsoleEvent::close: return SIGHUP;
    case ConsoleEvent::ctrl_break: return SIGQUIT;
    case ConsoleEvent::shutdown: return SIGTERM;
    case ConsoleEvent::logoff: return 0;
    }
    return 0;
}

class PosixConsoleSignals final : public ConsoleSignals {
public:
    explicit PosixConsoleSignals(asio::any_io_executor ex) : set_(ex) {}

    Status add(ConsoleEvent e) override {
        int sig = signal_of(e);
        if (sig == 0) return fail("this platform has no such console event");
        boost::system::error_code ec;
        set_.add(sig, ec);
        if (ec) return fail(Error(ec.message()));
        // Recorded only once the set has accepted the signal, so wait can turn its number back
        // into the event.
        events_[sig] = e;
        return {};
    }

    bool has(ConsoleEvent e) const override {
        // add does not make this check itself, so ask here before adding close, or an ignored
        // SIGHUP would be taken over.
        if (e == ConsoleEvent::close && hangup_ignored_at_start()) return false;
        return signal_of(e) != 0;
    }

    asio::awaitable<ConsoleEvent> wait() override {
        for (;;) {
            auto wait_op = set_.async_wait(asio::as_tuple(asio::use_awaitable));
            auto [ec, sig] = co_await std::move(wait_op);
            // A cancelled wait completes with an error code and leaves as an exception, not as an
            // event.
            if (ec) throw boost::system::system_error(ec);
            auto it = events_.find(sig);
            if (it != events_.end()) co_return it->second;
        }
    }

private:
    asio::signal_set set_;
    std::map<int, ConsoleEvent> events_;
};

}  // namespace

std::unique_ptr<ConsoleSignals> console_signals_new(asio::any_io_executor ex) {
    return std::make_unique<PosixConsoleSignals>(std::move(ex));
}

void console_signals_hold() {
    (void)hangup_ignored_at_start();
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Changes only the calling thread's mask; threads started during the hold keep the signals
// blocked.
void console_signals_release() {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace morvik
