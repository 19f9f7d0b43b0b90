# The two commands: `make demo` and `make test`. Both install what is
# missing, configure and build in Release.
BUILD    ?= build
ASANDIR  ?= build-asan
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
# Extra CMake options for every configure (CI: -DCV_WERROR=ON).
CMAKE_FLAGS ?=
# The builds below run make again inside CMake's build folder; its
# "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build demo test test-sanitize bench fuzz soak sensitivity sizing catalog-bench sifting validation package sign project-server project project-stop campaign clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@sh tools/demo.sh $(BUILD)

# The suite includes the bundles' tests and a short campaign on the
# project, so it makes the bundles, signs them and builds BOINC's server first.
test: build package project-server sign
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE soak_long

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(ASANDIR) -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BUILD_VIEWER=OFF $(CMAKE_FLAGS) >/dev/null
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

# The candidate catalogue's ingest rate: 10,000 results into SQLite and into
# a PostgreSQL server of its own (a few minutes; not part of `make test`).
catalog-bench: build
	@sh tools/catalog/bench.sh $(BUILD)

# The catalogue's injection campaign: recordings with known pulses and
# trains, split, searched twice, validated, ingested; one table.
sifting: build
	@python3 tools/catalog/sifting.py $(BUILD)

# Results of the search built and run in different ways must validate as
# equivalent, tampered results must not (several minutes; not part of
# `make test`). Variant builds go to build-validation/.
VALIDATION_OUT ?= $(BUILD)/validation
validation: build
	@sh tools/validate/validation.sh $(BUILD) $(VALIDATION_OUT)

# Processor time of whole searches against the work unit's size, for
# sizing a project's work units (about five minutes; not part of `make test`).
sizing: build
	@sh tools/sizing.sh $(BUILD) sizing

# Every fuzz target for FUZZ_MINUTES each (default 1).
FUZZ_MINUTES ?= 1
fuzz: deps
	@sh fuzz/run.sh $(FUZZ_MINUTES)

# The bundles for volunteers and project operators: dist/corvane_<version>_<platform>/
# and .tar.gz, for x86_64-pc-linux-gnu and aarch64-unknown-linux-gnu (see README, Deploying).
PKGDIR ?= build-pkg
DIST   ?= dist
package: deps
	@sh tools/package/make_package.sh $(PKGDIR) $(DIST) $(JOBS)

# The bundles' signatures (DIST/signatures/<bundle>/NAME.sig, and the public key)
# by the operator's code-signing key in CV_SIGNING_DIR (default
# ~/.corvane-signing, made on first use), which never goes to the project.
sign: package project-server
	@sh tools/package/sign.sh $(DIST)

# A Corvane project on this machine (README, Running a project): BOINC's
# server built once into /opt/corvane-boinc/server (CV_BOINC_SERVER), the
# project in /var/tmp/corvane-project (CV_PROJECT_BASE), everything that
# talks in a network namespace that holds only loopback.
project-server: deps
	@sh tools/project/build-server.sh

project: build package project-server sign
	@CV_BIN=$(abspath $(BUILD))/bin bash tools/project/project.sh up $(DIST)

project-stop:
	@bash tools/project/project.sh stop

# A recording through the project to the catalogue on three hosts, one of
# them cheating, with faults injected (about ten minutes; not part of `make test`).
campaign: build package project-server sign
	@CV_BIN=$(abspath $(BUILD))/bin CV_DIST=$(abspath $(DIST)) bash tools/project/campaign.sh

clean:
	rm -rf $(BUILD) $(ASANDIR) $(PKGDIR) $(DIST)
