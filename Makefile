# The two entry points: `make run` starts the assistant, `make test` runs the
# tests. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test run bench clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# With the overlay; VOCORA_CONSOLE_UI=1 make run gives the console shell.
run: build
	./target/Vocora.app/Contents/MacOS/Vocora

bench: build
	bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) target
