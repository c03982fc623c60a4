#pragma once
// libical (recurrence rules), opened on first use: it pulls in ICU's i18n
// library, which nothing else at start needs.
#include <libical/ical.h>

#include "platform/shared_library.hpp"

namespace morvik {

#define MORVIK_ICAL_CALLS(X)                                                                                    \
    X(icalerrno_return) X(icalerror_clear_errno) X(icalrecur_iterator_free) X(icalrecur_iterator_new)           \
    X(icalrecur_iterator_next) X(icalrecur_iterator_set_start) X(icalrecurrencetype_from_string)                \
    X(icaltime_is_null_time) X(icaltime_is_utc) X(icaltime_null_time)

struct IcalCalls {
    MORVIK_ICAL_CALLS(MORVIK_LIBRARY_CALL)
};

// libical's calls; nullptr when it cannot be loaded.
const IcalCalls* ical_calls();

}  // namespace morvik
