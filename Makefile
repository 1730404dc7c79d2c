# Top-level entry points: `make run` and `make test` set everything up on a
# fresh Debian machine (missing packages, configure, build) before they act.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)

.PHONY: run test demo coverage build configure bootstrap clean

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DNERK_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The board page in the browser; `make run ARGS=--no-ui` for the headless
# runner, ARGS="--port 9000" and the like for the model's other options.
# It builds only the model and the ARM images, not the tests, quietly: the
# build's output goes to a log, shown only when the build fails.
run: configure
	@echo "make run: building the firmware and the board model"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target s3cev40-sim >$(BUILD_DIR)/make-run.log 2>&1 || \
	  { tail -n 30 $(BUILD_DIR)/make-run.log; echo "make run: the build failed (all of it in $(BUILD_DIR)/make-run.log)"; exit 1; }
	@scripts/run.sh $(BUILD_DIR) $(ARGS)

# Headless demonstration: a scripted ride, a picture of every page and the console.
demo: build
	@scripts/demo.sh $(BUILD_DIR) out/demo

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Line coverage of the firmware by its tests and scenarios: the HTML report
# in $(BUILD_DIR)/coverage/index.html.
coverage: build
	@JOBS=$(JOBS) scripts/coverage.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
