#!/usr/bin/env python3
"""What became of each call of a SIPp caller, from its message trace
(-trace_msg): prints "answered refused other cut unanswered".

answered    the INVITE got a 200
refused     the INVITE got 503 with Retry-After before any 18x
other       any other end: another final answer, a 503 after ringing or
            without Retry-After
cut         answered, and then a BYE came to the caller (the callee never
            hangs up, so the BYE came from the server)
unanswered  the INVITE got no final answer at all

usage: sip_call_outcomes.py messages-file
"""
import re
import sys


def messages(text):
    """(direction, start line, headers) of every message in the trace."""
    for m in re.finditer(r"message (sent|received) \[\d+\] bytes :\s*\n\s*\n(.*?)(?=\n-{5,}|\Z)", text, re.S):
        lines = m.group(2).split("\n")
        headers = {}
        for line in lines[1:]:
            if not line.strip():
                break
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        yield m.group(1), lines[0].strip(), headers


def main():
    text = open(sys.argv[1], errors="replace").read()
    calls = {}
    for direction, start, headers in messages(text):
        cid = headers.get("call-id") or headers.get("i")
        if not cid:
            continue
        c = calls.setdefault(cid, {"rang": False, "final": None, "retry": False, "bye": False})
        cseq = headers.get("cseq", "")
        if direction == "received" and start.startswith("SIP/2.0 ") and cseq.endswith("INVITE"):
            code = int(start.split()[1])
            if 180 <= code < 200 and c["final"] is None:
                c["rang"] = True
            elif code >= 200 and c["final"] is None:
                c["final"] = code
                c["retry"] = "retry-after" in headers
                c["rang_before"] = c["rang"]
        elif direction == "received" and start.startswith("BYE "):
            c["bye"] = True
    answered = refused = other = cut = unanswered = 0
    for c in calls.values():
        if c["final"] is None:
            unanswered += 1
        elif c["final"] == 200:
            answered += 1
            cut += c["bye"]
        elif c["final"] == 503 and c["retry"] and not c["rang_before"]:
            refused += 1
        else:
            other += 1
    print(answered, refused, other, cut, unanswered)


if __name__ == "__main__":
    main()
