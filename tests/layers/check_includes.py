#!/usr/bin/env python3
"""Every #include "folder/file" of a subsystem folder names a folder the
folder may use: the layers run one way. Tests, benchmarks and fuzz targets
may use any folder. Exit 1 with one line per include that breaks the table."""
import os
import re
import sys

# Each folder with the folders it builds on, in the order of building; a
# folder may use everything the folders it builds on may use.
NEEDS = {
    'foundation': [],
    'db': ['foundation'],
    'security': ['foundation', 'db'],
    'runtime': ['foundation', 'db', 'security'],
    'sip': ['foundation', 'db'],
    'bus': ['foundation', 'db', 'runtime', 'sip'],
    'media': ['foundation', 'db', 'security', 'sip'],
    'calllegs': ['sip', 'runtime', 'bus', 'media'],
    'sipserver': ['sip', 'runtime', 'security', 'bus', 'calllegs'],
    'accounts': ['db', 'bus', 'sipserver'],
    'callcontrol': ['db', 'bus', 'accounts'],
    'features': ['callcontrol', 'media'],
    'queues': ['features', 'voicemail'],
    'voicemail': ['features'],
    'web': ['db', 'runtime', 'security'],
    'webadmin': ['accounts', 'callcontrol', 'web'],
    'cti': ['features', 'mgmt'],
    'provisioning': ['accounts', 'web'],
    'reports': ['callcontrol', 'web'],
    'mgmt': ['accounts', 'callcontrol', 'web', 'reports'],
}
# Where the code's order differs from the Overview's, with the reason:
# - queues use voicemail: a conference says its member count with the
#   voicemail's spoken numbers.
# - media uses security: SRTP takes its HMAC-SHA1 from there (security sits
#   below the SIP server, which the media builds on in the Overview).
# - security below runtime: the stream connections carry TLS and STUN signs
#   with HMAC; security needs nothing of the runtime.
# - bus, media and calllegs below sipserver: the SIP server hands requests to
#   the legs and questions to the bus; the legs reach the server only through
#   call_port_services, filled in when it starts.
# - cti uses features and mgmt: a key sends its text message and reads the
#   service flag's state there; an event to an http contact is posted by the
#   web client.
# - sip uses db: the writer reads the short_header and ip_replacement_list
#   settings, the trace its log switches.
# Single files allowed an include above their folder, with the reason
# beside each: none today.
FILE_EXCEPTIONS = set()
# The daemon's own files: start-up, threads, main loop. They build into the
# executable, above every folder, and wire the hooks.
DAEMON_FILES = {'runtime/tolmund.cpp', 'runtime/startup.cpp', 'runtime/server.cpp', 'runtime/stop.cpp',
                'runtime/repair.cpp', 'runtime/memory_report.cpp', 'runtime/template_services.cpp'}
FREE = {'tests', 'bench', 'fuzz'}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/[^"]+"', re.M)


def closure(folder, seen=None):
    seen = set() if seen is None else seen
    for n in NEEDS[folder]:
        if n not in seen:
            seen.add(n)
            closure(n, seen)
    return seen


def check(root):
    allowed = {f: closure(f) | {f} for f in NEEDS}
    faults = []
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path) or folder.startswith('.') or folder in FREE or folder not in NEEDS:
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(('.h', '.cpp')):
                continue
            rel = folder + '/' + name
            if rel in DAEMON_FILES:
                continue
            with open(os.path.join(path, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if target not in NEEDS or target in allowed[folder]:
                    continue
                included = m.group(0).split('"')[1]
                if (rel, included) in FILE_EXCEPTIONS:
                    continue
                line = text.count('\n', 0, m.start()) + 1
                faults.append(f'{rel}:{line}: includes {included}: {folder} does not build on {target}')
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    for folder in NEEDS:
        if folder in closure(folder):
            print(f'layer table: {folder} builds on itself')
            return 1
    faults = check(root)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
