# Two commands set everything up on a fresh Debian machine:
#   make run    build and run the main program
#   make test   build and pass every test (also under ASan+UBSan)
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
FUZZ_SECONDS ?= 60
# The programs whose tests exercise threads: file log and serial queue,
# receiver and token store, engine.
TSAN_TESTS = FoundationTests SourcesTests EngineTests
JOBS       ?= 2
CMAKE_ARGS ?=
# Development and test builds fail on any warning; a plain cmake build
# (a packager's, or a Release build from source) only reports them.
DEV_ARGS   = -DPELLUX_WERROR=ON

PREFIX     ?= $(HOME)/.local
UNIT_DIR   ?= $(HOME)/.config/systemd/user

.PHONY: all deps build run test test-fast test-asan test-tsan test-release fuzz bench install uninstall clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_ARGS) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLUX_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(DEV_ARGS) $(CMAKE_ARGS)

# The normal build with g++, then the sanitizer build with clang, so every
# run also proves the code is warning-free under both compilers; then the
# programs as people build them for real (Release, -O3), where g++ raises
# warnings of its own.
test: test-tsan test-asan test-fast test-release

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Benchmarks, on demand: figures are printed, never asserted.
bench: build
	$(BUILD)/bench/StatusLineBench $(BUILD)/bin/pellux 300
	$(BUILD)/bench/ClaudeProviderBench 200
	$(BUILD)/bench/CodexProviderBench
	$(BUILD)/bench/CodexOnceBench $(BUILD)/bin/pellux-app 500
	$(BUILD)/bench/OTelReceiverBench 5 2 0
	$(BUILD)/bench/OTelReceiverBench 5 2 1000
	$(BUILD)/bench/EngineBench $(BUILD)/bin/pellux-app 60
	$(BUILD)/bench/PanelBench $(BUILD)/bin/pellux-app 500

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUX_TSAN=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(DEV_ARGS) $(CMAKE_ARGS)

# The threaded parts under ThreadSanitizer.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t under ThreadSanitizer"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/$$t --gtest_brief=1; \
	done

$(RELEASE_BUILD)/build.ninja: | deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(DEV_ARGS) $(CMAKE_ARGS)

# The Release build as people make it (programs, tests, benchmarks), with
# warnings as errors. Only built: the suite runs in the builds above.
test-release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds (clang's libFuzzer).
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

run: build
	@bash scripts/run.sh $(BUILD)

# Installs the three programs and a systemd user unit for the engine.
install: build
	install -d $(PREFIX)/bin $(UNIT_DIR)
	install -m 755 $(BUILD)/bin/pellux $(BUILD)/bin/pellux-app $(BUILD)/bin/pellux-display $(PREFIX)/bin/
	sed 's|@BIN@|$(PREFIX)/bin|g' scripts/pellux.service.in > $(UNIT_DIR)/pellux.service
	@command -v systemctl >/dev/null && systemctl --user daemon-reload 2>/dev/null || true
	@echo "installed in $(PREFIX)/bin; start the engine with: systemctl --user enable --now pellux"
	@echo "then put the hook into Claude Code: $(PREFIX)/bin/pellux-app --install-hook"

uninstall:
	-systemctl --user disable --now pellux 2>/dev/null
	rm -f $(PREFIX)/bin/pellux $(PREFIX)/bin/pellux-app $(PREFIX)/bin/pellux-display $(UNIT_DIR)/pellux.service

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) build-fuzz
