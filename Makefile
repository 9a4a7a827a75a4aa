# Two commands set everything up on a fresh Debian machine:
#   make run    build and run the main program
#   make test   build and pass every test (also under ASan+UBSan)
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= 2
CMAKE_ARGS ?=

.PHONY: all deps build run test test-fast test-asan bench clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLUX_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS)

# The normal build with g++, then the sanitizer build with clang, so every
# run also proves the code is warning-free under both compilers.
test: test-fast test-asan

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Benchmarks, on demand: figures are printed, never asserted.
bench: build
	$(BUILD)/bench/StatusLineBench $(BUILD)/PelluxCLI/pellux 300
	$(BUILD)/bench/ClaudeProviderBench 200
	$(BUILD)/bench/CodexProviderBench
	$(BUILD)/bench/OTelReceiverBench 5 2
	$(BUILD)/bench/EngineBench $(BUILD)/PelluxApp/pellux-app 60

run: build
	@bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
