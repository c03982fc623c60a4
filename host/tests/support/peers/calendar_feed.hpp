#pragma once
// Calendars for tests: iCalendar texts with times around now, and a loopback
// web server (plain or TLS) that serves them, sends redirects or stays silent,
// recording every request line it gets.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integrations/calendar/ical.hpp"
#include "support/raw_test_server.hpp"

namespace morvik::test {

inline std::string ics_utc(CalTime t) {
    using namespace std::chrono;
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd(days);
    hh_mm_ss hms(t - days);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

inline std::string ics_event(const std::string& title, CalTime start, CalTime end, const std::string& more = "") {
    return "BEGIN:VEVENT\r\nUID:" + title + "-" + ics_utc(start) + "\r\nDTSTART:" + ics_utc(start) +
           "\r\nDTEND:" + ics_utc(end) + "\r\nSUMMARY:" + title + "\r\n" + more + "END:VEVENT\r\n";
}

inline std::string ics_calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + events + "END:VCALENDAR\r\n";
}

inline CalTime now_seconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

inline std::string http_answer(int status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A web server whose answer is made per request from its request line
// ("GET /path HTTP/1.1"); an empty answer means silence until the client goes.
// Connections that send nothing are not requests and are not recorded.
class CalendarServer {
public:
    using Answer = std::function<std::string(const std::string& request_line)>;
    explicit CalendarServer(Answer answer, RawServerOptions options = {})
        : answer_(std::make_shared<Answer>(std::move(answer))), lines_(std::make_shared<Lines>()),
          server_(
              [answer = answer_, lines = lines_](RawConn& c) {
                  std::string head = c.read_head();
                  std::string line = head.substr(0, head.find("\r\n"));
                  if (line.empty()) return;  // a connection that sent nothing (a ping)
                  {
                      std::lock_guard lk(lines->mu);
                      lines->seen.push_back(line);
                  }
                  std::string reply = (*answer)(line);
                  if (reply.empty()) {
                      c.wait_client_gone();
                      return;
                  }
                  c.send(reply);
                  c.close();
              },
              std::move(options)) {}

    uint16_t port() const { return server_.port(); }
    std::string base() const { return "127.0.0.1:" + std::to_string(port()); }
    std::vector<std::string> request_lines() const {
        std::lock_guard lk(lines_->mu);
        return lines_->seen;
    }

private:
    struct Lines {
        mutable std::mutex mu;
        std::vector<std::string> seen;
    };
    std::shared_ptr<Answer> answer_;
    std::shared_ptr<Lines> lines_;
    RawTestServer server_;
};

}  // namespace morvik::test
