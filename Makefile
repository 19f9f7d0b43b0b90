# The two commands: `make demo` and `make test`. Both install what is
# missing, configure and build in Release.
BUILD    ?= build
ASANDIR  ?= build-asan
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The builds below run make again inside CMake's build folder; its
# "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build demo test test-sanitize bench fuzz soak sensitivity clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@sh tools/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE soak_long

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(ASANDIR) -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BUILD_VIEWER=OFF >/dev/null
	@cmake --build $(ASANDIR) -j $(JOBS)
	@cd $(ASANDIR) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) -L 'unit|sanitize'

# Benchmarks of the hot path against FFTW's own transform.
bench: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@sh tools/bench.sh $(BUILD)

# The long kill soak (a short one runs in `make test`).
soak: build
	@cd $(BUILD) && ctest --output-on-failure -L soak_long

# Recovered fraction of injected pulses and trains against their strength,
# beside an ideal detector (a few minutes; not part of `make test`).
SENSITIVITY_OUT ?= sensitivity
sensitivity: build
	@$(BUILD)/bin/cv_sensitivity --out $(SENSITIVITY_OUT)

# Every fuzz target for FUZZ_MINUTES each (default 1).
FUZZ_MINUTES ?= 1
fuzz: deps
	@sh fuzz/run.sh $(FUZZ_MINUTES)

clean:
	rm -rf $(BUILD) $(ASANDIR)
