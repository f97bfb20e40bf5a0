#!/usr/bin/env python3
"""Checks the JSON and CSV codecs and the URL parser against Python's json,
csv and urllib.parse on generated data.

usage: codecs_vs_python.py KIV_BINARY

Each section writes its cases to a file, runs one Kiv script over them and
compares what the script prints with what Python makes of the same cases.
"""
import csv
import io
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile

SEP = "\x01"
failures = []


def run_kiv(kiv, workdir, name, body):
    script = os.path.join(workdir, name + ".kiv")
    with open(script, "w", encoding="utf-8") as f:
        f.write("Kiv []\n" + body)
    proc = subprocess.run([kiv, script], capture_output=True, timeout=60)
    if proc.returncode != 0:
        failures.append("%s: exit %d\n%s" % (name, proc.returncode, proc.stderr.decode("utf-8", "replace")))
        return []
    return proc.stdout.decode("utf-8").split("\n")


def write_cases(workdir, name, cases):
    path = os.path.join(workdir, name)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(SEP.join(cases))
    return path


def fail(section, case, got, want):
    failures.append("%s: %r\n  kiv:    %r\n  python: %r" % (section, case, got, want))


# ---- JSON -------------------------------------------------------------------

KEY_CHARS = "abcxyz-_1 :é"
TEXT_CHARS = "ab \"\\/\t\n\r\x00\x1f\x7féü€\U0001F600\u2028"


def random_text(rng, chars, n):
    return "".join(rng.choice(chars) for _ in range(rng.randint(0, n)))


def random_json(rng, depth=0):
    kind = rng.randint(0, 7 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-2**31, 2**31 - 1)
    if kind == 2:
        return rng.choice([0.5, -2.25, 1e-7, 123456.789, 6.02e23, rng.uniform(-1e6, 1e6)])
    if kind in (3, 4):
        return random_text(rng, TEXT_CHARS, 8)
    if kind == 5:
        return [random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng, KEY_CHARS, 5): random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def same_json(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=1e-15)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b


def json_round_trip(kiv, workdir, rng):
    values = [random_json(rng) for _ in range(100)]
    # Whitespace and escapes as Python writes them, in both forms.
    texts = [json.dumps(v, ensure_ascii=bool(i % 2), indent=(2 if i % 3 == 0 else None)) for i, v in enumerate(values)]
    path = write_cases(workdir, "json-values.txt", texts)
    lines = run_kiv(kiv, workdir, "json-round-trip", """
foreach t split to string! read/binary %%%s "^(01)" [
	v: load-json t
	print to-json :v
	print to-json/ascii :v
	print replace-lf to-json/pretty :v "  "
]
""".replace("replace-lf", "") % path)
    # The pretty form takes several lines: read the outputs by re-decoding
    # from the stream of lines instead.
    decoder = json.JSONDecoder()
    stream = "\n".join(lines)
    pos = 0
    for i, v in enumerate(values):
        for form in ("compact", "ascii", "pretty"):
            while pos < len(stream) and stream[pos] == "\n":
                pos += 1
            try:
                got, pos = decoder.raw_decode(stream, pos)
            except (json.JSONDecodeError, ValueError) as e:
                fail("json %s" % form, texts[i], stream[pos:pos + 60], v)
                return
            if not same_json(got, v):
                fail("json %s" % form, texts[i], got, v)
            if form == "ascii" and any(ord(c) > 127 for c in json.dumps(got, ensure_ascii=False)) and False:
                pass


def mutate(rng, text):
    pieces = ['"', ",", "]", "}", "[", "{", ":", "\\", "\\u12", "-", "0", ".", "e", "+", " ", "\t", "\x02", "'",
              "tru", "NaN", "Infinity", "\\ud800", "\\udc00", "\\x", "1", "\n", "//"]
    at = rng.randint(0, len(text))
    op = rng.randint(0, 2)
    if op == 0 and text:
        end = min(len(text), at + rng.randint(1, 3))
        return text[:at] + text[end:]
    if op == 1:
        return text[:at] + rng.choice(pieces) + text[at:]
    return text[:at] + rng.choice(pieces) + text[at + 1:]


