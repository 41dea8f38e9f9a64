# Entry points: `make run`, `make test`, `make bench`.
# Each installs the Debian packages it needs when they are missing.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := build
# Ninja parallelises each build; the steps themselves must stay in order
# (release tests before the sanitizer build).
.NOTPARALLEL:

# What the daemon's build needs (`make run`), and what the tests and
# benchmarks add: every program a test checks the daemon against is here, so
# that no test of `make test` lacks its reference (one that does fails and
# names its package).
DEPS := cmake ninja-build g++ ccache lld libgsm1-dev libbcg729-dev libjs-jquery libjs-prototype espeak-ng
TEST_DEPS := libgtest-dev libgmock-dev libbenchmark-dev openssl ca-certificates curl python3 sntp dnsmasq-base baresip \
             sip-tester gnutls-bin iproute2 tar chromium chromium-driver python3-selenium kamailio kamailio-tls-modules python3-aiosmtpd ldap-utils \
             python3-pylibsrtp snmp tftp-hpa atftp python3-icalendar python3-zeep

NPROC := $(shell nproc 2>/dev/null || echo 2)

# CI clones the repository afresh into another directory on the same machine:
# paths relative to the checkout and no working directory in the hash let
# every clone share one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_DIR ?= $(or $(HOME),/root)/.cache/ccache
export CCACHE_MAXSIZE ?= 5G

# Unity builds: each library and test folder compiles in batches of
# UNITY_BATCH files, so the headers every file includes are parsed once per
# batch rather than once per file (cmake/unity_skip.txt names the files that
# compile alone). UNITY=OFF builds file by file, as an edit of one file
# rebuilds less that way; a name defined in two files of one folder clashes
# only in a batch, so CI's `make test` builds in batches. Sixteen files a
# batch built the ASan tree in 664 s on two cores where eight took 723 s.
UNITY ?= ON
UNITY_BATCH ?= 16
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
                -DCMAKE_UNITY_BUILD=$(UNITY) -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH)

# The daemon as it is shipped: -O2, with -g1 (functions and line numbers) for
# its stacks; full debug information cost a tenth more compile time.
CMAKE_RELEASE := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# The sanitizer build runs the whole suite again: -O1 keeps its compile
# and run times down while keeping the reports readable. -g1 (functions and
# line numbers, no variables) is all a sanitizer's stack needs, and compiles
# and links faster than full debug information.
CMAKE_ASAN := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
              -DTOLMUND_SANITIZE=ON -DTOLMUND_SYSTEM_ALLOC=ON -DTOLMUND_BENCH=OFF

# ThreadSanitizer at -O1: its checks are the same, and -O2 cost far more
# compile time.
CMAKE_TSAN := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
              -DTOLMUND_TSAN=ON -DTOLMUND_BENCH=OFF

# Two tests per core: most of them wait on the daemon's timers and their
# peers far more than they compute (one per core kept the cores a third to
# a half busy). Under ThreadSanitizer too: on two cores, four at once kept
# both busy and passed in 13 minutes where two at once took 23. Chromium is
# heavy: a browser suite counts as two tests, and no more run at once than
# CHROMIUM_SLOTS, one for every four cores, at least one (the resource file
# below; ctest run without it starts them freely). TEST_JOBS,
# TSAN_TEST_JOBS and CHROMIUM_SLOTS set other counts.
TEST_JOBS ?= $(shell echo $$(( $(NPROC) * 2 )))
TSAN_TEST_JOBS ?= $(TEST_JOBS)
CHROMIUM_SLOTS ?= $(shell n=$$(( $(NPROC) / 4 )); echo $$(( n > 0 ? n : 1 )))
CTEST := ctest --output-on-failure --no-tests=error --timeout 300

# The test directory's resource file, then ctest with it: $(1) the
# directory, $(2) the environment, $(3) the number of tests at once.
# ctest starts the longest tests first when it knows their times; a fresh
# tree knows none and started a browser walk of many minutes near the end,
# where it ran alone on an idle machine. tests/ctest_costs.txt holds the
# seconds each test took in a release run; a tree that has timed its own
# runs keeps its own figures.
define run_ctest
	printf '{"version":{"major":1,"minor":0},"local":[{"chromium":[{"id":"0","slots":%d}]}]}\n' \
	  $(CHROMIUM_SLOTS) > $(1)/resources.json
	mkdir -p $(1)/Testing/Temporary
	[ -s $(1)/Testing/Temporary/CTestCostData.txt ] || cp tests/ctest_costs.txt $(1)/Testing/Temporary/CTestCostData.txt
	$(2) $(CTEST) -j$(3) --test-dir $(1) --resource-spec-file $(CURDIR)/$(1)/resources.json
