// The iCalendar reader on arbitrary text, as a calendar server (or anything
// posing as one) may send it: the whole reader over a fixed window, and each
// line read as a property, a time, an escaped text and a duration. Besides
// not crashing: occurrences are sorted, inside the window, show a title
// ("Meeting" where the calendar's shows nothing), and never carry a meeting
// link that is not one.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "integrations/calendar/ical.hpp"
#include "integrations/common/outside_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    using namespace std::chrono;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CalTime from{sys_days(year{2025} / March / 1)};
    const CalTime to = from + days(40);

    auto events = ical_parse(text, from, to);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (i && events[i - 1].start > e.start) fuzz::fail("occurrences out of order");
        if (e.start >= to || e.end <= from) fuzz::fail("an occurrence outside the window");
        if (outside_name_blank(e.title)) fuzz::fail("a title that shows nothing");
        if (e.link && !meeting_link_ok(*e.link)) fuzz::fail("a link that is no meeting address");
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (auto p = ical_property(line)) {
            (void)ical_time(*p);
            (void)ical_duration(p->value);
        }
        std::string plain = ical_unescape(line);
        if (plain.size() > line.size()) fuzz::fail("unescaping grew the text");
        (void)meeting_link_in(line);
        (void)url_host(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return 0;
}
