#!/bin/bash
# CTI under call load: the SIPp call load of bench/sip_call.sh twice, first
# as it is (the reference), then with 100 CSTA applications on their own
# connections, each monitoring one of the calling extensions. Side by side:
# call set-ups per second and CPU per call of each; for the monitored run
# the events per second delivered and the latency from the SIP message to
# its event (median and 99th percentile).
#
#   bench/csta_load.sh [build dir]   (make bench-csta)
set -euo pipefail

BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
MONITORS=${MONITORS:-100}
export CALLERS=${CALLERS:-$MONITORS}
# Half the rate of make bench-sip: the same load must also carry the
# applications on a machine shared with other work.
export RATE=${RATE:-50} CALLS=${CALLS:-1500}
[ "$CALLERS" -ge "$MONITORS" ] || { echo "CALLERS ($CALLERS) must be at least MONITORS ($MONITORS)"; exit 1; }

echo "--- reference: the call load without CTI applications"
CSTA_MONITORS=0 "$HERE/sip_call.sh" "$BUILD"
echo "--- the same load with $MONITORS CSTA monitoring connections"
CSTA_MONITORS=$MONITORS "$HERE/sip_call.sh" "$BUILD"
