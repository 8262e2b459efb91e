# One entry point for building, testing and running quorlane.
.PHONY: all deps test build bench crashcheck run clean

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

# The router against nginx as reverse proxies to the sandbox relay, on loopback; prints a table.
bench: deps
	bench/install-deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quorlane-sandbox quorlane-bench-router
	bench/run build/release

# Kills agent transactions with SIGKILL at CRASH_POINTS file-system calls drawn from CRASH_SEED
# (printed; random when unset) and proves every recovery.
CRASH_POINTS ?= 1000
crashcheck: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS) --target quorlane-agent-crash
	build/test/tests/manager/agent/crash/quorlane-agent-crash --points $(CRASH_POINTS) \
	  $(if $(CRASH_SEED),--seed $(CRASH_SEED))

run:
	@echo "make run arrives with the desktop application; for now use 'make test'." >&2
	@exit 2

clean:
	rm -rf build
