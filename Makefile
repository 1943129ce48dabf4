# The two entry points: `make run` starts the assistant, `make test` runs the
# tests. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

TSAN_BUILD ?= build-tsan

.PHONY: setup setup-run configure build build-program install uninstall test test-tsan run bench fuzz format format-check clean

setup:
	@bash scripts/setup test

# What building and running the program needs, without the tests' packages.
setup-run:
	@bash scripts/setup run

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: setup $(BUILD)/build.ninja
	@grep -q '^VOCORA_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt && \
	  grep -q '^VOCORA_BENCH:BOOL=ON$$' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DVOCORA_TESTS=ON -DVOCORA_BENCH=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, in its bundle (the shortcut and the user unit beside
# it), without the tests and benchmarks: a build folder made here leaves
# them out, so it needs none of their packages; `make test` adds them.
build-program: setup-run
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVOCORA_TESTS=OFF -DVOCORA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target Vocora vocora_service_unit

# Vocora as a desktop program under PREFIX: the bundle, the desktop entry,
# the icon and the systemd user unit (scripts/install says where each goes).
PREFIX ?= $(HOME)/.local

install: build-program
	bash scripts/install install "$(PREFIX)"

uninstall:
	bash scripts/install uninstall "$(PREFIX)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit and integration tests under ThreadSanitizer, in a build folder of
# their own, then the desktop tests of the sound path and of the portal's
# hotkeys. Every process, the program and the stand-ins the tests start as
# well, writes its reports into $(TSAN_BUILD)/tsan/: any report fails the run.
TSAN_DESKTOP ?= ^(platform/(MicCapture|KeptMic|SpeakerPlayback)|app/PortalBinary)\.
TSAN_DESKTOP_TARGETS ?= Vocora vocora_service_unit t_platform_mic_dtest t_platform_playback_dtest t_app_portal_hotkeys_dtest
# `make install` forks make from an instrumented process, which the
# sanitizer's shadow memory makes run out of memory; it starts no thread of
# ours.
TSAN_SKIP ?= ^resources/Install\.
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCORA_TSAN=ON \
	  -DVOCORA_BENCH=OFF $(CMAKE_FLAGS)

test-tsan: setup $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests integration_tests $(TSAN_DESKTOP_TARGETS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && status=0 && \
	  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp log_path=$(TSAN_REPORTS)/report" && \
	  { ctest --output-on-failure -j $(JOBS) --timeout 600 -L 'unit|integration' -E '$(TSAN_SKIP)' || status=1; } && \
	  { ctest --output-on-failure --no-tests=error --timeout 600 -L desktop -R '$(TSAN_DESKTOP)' || status=1; } && \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; status=1; fi; \
	  exit $$status

# With the overlay; VOCORA_CONSOLE_UI=1 make run gives the console shell. The
# pinned Codex CLI comes last on PATH, so a user's own codex wins.
run: build-program
	PATH="$$PATH:$(CURDIR)/third_party/codex-0.177.3/bin" ./target/Vocora.app/Contents/MacOS/Vocora

bench: build
	bash scripts/bench $(BUILD)

# The fuzz targets under tests/fuzz, built with clang under ASan and UBSan
# in a folder of their own, each run for FUZZ_SECONDS.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOCORA_FUZZ=ON -DVOCORA_TESTS=OFF -DVOCORA_BENCH=OFF

fuzz: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The tracked C++ files in the layout .clang-format gives; format-check fails on drift.
format: setup
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format-14 -i

format-check: setup
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format-14 --dry-run --Werror

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) target