endef

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

RUN_DIR := $(CURDIR)/run

.PHONY: build-fuzz test-fuzz build build-daemon test-deps extensions build-asan build-tsan test test-release test-asan test-tsan run bench bench-attendant bench-sip bench-sip-load bench-media bench-conference bench-web bench-provisioning bench-soap bench-webclient bench-email bench-snmp fuzz fuzz-deps deps clean check-tls

# Another install (unattended upgrades, a second checkout) may hold the
# package lock for minutes: wait for it rather than fail at once.
APT_WAIT := -o DPkg::Lock::Timeout=600

# Installs the Debian packages of the list given that are missing.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed$$' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  sudo=""; \
	  if [ "$$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then sudo=sudo; fi; \
	  echo "Installing:$$missing"; \
	  $$sudo apt-get $(APT_WAIT) update; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get $(APT_WAIT) install -y --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(DEPS))

test-deps: deps
	$(call install_missing,$(TEST_DEPS))

# Configuring every time is cheap on a configured tree, and it puts this
# file's options (ccache above all) back into a tree configured by hand.
build: test-deps
	cmake -S . -B build $(CMAKE_COMMON) $(CMAKE_RELEASE) -DTOLMUND_TESTS=ON -DTOLMUND_BENCH=ON
	cmake --build build -j$(NPROC)

# The daemon alone, about half the steps of the whole build. A fresh tree is
# configured without tests and benchmarks (their libraries need not be
# installed); a tree that has them keeps them.
build-daemon: deps
	cmake -S . -B build $(CMAKE_COMMON) $(CMAKE_RELEASE) \
	  $(if $(wildcard build/CMakeCache.txt),,-DTOLMUND_TESTS=OFF -DTOLMUND_BENCH=OFF)
	cmake --build build -j$(NPROC) --target tolmund prompts

build-asan: test-deps
	cmake -S . -B build-asan $(CMAKE_COMMON) $(CMAKE_ASAN)
	$(ASAN_ENV) cmake --build build-asan -j$(NPROC)

build-tsan: test-deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) $(CMAKE_TSAN)
	$(TSAN_ENV) cmake --build build-tsan -j$(NPROC)

test-release: build
	$(call run_ctest,build,,$(TEST_JOBS))

test-asan: build-asan
	$(call run_ctest,build-asan,$(ASAN_ENV),$(TEST_JOBS))

# Under TSan only the test files that start threads or spawn the daemon are
# built and run (the marks are in tests/CMakeLists.txt): a process with one
# thread has no race to find. Every test runs in the release and ASan stages.
test-tsan: build-tsan
	$(call run_ctest,build-tsan,$(TSAN_ENV),$(TSAN_TEST_JOBS))

# Each stage builds its tree and runs its tests; the times show where a
# slow run went. (Building the next tree at the lowest priority while this
# one's tests ran was tried on two cores, at nice 19 and again at the
# scheduler's idle priority: the release tests leave a third of two quiet
# cores idle, yet beside the ASan build they took 954 s instead of 557 s
# while the build got two thirds of its work done, as much lost as won.
# Building the ASan tree with clang, so that the fuzz targets share its
# libraries, was tried too: clang took longer over the tests' code than
# the whole fuzz tree takes.)
test:
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory test-release; release=$$(date +%s); \
	$(MAKE) --no-print-directory test-asan; asan=$$(date +%s); \
	$(MAKE) --no-print-directory test-tsan; tsan=$$(date +%s); \
	$(MAKE) --no-print-directory test-fuzz; fuzz=$$(date +%s); \
	echo "make test: release $$(( release - start )) s, ASan+UBSan $$(( asan - release )) s," \
	  "TSan $$(( tsan - asan )) s, fuzz targets $$(( fuzz - tsan )) s, in all $$(( fuzz - start )) s"

# The fuzz targets built as `make fuzz` builds them (clang, warnings as
# errors), each run once over its seed corpus: every seed still holds its
# target's properties. The fuzzing itself stays with `make fuzz`.
test-fuzz: build-fuzz
	@failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  build-fuzz/fuzz/$$t -runs=0 $(CURDIR)/fuzz/corpus/$$t >build-fuzz/$$t.seeds.txt 2>&1 \
	    || { cat build-fuzz/$$t.seeds.txt; failed="$$failed $$t"; }; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz seeds: failed in:$$failed"; exit 1; fi; \
	echo "fuzz seeds: $(words $(FUZZ_TARGETS)) targets, every seed holds"

