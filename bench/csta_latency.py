#!/usr/bin/env python3
# The figures of a monitored call load: events per second that the CTI
# applications received, and how long after the SIP message the event came,
# from SIPp's message trace of the calling side. Connection i monitors
# extension 1000+i, whose calls follow one another: its k-th call's INVITE
# starts its k-th ServiceInitiatedEvent, and its k-th BYE its k-th
# ConnectionClearedEvent. Beside them, as their reference, the same
# messages' SIP answers at the phone (INVITE to 180 or 183, BYE to 200), with or
# without applications.
#
#   csta_latency.py events_file uac_message_trace start end
import datetime
import re
import statistics
import sys

events_path, trace_path, start, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])

per_conn = {}
total = 0
during = 0
for line in open(events_path):
    t, conn, name, _ = line.split(' ', 3)
    t = float(t)
    total += 1
    if start <= t <= end:
        during += 1
    per_conn.setdefault(int(conn), {}).setdefault(name, []).append(t)

# Each sent INVITE and BYE: the first sending per Call-ID (retransmissions
# repeat it), with the calling extension from its From.
first_sent = {}
with open(trace_path, errors='replace') as trace:
    text = trace.read()
for block in text.split('----------------------------------------------- ')[1:]:
    head, _, rest = block.partition('\n')
    direction = rest.split('\n', 1)[0]
    body = rest.split('\n', 2)[2] if rest.count('\n') >= 2 else ''
    first = body.split('\n', 1)[0]
    call = re.search(r'^Call-ID: *(\S+)', body, re.M | re.I)
    caller = re.search(r'^From: *<sip:(\d+)@', body, re.M | re.I)
    cseq = re.search(r'^CSeq: *\d+ +(\S+)', body, re.M | re.I)
    if not call or not caller or not cseq:
        continue
    if 'message sent' in direction and first.split(' ', 1)[0] in ('INVITE', 'BYE'):
        method = first.split(' ', 1)[0]
    elif 'message received' in direction and (first.startswith('SIP/2.0 18') and cseq.group(1) == 'INVITE' or
                                              first.startswith('SIP/2.0 200') and cseq.group(1) == 'BYE'):
        method = ('18x' if first.startswith('SIP/2.0 18') else '200') + ' ' + cseq.group(1)
    else:
        continue
    key = (method, call.group(1))
    if key in first_sent:
        continue
    when = datetime.datetime.strptime(head.strip(), '%Y-%m-%d %H:%M:%S.%f').timestamp()
    first_sent[key] = (when, int(caller.group(1)))

sent = {}
for (method, _), (when, ext) in first_sent.items():
    sent.setdefault((method, ext), []).append(when)


def answers(request, answer):
    return sorted(a[0] - first_sent[(request, call)][0] for (m, call), a in first_sent.items()
                  if m == answer and (request, call) in first_sent)


def latencies(method, event):
    out = []
    for conn, names in per_conn.items():
        times = sorted(sent.get((method, 1000 + conn), []))
        got = names.get(event, [])
        out.extend(e - s for s, e in zip(times, got))
    return sorted(out)


def show(label, values):
    if not values:
        print('latency      %-36s none matched' % label)
        return
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    print('latency      %-36s median %6.2f ms, 99th %6.2f ms, %d calls' %
          (label, statistics.median(values) * 1000, p99 * 1000, len(values)))


if per_conn:
    print('csta events  %6d to %d connections, %.0f events/s during the calls' %
          (total, len(per_conn), during / (end - start) if end > start else 0))
show('INVITE -> 180/183 at the phone', answers('INVITE', '18x INVITE'))
show('BYE -> 200 at the phone', answers('BYE', '200 BYE'))
if per_conn:
    show('INVITE -> ServiceInitiatedEvent', latencies('INVITE', 'ServiceInitiatedEvent'))
    show('BYE -> ConnectionClearedEvent', latencies('BYE', 'ConnectionClearedEvent'))
