# One entry point for building, testing and running quorlane.
.PHONY: all deps test build bench bench-desktop abuse fuzz crashcheck run update-restart e2e-long tray-soak clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: test

deps:
	scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

# Optimised build of everything, without running tests.
build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The router (fixed identity, and on the identity store the desktop uses) against nginx as reverse
# proxies to the sandbox relay, on loopback: requests per second, latency, CPU per request, the
# relay's share and peak memory at 1, 32 and 128 connections, and CPU per MiB and MiB/s of a
# 64 MiB download and upload through the store-backed router and nginx, one table;
# then agent transactions, and manager line-protocol round trips against "manager.info"; a 2 MB
# streamed chat reply through the workbench beside curl reading the same stream; the web
# interface's page weight; then the desktop start-up table (bench-desktop). Each part prints its
# own tables and leaves its headline rows in BENCH_RESULTS; the last step prints them as one
# table, each figure beside its peer, names the parts that failed and then fails.
BENCH_RESULTS := build/release/bench/results
BENCH_PART = bench/results.py run $(BENCH_RESULTS)
bench: deps
	bench/install-deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quorlane-sandbox quorlane-bench-router \
	  quorlane-bench-agent quorlane-bench-manager quorlane-bench-workbench
	rm -rf $(BENCH_RESULTS)
	$(BENCH_PART) router -- bench/run build/release || true
	$(BENCH_PART) agent -- build/release/bench/quorlane-bench-agent build/release || true
	$(BENCH_PART) manager -- build/release/bench/quorlane-bench-manager build/release || true
	$(BENCH_PART) workbench -- build/release/bench/quorlane-bench-workbench build/release || true
	$(BENCH_PART) web -- node web/scripts/weight.mjs || true
	$(MAKE) --no-print-directory bench-desktop || true
	bench/results.py table $(BENCH_RESULTS) router agent manager workbench web desktop

# Under Xvfb, the desktop application's start to first contentful paint and memory (PSS of it and
# its WebKit processes) beside a bare GTK + WebKitGTK window, and its --verify-app-startup time;
# one line saying it is skipped while the build has no DESKTOP_APP_TARGET.
DESKTOP_APP_TARGET ?= quorlane-desktop
bench-desktop: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quorlane-bench-hello quorlane-bench-paint \
	  quorlane-bench-shell-probe
	if ninja -C build/release -t query $(DESKTOP_APP_TARGET) >/dev/null 2>&1; then \
	  cmake --build --preset release -j $(JOBS) --target $(DESKTOP_APP_TARGET); fi
	$(BENCH_PART) desktop -- bench/desktop build/release --target $(DESKTOP_APP_TARGET)

# Kills agent transactions with SIGKILL at CRASH_POINTS file-system calls drawn from CRASH_SEED
# (printed; random when unset) and proves every recovery.
CRASH_POINTS ?= 1000
crashcheck: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target quorlane-agent-crash
	build/test/tests/manager/agent/crash/quorlane-agent-crash --points $(CRASH_POINTS) \
	  $(if $(CRASH_SEED),--seed $(CRASH_SEED))

# Every libFuzzer target (clang-19, ASan, UBSan) for FUZZ_SECONDS each (default 60),
# FUZZ_JOBS at a time (default 1); prints executions and findings per target.
fuzz: deps
	fuzz/install-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run build/fuzz

# "/health" and "/version" latency while the router is abused (slow, huge, reset and idle
# connections, a low open-file limit); loopback only, about a minute.
abuse: deps
	bench/install-deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quorlane-sandbox quorlane-bench-router
	bench/abuse build/release

# The update installed and restarted into, end to end with the test build's executables, alone
# (`make test` runs it too): about 20 s under Xvfb.
update-restart: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target app_update_test
	scripts/xvfb-session build/test/tests/app/app_update_test

# The end-to-end session E2E_ROUNDS times (default 50), the application killed with SIGKILL at a
# point drawn from E2E_SEED (printed; random when unset) and relaunched each time, E2E_JOBS
# sessions side by side (default 4, each on its own Xvfb); prints the count of corrupt files,
# lost settings and sessions that did not complete. About two minutes a round.
E2E_ROUNDS ?= 50
E2E_JOBS ?= 4
e2e-long: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target e2e_test
	tests/e2e/run-long build/test/tests/e2e/e2e_test $(E2E_ROUNDS) $(E2E_JOBS) $(E2E_SEED)

# The tray test (the item registered with a StatusNotifierWatcher, its menu over dbusmenu)
# TRAY_SOAK_RUNS times one after another (default 300), each on its own Xvfb and D-Bus session,
# beside TRAY_SOAK_BUSY busy loops (default 6); prints the runs, the failures, the runs whose
# application wrote a GLib-GIO critical and the load average seen, and fails on any failure or
# critical. About 20 minutes.
TRAY_SOAK_RUNS ?= 300
TRAY_SOAK_BUSY ?= 6
tray-soak: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target app_gui_test
	tests/app/tray-soak build/test/tests/app/app_gui_test $(TRAY_SOAK_RUNS) $(TRAY_SOAK_BUSY)

# The desktop application against the local sandbox, with every file it touches under
# build/sandbox (see scripts/sandbox-run). XVFB=1 runs it on Xvfb and saves a screenshot.
run: deps
	scripts/sandbox-run $(if $(filter 1,$(XVFB)),--xvfb)

clean:
	rm -rf build

# Kills a workbench index writer with SIGKILL at random moments, KILL_ROUNDS times (seeded by
# KILL_SEED), and checks that the index always reads as one of the versions written.
.PHONY: workbench-crash
KILL_ROUNDS ?= 200
workbench-crash: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target workbench_test
	QUORLANE_WORKBENCH_KILL_ROUNDS=$(KILL_ROUNDS) $(if $(KILL_SEED),QUORLANE_WORKBENCH_KILL_SEED=$(KILL_SEED)) \
	  build/test/tests/desktop/workbench/workbench_test --gtest_filter='*KilledAnywhere*'