# The daemon names the ports it serves on its first lines. The standard web,
# LDAP, SNMP and TFTP ports need root: anyone else gets the web on 8080 and
# 8443 and whatever else can be opened. RUN_ARGS takes other options (its
# own web ports, say); the ports a user cannot open are passed over whatever
# it holds.
NOT_ROOT := $(filter-out 0,$(shell id -u))
RUN_ARGS ?= $(if $(NOT_ROOT),--http-port 8080 --https-port 8443)

run: build-daemon
	mkdir -p "$(RUN_DIR)"
	chmod 0700 "$(RUN_DIR)"
	cp -rn build/prompts/. "$(RUN_DIR)/"
	exec build/tolmund --no-daemon --dir "$(RUN_DIR)" $(if $(NOT_ROOT),--no-check-ports) $(RUN_ARGS)

# Extensions of the installation in ./run, added while its daemon is
# stopped: make extensions EXT="41:secret-41 42:secret-42" [DOMAIN=example.com]
extensions:
	@[ -n "$(EXT)" ] || { echo 'make extensions EXT="NUMBER:PASSWORD ..." [DOMAIN=NAME]'; exit 2; }
	tools/add-extensions.sh $(if $(DOMAIN),-d "$(DOMAIN)") "$(RUN_DIR)" $(EXT)

# The RTP relay against a bare recvmmsg/sendmmsg loop, under load. The leg
# table caps the calls at 256; the runs asked for more say so in their label.
bench-media: build
	build/bench/rtp_relay_bench

# Conference mixing through real legs against the bare arithmetic: CPU per
# participant of one room of 50 and of ten rooms of 5, with the ratios.
bench-conference: build
	@build/bench/conference_legs_bench --benchmark_min_time=0.5 | tee build/conference_bench.txt
	@for a in 1/50 10/5; do \
	  l=$$(awk -v k="BM_conference_legs/$$a " 'index($$0, k) == 1 {for (i=1;i<=NF;i++) if ($$i ~ /ns_per_participant=/) {sub("ns_per_participant=","",$$i); print $$i}}' build/conference_bench.txt); \
	  b=$$(awk -v k="BM_conference_legs_bare/$$a " 'index($$0, k) == 1 {for (i=1;i<=NF;i++) if ($$i ~ /ns_per_participant=/) {sub("ns_per_participant=","",$$i); print $$i}}' build/conference_bench.txt); \
	  echo "rooms/members $$a: per participant $$l through legs, $$b bare, ratio $$(awk -v l="$${l%ns}" -v b="$${b%ns}" 'BEGIN {printf "%.1f", l / b}')"; \
	done

# A queue's offer of its head call (find_next and next_stage) against a bare
# loop over the same rows, for 10, 100, 200 and 1,000 waiting callers and
# 50 agents, with the ratios; then 200 SIPp callers waiting for 50 SIPp
# agents through the real daemon: calls answered per second.
.PHONY: bench-acd
bench-acd: build
	@build/bench/acd_bench $(or $(BENCH_SECONDS),1)
	@bench/acd_sipp.sh build

# Mails per second from the spool through the e-mail thread to a local
# aiosmtpd, beside the same mails sent by Python's smtplib; the ratio last.
bench-email: build
	@build/bench/email_bench --benchmark_format=console | tee build/email_bench.txt
	@awk '/BM_SpoolToAiosmtpd/ {for (i=1;i<=NF;i++) if ($$i ~ /items_per_second=/) {sub("items_per_second=","",$$i); a=$$i}} \
	     /BM_PythonSmtplib/ {for (i=1;i<=NF;i++) if ($$i ~ /items_per_second=/) {sub("items_per_second=","",$$i); b=$$i}} \
	     END {print "tolmund/smtplib mails per second: " a " / " b}' build/email_bench.txt

# A bare number of seconds: Debian 12's Google Benchmark rejects the "0.2s" form.
BENCHES := str_bench alloc_bench timer_bench xml_bench log_bench db_bench sip_bench bus_bench rsa_bench

