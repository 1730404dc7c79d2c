# Top-level entry points: `make run` and `make test` set everything up on a
# fresh Debian machine (missing packages, configure, build) before they act.
# The sub-makes of the build say nothing of the folders they enter.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Warnings are errors with CI set, or WERROR=ON (.ci/run sets it).
WERROR := $(if $(CI),ON,OFF)
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
EXPLORE_DIR ?= build-explore
EXPLORE_TIME ?= 300

.PHONY: run test demo coverage build configure bootstrap clean sanitize fuzz explore

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DNERK_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The board page in the browser; `make run ARGS="--no-ui --until 5s"` for the
# headless runner, ARGS="--port 9000" and the like for the model's other
# options. It builds only the model and the ARM images, not the tests,
# quietly: one line of progress, the build's output in a log shown only
# when the build fails.
run: configure
	@echo "make run: building the firmware and the board model (the first build takes a minute or two)"
	@scripts/quiet-build.sh $(BUILD_DIR) $(JOBS) s3cev40-sim $(BUILD_DIR)/make-run.log
	@scripts/run.sh $(BUILD_DIR) $(ARGS)

# Headless demonstration: a scripted ride, a picture of every page and the console.
demo: build
	@scripts/demo.sh $(BUILD_DIR) out/demo

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERK_SANITIZE=ON \
	  -DNERK_WERROR=$(WERROR) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS)

# Every fuzz harness (tests/fuzz) under libFuzzer for FUZZ_TIME seconds each,
# built with clang (the bootstrap installs it for this target only);
# FUZZ_NAMES="scenario_parser ..." for some of them.
fuzz:
	@scripts/bootstrap.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERK_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_harnesses
	@scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_TIME) $(FUZZ_NAMES)

# The explorer: rider sessions on the firmware under libFuzzer, guided by the
# firmware's own coverage, for EXPLORE_TIME seconds on JOBS cores; findings
# as scenarios in $(EXPLORE_DIR)/explore/findings (docs/fuzzing.md).
explore:
	@scripts/bootstrap.sh fuzz
	@cmake -S . -B $(EXPLORE_DIR) -DCMAKE_BUILD_TYPE=Release -DNERK_EXPLORE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(EXPLORE_DIR) -j $(JOBS) --target fuzz_explorer
	@scripts/explore.sh $(EXPLORE_DIR) $(EXPLORE_TIME) $(JOBS)

# Line coverage of the firmware by its tests and scenarios: the HTML report
# in $(BUILD_DIR)/coverage/index.html.
coverage: build
	@JOBS=$(JOBS) scripts/coverage.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(EXPLORE_DIR)
