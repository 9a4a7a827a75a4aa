# Two commands set everything up on a fresh Debian machine:
#   make run    build and run the main program
#   make test   build and pass every test (also under ASan+UBSan)
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
FUZZ_SECONDS ?= 60
# The programs whose tests exercise threads: file log and serial queue,
# receiver and token store, engine, the serial and Wi-Fi links, the control
# panel's server, and the virtual display (run under the sanitizer too).
TSAN_TESTS = FoundationTests SourcesTests MachinesTests EngineTests TransportTests PanelTests display/DisplayTests
JOBS       ?= 2
CMAKE_ARGS ?=
# Development and test builds fail on any warning; a plain cmake build
# (a packager's, or a Release build from source) only reports them.
DEV_ARGS   = -DPELLUX_WERROR=ON

PREFIX     ?= $(HOME)/.local
# What `make run` starts; `make build` and `make test` build the rest.
PROGRAMS   = pellux pellux-app pellux-display
VERSION   := $(shell grep -oE '^project.Pellux VERSION [0-9.]+' CMakeLists.txt | cut -d' ' -f3)
DEB        = $(BUILD)/pellux_$(VERSION)_$(shell dpkg --print-architecture).deb

.PHONY: all deps test-deps build programs run test test-fast test-asan test-tsan test-release test-package deb fuzz bench install uninstall clean

all: build

# What building and running need; `make run` installs only these.
deps:
	bash scripts/install-deps.sh

# Those and what the tests, the sanitizer builds, the benchmarks and the
# package check need besides.
test-deps:
	bash scripts/install-deps.sh --test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_ARGS) $(CMAKE_ARGS)

# Configured again, so that a build first made by `make run`, before
# googletest was installed, takes the tests in.
build: test-deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

$(ASAN_BUILD)/build.ninja: | test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLUX_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(DEV_ARGS) $(CMAKE_ARGS)

# The normal build with g++, then the sanitizer build with clang, so every
# run also proves the code is warning-free under both compilers; then the
# programs as people build them for real (Release, -O3), where g++ raises
# warnings of its own; last the Debian package made from that build,
# unpacked and tried.
test: test-tsan test-asan test-fast test-release test-package

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: test-deps $(ASAN_BUILD)/build.ninja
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
	$(BUILD)/bench/ExportStreamBench $(BUILD)/bin/pellux-app 60
	$(BUILD)/bench/MachinesBench $(BUILD)/bin/pellux-app 60 40

$(TSAN_BUILD)/build.ninja: | test-deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUX_TSAN=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(DEV_ARGS) $(CMAKE_ARGS)

# The threaded parts under ThreadSanitizer.
test-tsan: test-deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t under ThreadSanitizer"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/$$t --gtest_brief=1; \
	done

$(RELEASE_BUILD)/build.ninja: | test-deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(DEV_ARGS) $(CMAKE_ARGS)

# The Release build as people make it (programs, tests, benchmarks), with
# warnings as errors. Only built: the suite runs in the builds above.
test-release: test-deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The Debian package, from the Release build (CPack stages it with a /usr
# prefix, so nothing is compiled again), written to $(DEB).
deb: test-release
	mkdir -p $(BUILD)
	cpack --config $(RELEASE_BUILD)/CPackConfig.cmake -B $(abspath $(BUILD))
	rm -rf $(BUILD)/_CPack_Packages

# The package unpacked into a temporary root: its files in place, its
# programs running; lintian's errors and warnings fail it, its notes are
# shown.
test-package: deb
	bash scripts/check-package.sh $(DEB)
	lintian --fail-on error,warning --display-info $(DEB)

# Every fuzz target for FUZZ_SECONDS seconds (clang's libFuzzer).
fuzz: test-deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Only the programs it runs, so the first page comes up before the tests
# are compiled.
run: programs
	@bash scripts/run.sh $(BUILD)

# The programs, the systemd user unit and the udev rule under PREFIX, by
# CMake's install rules (the same as `cmake --install build --prefix ...`);
# what it installed is listed in $(BUILD)/install_manifest.txt.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@command -v systemctl >/dev/null && systemctl --user daemon-reload 2>/dev/null || true
	@echo "installed in $(PREFIX); start the engine with: systemctl --user enable --now pellux"
	@echo "then put the hook into Claude Code: $(PREFIX)/bin/pellux-app --install-hook"
	@# Earlier versions wrote the unit into ~/.config, which would hide this one.
	@test ! -f $(HOME)/.config/systemd/user/pellux.service || \
	  echo "remove the older unit first: rm $(HOME)/.config/systemd/user/pellux.service"

# Removes exactly the files the last `make install` installed.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing to uninstall: no $(BUILD)/install_manifest.txt"; exit 1; }
	@command -v systemctl >/dev/null && systemctl --user disable --now pellux 2>/dev/null || true
	xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt
	@command -v systemctl >/dev/null && systemctl --user daemon-reload 2>/dev/null || true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) build-fuzz