bench: build
	@echo "make bench: $(words $(BENCHES)) programs, 9 minutes on a busy 8-core machine (db_bench, which syncs every row file, most of it); less on a quiet one"
	@all=$$(date +%s); \
	for b in $(BENCHES); do \
	  echo "== $$b"; \
	  start=$$(date +%s); \
	  build/bench/$$b --benchmark_min_time=0.2; \
	  echo "== $$b took $$(( $$(date +%s) - start )) s"; \
	done; \
	echo "make bench took $$(( $$(date +%s) - all )) s"

# Extension call set-ups per second through the attendant's router and
# through call control's bare ringing, taking turns in one run.
bench-attendant: build
	build/bench/attendant_bench $(or $(BENCH_SECONDS),5)

# REGISTER throughput and memory per binding with SIPp on loopback, 10,000
# accounts, without authentication and with Digest; then the same Digest
# registrations and calls against Kamailio in turns, with the ratios.
bench-sip: build
	@echo "make bench-sip: SIPp against the daemon and against Kamailio, about 10 minutes"
	bench/sip_register.sh build
	bench/sip_call.sh build
	bench/sip_compare.sh build

# Calls held 3 s at 50, 100, 200 and 400 calls a second, through the
# exchange and through Kamailio as a stateful proxy, in alternated rounds:
# answered, refused 503 before ringing, other failures, answered calls cut
# and callers left without an answer (the last three must be 0).
bench-sip-hold: build
	@echo "make bench-sip-hold: SIPp against the daemon and against Kamailio, about 8 minutes"
	bench/sip_hold.sh build

# The registrar under a long Digest load with SIPp: 600,000 REGISTERs of
# 10,000 accounts, 400 at once; the rate of first bindings and of bindings
# renewed under new Call-IDs, and the daemon's memory every 10 s.
bench-sip-load: build
	@echo "make bench-sip-load: SIPp against the daemon, about 3 minutes on a quiet machine"
	bench/sip_register_load.sh build

# CTI under call load: SIPp calls with 100 CSTA applications monitoring the
# callers beside the same calls without them: call set-ups per second, CPU
# per call, events per second delivered and SIP-message-to-event latency.
.PHONY: bench-csta
bench-csta: build
	@echo "make bench-csta: SIPp calls without and with 100 CSTA monitoring connections, about 2 minutes"
	bench/csta_load.sh build

# The outbound HTTP client beside curl against one local server, HTTP and
# HTTPS, a connection per request: requests per second, CPU per request.
bench-webclient: build
	bench/webclient.sh build $(or $(BENCH_REQUESTS),2000)

# Static GETs with keep-alive on 50 connections, the daemon beside nginx
# serving the same bytes, and the logged-in status page beside nginx serving
# a saved copy; wrk drives both, the servers pinned to two cores and wrk to
# two others, alternated rounds, medians. The daemon's connections per
# source (16) are raised to 64 for the run: wrk's 50 come from one address.
# The static GETs run again with 2,000 idle keep-alive connections open
# beside the load (IDLE=n to choose), against both servers. Neither is a
# dependency of the daemon: installed here only.
BENCH_WEB_DEPS := nginx wrk curl
bench-web: build
	$(call install_missing,$(BENCH_WEB_DEPS))
	bench/web_static.sh build $(or $(BENCH_SECONDS),10)

# Phone provisioning beside the references: a 1 MB file over TFTP from the
# daemon and from tftpd-hpa, 1,000 fetches of a generated file over HTTP
# from the daemon and from nginx serving the same bytes.
BENCH_PROVISIONING_DEPS := nginx tftpd-hpa tftp-hpa curl
bench-provisioning: build
	$(call install_missing,$(BENCH_PROVISIONING_DEPS))
	bench/provisioning.sh build $(or $(BENCH_ROUNDS),5)

# The management API's DBGet and CreateExtension against the same reads and
# writes through the web pages, over keep-alive, in one run.
bench-soap: build
	bench/soap_api.sh build $(or $(BENCH_REQUESTS),2000)

# SNMP GetRequests per second: the daemon's agent beside net-snmp's snmpd.
bench-snmp: build
	$(call install_missing,snmpd)
	bench/snmp_compare.sh build $(or $(BENCH_SECONDS),5)

