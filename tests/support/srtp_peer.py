#!/usr/bin/python3
# libsrtp as the peer of an SRTP test, through python3-pylibsrtp. Each
# argument is one step, "op:suite:key:packet" (suite 80 or 32, key and packet
# in hex); op is protect, unprotect, protect_rtcp or unprotect_rtcp. Steps
# with the same direction and key share one session, so rollover counters
# and replay lists carry from step to step. One line per step: the result in
# hex, or "refused:" and libsrtp's reason.
import sys

from pylibsrtp import Policy, Session

PROFILES = {"80": Policy.SRTP_PROFILE_AES128_CM_SHA1_80, "32": Policy.SRTP_PROFILE_AES128_CM_SHA1_32}
sessions = {}

for step in sys.argv[1:]:
    op, suite, key, packet = step.split(":")
    inbound = op.startswith("unprotect")
    name = (inbound, suite, key)
    if name not in sessions:
        kind = Policy.SSRC_ANY_INBOUND if inbound else Policy.SSRC_ANY_OUTBOUND
        sessions[name] = Session(Policy(key=bytes.fromhex(key), ssrc_type=kind, srtp_profile=PROFILES[suite]))
    try:
        print(getattr(sessions[name], op)(bytes.fromhex(packet)).hex())
    except Exception as e:
        print("refused:", e)
