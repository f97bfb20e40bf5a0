#!/usr/bin/env python3
"""Checks date! arithmetic against Python's datetime.

Usage: date_vs_python.py KIV_BINARY [CASES [SEED]]

Generates CASES random dates, date-times with zones and Unix times (a
fixed seed by default, so a failure repeats), writes one Kiv script that
prints, one per line, the results of day and time arithmetic, date
differences, the weekday, yearday, week and ISO week fields and the
conversions to and from Unix times, runs it once with KIV_BINARY, and
compares every line with what datetime computes. Prints the first
mismatches and `N checked, N failed`; the exit status is 1 on any mismatch.
"""
import datetime as dt
import os
import random
import subprocess
import sys
import tempfile

MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
INT32 = (-2**31, 2**31 - 1)


def kiv_date(d):
    """Years up to 99 are padded to four digits, later ones written plainly."""
    return '%d-%s-%s' % (d.day, MONTHS[d.month - 1], '%04d' % d.year if d.year <= 99 else d.year)


def kiv_clock(seconds):
    sign = '-' if seconds < 0 else ''
    seconds = abs(seconds)
    return '%s%d:%02d:%02d' % (sign, seconds // 3600, seconds % 3600 // 60, seconds % 60)


def kiv_zone(offset_minutes):
    if offset_minutes == 0:
        return ''
    sign = '-' if offset_minutes < 0 else '+'
    m = abs(offset_minutes)
    return '%s%02d:%02d' % (sign, m // 60, m % 60)


def kiv_datetime(t):
    """The text of an aware datetime in its own zone."""
    local = t.hour * 3600 + t.minute * 60 + t.second
    offset = int(t.utcoffset().total_seconds()) // 60
    return kiv_date(t) + '/' + kiv_clock(local) + kiv_zone(offset)


def sunday_week(d):
    """Weeks start on Sunday and week 1 holds 1 January."""
    jan1 = dt.date(d.year, 1, 1)
    return int(d.strftime('%U')) + (0 if jan1.isoweekday() == 7 else 1)


def epoch_or_limit(t):
    n = int((t - EPOCH).total_seconds())
    return str(n) if INT32[0] <= n <= INT32[1] else 'type-limit'


def random_date(rng, first=1600, last=2400):
    start = dt.date(first, 1, 1).toordinal()
    return dt.date.fromordinal(rng.randint(start, dt.date(last, 12, 31).toordinal()))


def random_datetime(rng):
    d = random_date(rng)
    offset = rng.choice([0, 0, 60, -300, 330, 345, -570, 840, -720, 15, -15])
    zone = dt.timezone(dt.timedelta(minutes=offset))
    return dt.datetime(d.year, d.month, d.day, rng.randrange(24), rng.randrange(60), rng.randrange(60), tzinfo=zone)


def local_days(t):
    return t.date().toordinal()


def local_seconds(t):
    return t.hour * 3600 + t.minute * 60 + t.second


def cases(rng, count):
    """Yields (Kiv expression, expected text) pairs."""
    for _ in range(count):
        d = random_date(rng, 1, 9999)
        n = rng.randint(max(-200000, 1 - d.toordinal()), min(200000, dt.date.max.toordinal() - d.toordinal()))
        yield '%s + %d' % (kiv_date(d), n), kiv_date(d + dt.timedelta(days=n))
        e = random_date(rng, 1, 9999)
        yield '%s - %s' % (kiv_date(d), kiv_date(e)), str((d - e).days)
        yield 'pick %s \'weekday' % kiv_date(d), str(d.isoweekday())
        yield 'pick %s \'yearday' % kiv_date(d), str(d.timetuple().tm_yday)
        yield 'pick %s \'isoweek' % kiv_date(d), str(d.isocalendar()[1])
        yield 'pick %s \'week' % kiv_date(d), str(sunday_week(d))

        t = random_datetime(rng)
        s = rng.randint(-1000000, 1000000)
        op = '+' if s >= 0 else '-'
        yield '%s %s %s' % (kiv_datetime(t), op, kiv_clock(abs(s))), kiv_datetime(t + dt.timedelta(seconds=s))
        u = random_datetime(rng)
        diff = int((t - u).total_seconds())
        yield 'difference %s %s' % (kiv_datetime(t), kiv_datetime(u)), kiv_clock(diff)
        yield '%s - %s' % (kiv_datetime(t), kiv_datetime(u)), str(day_difference(t, u))
        yield 'safe [to integer! %s]' % kiv_datetime(t), epoch_or_limit(t)

        n = rng.randint(*INT32)
        yield 'to date! %d' % n, kiv_datetime(EPOCH + dt.timedelta(seconds=n))


def day_difference(a, b):
    """Days between the local dates, less one when the seconds of the day,
    taken in the left date's zone, would go below its midnight."""
    offset_a = int(a.utcoffset().total_seconds())
    utc_a = local_seconds(a) - offset_a
    utc_b = local_seconds(b) - int(b.utcoffset().total_seconds())
    return local_days(a) - local_days(b) + (utc_a - utc_b + offset_a) // 86400


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1500
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20240229
    rng = random.Random(seed)
    pairs = list(cases(rng, count))
    lines = ['Kiv []', 'safe: func [code /local e] [e: try code either error! = type? e [e/id] [e]]']
    lines += ['print %s' % source for source, _ in pairs]
    with tempfile.NamedTemporaryFile('w', suffix='.kiv', delete=False) as f:
        f.write('\n'.join(lines) + '\n')
        script = f.name
    try:
        p = subprocess.run([binary, script], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    finally:
        os.unlink(script)
    got = p.stdout.decode('utf-8', 'replace').splitlines()
    if p.returncode != 0:
        print('kiv ended with status %d: %s' % (p.returncode, p.stderr.decode('utf-8', 'replace')[:400]))
    failed = 0
    for i, (source, want) in enumerate(pairs):
        have = got[i] if i < len(got) else '<missing>'
        if have != want:
            failed += 1
            if failed <= 20:
                print('MISMATCH %s\n  kiv:    %s\n  python: %s' % (source, have, want))
    print('%d checked, %d failed' % (len(pairs), failed))
    return 1 if failed or p.returncode != 0 else 0


if __name__ == '__main__':
    sys.exit(main())
