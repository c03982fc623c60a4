#pragma once
// The console's end-of-run events as this platform delivers them. On Linux
// they are signals: SIGINT is Ctrl-C, SIGQUIT Ctrl-Break, SIGHUP the console
// window closed (the terminal went away) and SIGTERM a system shutdown. Linux
// has no logoff event for a console program.
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace morvik {

enum class ConsoleEvent { ctrl_c, close, ctrl_break, shutdown, logoff };

// "Ctrl-C", "console window closed", "Ctrl-Break", "system shutdown", "logoff".
std::string_view console_event_reason(ConsoleEvent e);

class ConsoleSignals {
public:
    virtual ~ConsoleSignals() = default;
    // Starts listening for one event. Error when the platform will not let
    // the program take it (or has no such event).
    virtual Status add(ConsoleEvent e) = 0;
    // Whether this platform has the event at all.
    virtual bool has(ConsoleEvent e) const = 0;
    // The next event among those added. While a wait is pending the added
    // events no longer end the process.
    virtual boost::asio::awaitable<ConsoleEvent> wait() = 0;
};

// Signals through the run time's signal set. The events stay taken for as
// long as the object lives. The console window's closing is an event only
// when whoever started the program left it to the program: one started
// with SIGHUP ignored (`nohup`) keeps ignoring it.
std::unique_ptr<ConsoleSignals> console_signals_new(boost::asio::any_io_executor ex);

// The signals behind the events, held from the program's first step: they
// are blocked in the calling thread, and so in every thread it starts from
// then on, and one that comes stays pending (even one whose action is to be
// ignored), neither ending the program nor lost. Also notes, before
// anything can change it, whether SIGHUP was ignored. Call first thing,
// before any thread starts.
void console_signals_hold();
// Lets the held signals through to the calling thread: once the events are
// taken, a signal that came early is delivered now.
void console_signals_release();

}  // namespace morvik
