#!/usr/bin/env python3
"""Writes the CTest file of one test executable: one test per GoogleTest
suite, run in one process with a filter, rather than one process per test.
A process costs a tenth of a second to start, a third under AddressSanitizer,
and most suites hold many short tests.

usage: suites.py EXECUTABLE OUTPUT WORKING_DIRECTORY SECONDS_PER_TEST
                 [separate SUITE ...] [browser SUITE ...] [heavy SUITE ...]

The separate suites keep a process per test: their tests share state of the
process that one test leaves behind for the next. The browser suites start
Chromium, which is heavy: each takes a slot of the resource "chromium" (as
many run at once as the resource file of ctest has slots) and counts as two
tests against ctest's parallel level. The heavy suites measure the daemon
under a load of their own (calls a second, answered in time): each counts as
four tests, so that the rest of the run leaves it the CPUs it measures.
"""
import os
import subprocess
import sys


def suites(listing):
    """The suites of a --gtest_list_tests listing, in order, with the names
    of their tests."""
    found = []
    for line in listing.splitlines():
        if not line.strip():
            continue
        # "Suite." or "Prefix/Suite.  # TypeParam = ...", then its tests
        # indented: "  Name" or "  Name/0  # GetParam() = ...".
        name = line.split("#", 1)[0].strip()
        if not line.startswith(" "):
            found.append((name.rstrip("."), []))
        elif found:
            found[-1][1].append(name)
    return [(name, tests) for name, tests in found if tests]


def cmake_quoted(text):
    # A bracket argument takes any text that holds no "]=]".
    assert "]=]" not in text
    return "[=[" + text + "]=]"


def main():
    executable, output, directory, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    named = {"separate": set(), "browser": set(), "heavy": set()}
    kind = None
    for word in sys.argv[5:]:
        if word in named:
            kind = word
        elif kind:
            named[kind].add(word)
        else:
            sys.exit("a suite before 'separate', 'browser' or 'heavy': " + word)
    separate, browser, heavy = named["separate"], named["browser"], named["heavy"]
    listing = subprocess.run([executable, "--gtest_list_tests"], cwd=directory, capture_output=True,
                             text=True, timeout=120, check=True).stdout
    lines = []

    def add(name, suite, pattern, count):
        test = cmake_quoted(name)
        lines.append("add_test(%s %s %s)" % (test, cmake_quoted(executable),
                                             cmake_quoted("--gtest_filter=" + pattern)))
        # Every test of a suite keeps the time it had alone, up to half an
        # hour for the whole: a hung suite must not hold a run for longer.
        # A browser test drives Chromium through several pages, each with
        # its own deadline: on two busy cores one alone may take minutes.
        each = max(seconds, 600) if suite in browser else seconds
        properties = "WORKING_DIRECTORY %s TIMEOUT %d" % (cmake_quoted(directory),
                                                          min(each * count, max(each, 1800)))
        # ctest starts the costliest first; without its record of earlier
        # runs (a fresh checkout) it knows only this. The browser suites run
        # one after another through their slots: they start first, and the
        # rest fill the other cores meanwhile, rather than trailing at the end.
        cost = count + (1000 if suite in browser else 0)
        properties += " COST %d" % cost
        if suite in browser:
            properties += " RESOURCE_GROUPS chromium:1 PROCESSORS 2"
        elif suite in heavy:
            properties += " PROCESSORS 4"
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (test, properties))

    listed = suites(listing)
    unknown = (separate | browser | heavy) - {name for name, _ in listed}
    if unknown:
        sys.exit("%s has no suite %s" % (executable, ", ".join(sorted(unknown))))
    for name, tests in listed:
        if name in separate:
            for t in tests:
                add(name + "." + t, name, name + "." + t, 1)
        else:
            add(name, name, name + ".*", len(tests))
    if not lines:
        sys.exit("%s lists no test" % executable)
    temporary = output + ".new"
    with open(temporary, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
