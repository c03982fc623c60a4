#!/usr/bin/python3
"""Expands an iCalendar file over a window with python3-icalendar and
python3-recurring-ical-events, as an independent check of the host's reader.

    oracle.py FILE FROM TO    (FROM and TO in whole seconds since 1970 UTC)

Prints one line per timed, not cancelled occurrence that overlaps the window:
its start in whole seconds since 1970 UTC, a tab, and its title. Floating
times are read in the zone TZ names.
"""
import datetime
import os
import sys

import icalendar
import recurring_ical_events

try:
    from zoneinfo import ZoneInfo
except ImportError:  # pragma: no cover
    ZoneInfo = None


def main():
    path, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with open(path, 'rb') as f:
        cal = icalendar.Calendar.from_ical(f.read())
    local = ZoneInfo(os.environ.get('TZ', 'UTC'))
    utc = datetime.timezone.utc
    lo = datetime.datetime.fromtimestamp(start, utc)
    hi = datetime.datetime.fromtimestamp(end, utc)
    out = []
    for ev in recurring_ical_events.of(cal).between(lo, hi):
        if str(ev.get('STATUS', '')).upper() == 'CANCELLED':
            continue
        dt = ev['DTSTART'].dt
        if not isinstance(dt, datetime.datetime):
            continue
        if dt.tzinfo is None:
            dt = dt.replace(tzinfo=local)
        out.append((int(dt.timestamp()), str(ev.get('SUMMARY', ''))))
    for when, title in sorted(out):
        print('%d\t%s' % (when, title))


main()