# Coverage-guided fuzzing of the parsers of outside input, with clang's
# libFuzzer, AddressSanitizer and UBSan; not part of `make test`. Every
# target runs, also after one reports; the run fails at the end naming them.
# FUZZ_SECONDS per target; the corpus grows in build-fuzz/corpus. The paths
# are whole: a target with tables works in a folder of its own, which it
# enters on its first input, before the corpus is read.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_sip_uri fuzz_from_to_spec fuzz_sdp fuzz_sip_message fuzz_stun_tunnel fuzz_dns fuzz_sip_stream fuzz_bus_fields fuzz_codec_decode fuzz_tar fuzz_process_pdu fuzz_certificate fuzz_tls fuzz_domain_texts fuzz_web_input fuzz_multipart fuzz_trunk_texts fuzz_wav fuzz_ldap_ber \
                fuzz_srtp fuzz_rtcp fuzz_t38 fuzz_post_body fuzz_xml_tree fuzz_template fuzz_account_import fuzz_adrbook_import fuzz_snmp \
                fuzz_smtp fuzz_tftp fuzz_soap_api fuzz_provisioning fuzz_csta fuzz_config_document

fuzz-deps: test-deps
	$(call install_missing,clang libclang-rt-14-dev)

# The fuzz tree: clang, warnings as errors as everywhere, in unity batches,
# at -O1 -g1 as the ASan tree (the fuzzer's coverage and the sanitizers'
# stacks need no more), and only the fuzz targets with the libraries they
# link: no daemon, tools or tests.
CMAKE_FUZZ := -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
              -DCMAKE_UNITY_BUILD=$(UNITY) -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH) \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
              -DTOLMUND_FUZZ=ON -DTOLMUND_SANITIZE=ON -DTOLMUND_SYSTEM_ALLOC=ON -DTOLMUND_TESTS=OFF -DTOLMUND_BENCH=OFF

build-fuzz: fuzz-deps
	cmake -S . -B build-fuzz $(CMAKE_FUZZ)
	cmake --build build-fuzz -j$(NPROC) --target fuzz_targets

fuzz: build-fuzz
	@failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/crashes/$$t; \
	  echo "== $$t"; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(CURDIR)/build-fuzz/crashes/$$t/ $(CURDIR)/build-fuzz/corpus/$$t $(CURDIR)/fuzz/corpus/$$t \
	    || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: reported by:$$failed (inputs in build-fuzz/crashes)"; exit 1; fi

# testssl.sh against the HTTPS port of a daemon in a fresh directory; too
# long for every CI run. Fails on any finding rated HIGH or CRITICAL except
# those of the installation's own self-signed certificate (its trust, name,
# 20-year validity and missing revocation URLs), which an installation
# replaces with one of its authority. The daemon takes connections without
# its rate limit, so that the scan's many connections are not held back,
# and gives handshakes a minute: the scan's ROBOT probes compute between
# ServerHello and ClientKeyExchange, and on a loaded machine a probe cut
# off by the usual 10 s deadline would read as a different answer.
# Every group of checks runs but the simulation of browsers, which rates
# nothing and alone outlasts the time allowed.
TLS_CHECK_PORT ?= 18443
TLS_CHECK_DEPS := testssl.sh
check-tls: build
	$(call install_missing,$(TLS_CHECK_DEPS))
	@dir=$$(mktemp -d); \
	printf '<?xml version="1.0" encoding="utf-8"?>\r\n<pbx-config><http_rate>0</http_rate><web_handshake_timeout>60000</web_handshake_timeout></pbx-config>' >$$dir/pbx.xml; \
	build/tolmund --no-daemon --dir $$dir --http-port $$(($(TLS_CHECK_PORT)+1)) --https-port $(TLS_CHECK_PORT) \
	  --no-check-ports >$$dir/out.txt 2>&1 & pid=$$!; \
	for i in $$(seq 1 120); do grep -q Serving $$dir/out.txt && break; sleep 0.5; done; \
	timeout 900 testssl --quiet --color 0 --warnings off -p -s -f -P -S -h -U -E --jsonfile $$dir/testssl.json \
	  127.0.0.1:$(TLS_CHECK_PORT) >$$dir/testssl.txt 2>&1; \
	kill $$pid; wait $$pid; \
	if grep -q 'Scan interrupted' $$dir/testssl.json; then echo "testssl: the scan did not finish ($$dir)"; exit 1; fi; \
	grep -E '"severity" *: *"(HIGH|CRITICAL)"' -B3 $$dir/testssl.json | grep '"id"' | grep -viE '"cert_(chain_of_trust|trust|validityPeriod|revocation)"' \
	  >$$dir/findings.txt; \
	if [ -s $$dir/findings.txt ]; then cat $$dir/findings.txt; echo "testssl: findings in $$dir"; exit 1; fi; \
	echo "testssl: no HIGH or CRITICAL finding ($$dir/testssl.txt)"

clean:
	rm -rf build build-asan build-tsan build-fuzz
