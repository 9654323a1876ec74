#!/usr/bin/env python3
"""Makes a signed provisioning code for the preview QR scanner.

Prints the payload on standard output; render it with qrencode, e.g.
  scripts/make_qr_code.py --key-table keys.bin --ak 7 --ssid home --pwd secret \
      --res 1080P --url rtmp://example/live/streamkey | qrencode -o code.png

The signature is the base64 HMAC-SHA1, under key number --ak of the table,
of the sorted string "dur=..&pwd=..&rate=..&res=..&ssid=..&url=.." (dur and
rate only when given; a part that would take the string past 1023
characters is left out, as the scanner does). ssid and pwd are written with
their quotes and backslashes escaped and signed unescaped; the other values
are signed exactly as written.

--new-key-table FILE writes a table of 1024 random 20-byte keys (mode 0600).
"""
import argparse
import base64
import hashlib
import hmac
import os
import sys

KEY_NUMS = 1024
KEY_LEN = 20
SORTED_MAX = 1023


def escape(value):
    return value.replace("\\", "\\\\").replace('"', '\\"')


def sorted_string(f):
    s = ""
    parts = []
    if f.get("dur"):
        parts.append("dur=%s&" % f["dur"])
    parts.append("pwd=%s&" % f["pwd"])
    if f.get("rate"):
        parts.append("rate=%s&" % f["rate"])
    parts += ["res=%s&" % f["res"], "ssid=%s&" % f["ssid"], "url=%s" % f["url"]]
    for p in parts:
        if len((s + p).encode()) <= SORTED_MAX:
            s += p
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--new-key-table", metavar="FILE", help="write a fresh random key table")
    ap.add_argument("--key-table", metavar="FILE", help="table of 1024 keys of 20 bytes")
    ap.add_argument("--ak", type=int, help="key index, 0 to 1023")
    ap.add_argument("--ssid")
    ap.add_argument("--pwd", default="")
    ap.add_argument("--res")
    ap.add_argument("--rate")
    ap.add_argument("--dur")
    ap.add_argument("--url")
    a = ap.parse_args()

    if a.new_key_table:
        fd = os.open(a.new_key_table, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        # An existing file keeps its mode on open: narrow it before the keys go in.
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(os.urandom(KEY_NUMS * KEY_LEN))
        if not a.key_table:
            return 0

    for name in ("key_table", "ak", "ssid", "res", "url"):
        if getattr(a, name) is None:
            ap.error("--%s is required" % name.replace("_", "-"))
    if not 0 <= a.ak < KEY_NUMS:
        ap.error("--ak must be 0 to 1023")
    with open(a.key_table, "rb") as t:
        table = t.read()
    if len(table) < KEY_NUMS * KEY_LEN:
        sys.exit("make_qr_code: key table %s is too short (%d bytes)" % (a.key_table, len(table)))
    key = table[a.ak * KEY_LEN:(a.ak + 1) * KEY_LEN]

    fields = {"ssid": a.ssid, "pwd": a.pwd, "res": a.res, "rate": a.rate, "dur": a.dur, "url": a.url}
    # Only ssid and pwd are unescaped by the reader; a quote elsewhere has to
    # stay escaped, and its backslash is part of the signed value.
    written = {k: (escape(v) if v is not None else None) for k, v in fields.items()}
    signed = dict(fields)
    for k in ("res", "rate", "dur", "url"):
        if signed[k] is not None:
            signed[k] = written[k]
    digest = hmac.new(key, sorted_string(signed).encode(), hashlib.sha1).digest()
    sign = base64.b64encode(digest).decode()

    members = ['"ssid":"%s"' % written["ssid"], '"pwd":"%s"' % written["pwd"],
               '"res":"%s"' % written["res"]]
    if a.rate:
        members.append('"rate":"%s"' % written["rate"])
    if a.dur:
        members.append('"dur":"%s"' % written["dur"])
    members += ['"url":"%s"' % written["url"], '"ak":"%d"' % a.ak, '"sign":"%s"' % sign]
    sys.stdout.write("{" + ",".join(members) + "}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
