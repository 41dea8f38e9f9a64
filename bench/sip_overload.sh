#!/bin/bash
# Overload of call set-ups: bench/sip_call.sh at 200 calls a second for 30 s,
# well above what the exchange keeps up with, and a caller that takes a 503
# before ringing as a refusal. Passes when every call either completes or is
# refused that way: no call fails, and no answered call is ended by the
# exchange (a BYE for a missing ACK). Prints the completed, refused and
# failed counts.
#
#   bench/sip_overload.sh [build dir]   (RATE, CALLS and EXTRA as for sip_call.sh)
set -euo pipefail
RATE=${RATE:-200} CALLS=${CALLS:-6000} SCENARIO=call_uac_refusable.xml exec "$(cd "$(dirname "$0")" && pwd)/sip_call.sh" "$@"
