#!/usr/bin/python3
# Occurrence oracle for the local calendar tests: prints one JSON list per occurrence,
# [uid, start, end] in seconds since 1970, of every .ics file under ROOT/*/*/ that overlaps
# [START, END). Dates and floating times are read in the process's local zone, as the store does.
import datetime, glob, json, os, sys, time
import icalendar, recurring_ical_events

root, start, end = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
utc = datetime.timezone.utc
lo = datetime.datetime.fromtimestamp(start, utc)
hi = datetime.datetime.fromtimestamp(end, utc)

def epoch(v):
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            return time.mktime(v.timetuple())
        return v.timestamp()
    return time.mktime(datetime.datetime(v.year, v.month, v.day).timetuple())

for path in sorted(glob.glob(os.path.join(root, "*", "*", "*.ics"))):
    try:
        cal = icalendar.Calendar.from_ical(open(path, "rb").read())
    except Exception:
        continue
    for ev in recurring_ical_events.of(cal).between(lo, hi):
        s = ev["DTSTART"].dt
        if "DTEND" in ev:
            e = ev["DTEND"].dt
        elif "DURATION" in ev:
            e = s + ev["DURATION"].dt
        else:
            e = s + datetime.timedelta(days=1) if not isinstance(s, datetime.datetime) else s
        print(json.dumps([str(ev["UID"]), int(round(epoch(s))), int(round(epoch(e)))]))
