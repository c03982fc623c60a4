/*
 * Accepts surface connections until a console event comes or serving fails. serve_until_signal
 * registers the events and passes them to serve_until_event, which races the accept loop in
 * serve_surfaces against the wait for an event. Each accepted socket gets a detached task of its
 * own, so a slow session does not hold up the next accept.
 */
#include "surface/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/log.hpp"
#include "core/workers.hpp"
#include "core/async.hpp"
#include "net/tcp_listen.hpp"
#include "platform/console_signals.hpp"
#include "surface/surface_ws.hpp"

namespace morvik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Status> serve_surfaces(std::string listen, std::shared_ptr<const SurfacePort> port) {
    auto tcp_listen_op = tcp_listen(std::move(listen));
    auto bound = co_await std::move(tcp_listen_op);
    if (!bound) co_return fail(std::move(bound).error());
    tcp::acceptor acceptor = std::move(*bound);
    boost::system::error_code ec;
    // The bound address is asked for rather than echoing `listen`, so a request for port 0 logs
    // the port the system picked.
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return fail(socket_error(ec));
    log_line("host", fmt::format("listening on ws://{} (loopback only, stage 2)", fmt::streamed(local)));

    // Started only once the port is bound, so a failed bind leaves no background work behind.
    if (port && port->start_background) port->start_background();

    AcceptFailures failures("host", "accept failed (transient, continuing)");
    for (;;) {
        // Into a socket of the next worker: the connection's tasks all run there.
        auto accept = acceptor.async_accept(worker_next_or(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
        // The error comes back as a value here, not as an exception, so one failed accept does not
        // end the loop.
        auto [aec, socket] = co_await std::move(accept);
        // Aborted only when the loop itself is being stopped (a console event).
        if (aec == asio::error::operation_aborted) co_return Status{};
        // The peer may have gone between the accept and this call. That counts as a failed accept,
        // and the socket is dropped at the end of this turn.
        boost::system::error_code pec;
        tcp::endpoint peer;
        if (!aec) peer = socket.remote_endpoint(pec);
        if (aec || pec) {
            // The sleep keeps an error that repeats at once from spinning the loop.
            if (failures.failed(aec ? aec : pec)) {
                auto backoff = async_sleep(kAcceptBackoff);
                co_await std::move(backoff);
            }
            continue;
        }
        failures.accepted(socket);
        // The session's share (its broadcast receiver) is taken here, before
        // the task runs, so it misses nothing sent from now on.
        SurfaceSessionRun run;
        if (port && port->accepted) run = port->accepted();
        // The executor is read in its own statement because the next one moves the socket away.
        auto ex = serial_executor(socket.get_executor());
        asio::co_spawn(ex, surface_ws_connection(std::move(socket), peer, port, std::move(run)), asio::detached);
    }
}

namespace {

constexpr ConsoleEvent kConsoleEvents[] = {ConsoleEvent::ctrl_c, ConsoleEvent::close, ConsoleEvent::ctrl_break,
                                           ConsoleEvent::shutdown, ConsoleEvent::logoff};

// Holds `signals` by reference across the wait, so the caller must keep it alive until this ends.
asio::awaitable<std::string> wait_for_console_signal(ConsoleSignals& signals) {
    ConsoleEvent e = co_await signals.wait();
    co_return std::string(console_event_reason(e));
}

}  // namespace

// An event the platform lacks is skipped and does not count as a failure. If one that it has
// cannot be added, say `close` after `ctrl_c` went in, the whole set, `given` included, is
// replaced by a new one holding only Ctrl-C.
std::unique_ptr<ConsoleSignals> console_events_take(asio::any_io_executor ex, std::unique_ptr<ConsoleSignals> given) {
    auto signals = given ? std::move(given) : console_signals_new(ex);
    bool all = true;
    for (ConsoleEvent e : kConsoleEvents) {
        if (!signals->has(e)) continue;
        if (!signals->add(e)) all = false;
    }
    if (all) return signals;
    log_line("host", "could not register every console signal; only Ctrl-C will exit cleanly");
    signals = console_signals_new(ex);
    (void)signals->add(ConsoleEvent::ctrl_c);
    return signals;
}

asio::awaitable<Result<std::string>> serve_until_event(std::string listen, std::shared_ptr<const SurfacePort> port,
                                                       ConsoleSignals& taken) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever side finishes first cancels the other; a failed Status counts as finishing, since
    // it is returned and not thrown. Sessions already spawned are detached and are not cancelled
    // by this.
    auto either_op = (serve_surfaces(std::move(listen), std::move(port)) || wait_for_console_signal(taken));
    auto first = co_await std::move(either_op);
    // Index 1 is the signal wait, whose reason text is the successful result.
    if (first.index() == 1) co_return std::get<1>(std::move(first));
    Status served = std::get<0>(std::move(first));
    if (!served) co_return fail(std::move(served).error());
    // Even a clean end of the accept loop is an error here, because no event asked for it.
    co_return fail("the surface port stopped serving");
}

asio::awaitable<Result<std::string>> serve_until_signal(std::string listen, std::shared_ptr<const SurfacePort> port,
                                                        std::unique_ptr<ConsoleSignals> given) {
    // The events are taken before the port is bound, so a signal that comes
    // as soon as the listening line shows still ends the run cleanly.
    auto signals = console_events_take(co_await asio::this_coro::executor, std::move(given));
    // `signals` lives in this coroutine's frame, so it outlasts the operation that refers to it
    // and is let go on return.
    auto serve_op = serve_until_event(std::move(listen), std::move(port), *signals);
    co_return co_await std::move(serve_op);
}

}  // namespace morvik