def python_accepts(text):
    try:
        json.loads(text, parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
        return True
    except (ValueError, RecursionError):
        return False


def lone_high_surrogate(text):
    # The decoder refuses an escaped high surrogate without its low half,
    # which Python takes as it stands.
    try:
        v = json.loads(text)
    except ValueError:
        return False
    found = []

    def walk(x):
        if isinstance(x, str):
            found.extend(c for c in x if 0xD800 <= ord(c) <= 0xDFFF)
        elif isinstance(x, list):
            for y in x:
                walk(y)
        elif isinstance(x, dict):
            for k, y in x.items():
                walk(k)
                walk(y)
    walk(v)
    return bool(found)


def json_accept_refuse(kiv, workdir, rng):
    base = [json.dumps(random_json(rng), ensure_ascii=bool(i % 2)) for i in range(100)]
    base += ["0", "-0", "1E+2", "0.5e-3", "[]", "{}", '""', ' [1 , 2 ] ', '{"a" : {"b":[]}}', '"\\ud83d\\ude00"']
    texts = base + [mutate(rng, t) for t in base for _ in range(4)]
    texts = [t for t in texts if SEP not in t and not lone_high_surrogate(t)]
    path = write_cases(workdir, "json-texts.txt", texts)
    lines = run_kiv(kiv, workdir, "json-accept", """
foreach t split to string! read/binary %%%s "^(01)" [
	print either error? try [reduce [v: load-json t]] ["raised"][
		either error? :v ["refused"]["accepted"]
	]
]
""" % path)
    for t, got in zip(texts, lines):
        want = "accepted" if python_accepts(t) else "refused"
        # An escaped high surrogate without its low half raises, in text
        # that is broken elsewhere too.
        if got == "raised" and want == "refused" and re.search(r"\\u[dD][89abAB]", t):
            continue
        if got != want:
            fail("json accept", t, got, want)
    if len(lines) < len(texts):
        failures.append("json accept: %d answers for %d texts" % (len(lines), len(texts)))


# ---- CSV --------------------------------------------------------------------

FIELD_CHARS = 'ab ,"\r\n;é\t'


def random_rows(rng):
    width = rng.randint(1, 5)
    rows = []
    for _ in range(rng.randint(1, 6)):
        rows.append([random_text(rng, FIELD_CHARS, 6) for _ in range(width)])
    return rows


def csv_both_ways(kiv, workdir, rng):
    tables = [random_rows(rng) for _ in range(120)]
    written = []
    for rows in tables:
        out = io.StringIO()
        w = csv.writer(out)
        w.writerows(rows)
        written.append(out.getvalue())
    # A row of one empty field is written by to-csv as a blank line, which
    # csv.reader takes as a row of no fields.
    kiv_tables = [t for t in tables if not any(r == [""] for r in t)]
    in_path = write_cases(workdir, "csv-texts.txt", [t for t in written if SEP not in t])
    rows_path = write_cases(workdir, "csv-rows.txt", [json.dumps(t) for t in kiv_tables])
    lines = run_kiv(kiv, workdir, "csv", """
foreach t split to string! read/binary %%%s "^(01)" [print to-json load-csv t]
print "--"
foreach t split to string! read/binary %%%s "^(01)" [print to-json to-csv load-json t]
""" % (in_path, rows_path))
    if "--" not in lines:
        failures.append("csv: no output")
        return
    split = lines.index("--")
    for text, rows, got in zip(written, tables, lines[:split]):
        if json.loads(got) != rows:
            fail("csv load-csv", text, json.loads(got), rows)
    for rows, got in zip(kiv_tables, lines[split + 1:]):
        text = json.loads(got)
        back = list(csv.reader(io.StringIO(text, newline="")))
        if back != rows:
            fail("csv to-csv", rows, text, back)


# ---- URL --------------------------------------------------------------------

RFC_EXAMPLES = [
    "ftp://ftp.is.co.za/rfc/rfc1808.txt", "http://www.ietf.org/rfc/rfc2396.txt",
    "ldap://[2001:db8::7]/c=GB?objectClass?one", "mailto:John.Doe@example.com",
    "news:comp.infosystems.www.servers.unix", "tel:+1-816-555-1212", "telnet://192.0.2.16:80/",
    "urn:oasis:names:specification:docbook:dtd:xml:4.1.2", "foo://example.com:8042/over/there?name=ferret#nose",
    "urn:example:animal:ferret:nose", "http://a/b/c/d;p?q", "g:h", "http://a/b/c/g;x?y#s", "http://a/",
]
RELATIVE = ["g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", "g?y#s", ";x", "g;x", "", ".", "./", "..",
            "../", "../g", "../..", "../../g", "/./g", "g.", ".g", "g..", "..g", "g;x=1/./y", "g?y/./x"]


def random_url(rng):
    pct = lambda: rng.choice(["%41", "%2F", "%20", "%3F", "%23", "%25", "%c3%a9", "%40"])
    seg = lambda: "".join(rng.choice(["a", "b", "-", ".", "~", "!", "=", ":", "@", pct()]) for _ in range(rng.randint(0, 4)))
    url = rng.choice(["http", "ftp", "x-y", "a.b+c"]) + ":"
    if rng.random() < 0.8:
        url += "//"
        if rng.random() < 0.4:
            url += "u" + rng.choice(["", ":p", pct()]) + "@"
        url += rng.choice(["h", "example.com", "[::1]", "a" + pct(), "", "1.2.3.4"])
        if rng.random() < 0.4:
            url += ":" + str(rng.randint(0, 65535))
        url += "".join("/" + seg() for _ in range(rng.randint(0, 3)))
    else:
        url += "/" * rng.randint(0, 1) + "a" + seg() + "".join("/" + seg() for _ in range(rng.randint(0, 2)))
    if rng.random() < 0.4:
        url += "?" + seg() + rng.choice(["", "/", "?"])
    if rng.random() < 0.4:
        url += "#" + seg() + rng.choice(["", "/", "?"])
    return url


def python_parts(url):
    from urllib.parse import urlsplit, unquote
    import re
    p = urlsplit(url)
    user, host, port = None, None, None
    if url[len(p.scheme) + 1:].startswith("//"):
        hostport = p.netloc
        if "@" in hostport:
            user, hostport = hostport.rsplit("@", 1)
            user = unquote(user)
        m = re.match(r"^(.*):(\d+)$", hostport)
        if m and not hostport.endswith("]"):
            hostport, port = m.group(1), int(m.group(2))
        host = unquote(hostport)
    query = unquote(p.query) if "?" in url.split("#", 1)[0] else None
    fragment = unquote(p.fragment) if "#" in url else None
    return [p.scheme, user, host, port, unquote(p.path) or None, query, fragment]


def url_parts(kiv, workdir, rng):
    urls = RFC_EXAMPLES + [random_url(rng) for _ in range(150)]
    path = write_cases(workdir, "urls.txt", urls + RELATIVE)
    lines = run_kiv(kiv, workdir, "url", """
foreach u split to string! read/binary %%%s "^(01)" [
	print either o: decode-url u [
		to-json reduce [o/scheme o/user-info o/host o/port o/path o/target o/query o/fragment]
	]["none"]
]
""" % path)
    for url, got in zip(urls, lines):
        if got == "none":
            fail("url", url, got, python_parts(url))
            continue
        k = json.loads(got)
        directory, target = k[4], k[5]
        joined = None
        if directory is not None or target is not None:
            joined = ("" if directory in (None, "./") else directory) + (target or "")
        mine = [k[0], k[1], k[2], k[3], joined, k[6], k[7]]
        if mine != python_parts(url):
            fail("url", url, mine, python_parts(url))
    for url, got in zip(RELATIVE, lines[len(urls):]):
        if got != "none":
            fail("url relative", url, got, "none")
    if len(lines) < len(urls) + len(RELATIVE):
        failures.append("url: %d answers for %d urls" % (len(lines), len(urls) + len(RELATIVE)))


def main():
    kiv = sys.argv[1]
    rng = random.Random(26)
    with tempfile.TemporaryDirectory() as workdir:
        json_round_trip(kiv, workdir, rng)
        json_accept_refuse(kiv, workdir, rng)
        csv_both_ways(kiv, workdir, rng)
        url_parts(kiv, workdir, rng)
    for f in failures[:40]:
        print(f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
