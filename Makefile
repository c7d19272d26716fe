# Front door. Everything else lives in CMake; this file only makes sure the
# Debian packages are there and then drives the presets.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Each step's whole output is kept here; the terminal gets progress and
# results (scripts/step, scripts/test-report).
LOGS  ?= $(BUILD)/logs
export MAKEFLAGS += --no-print-directory

.PHONY: all build test demo bench fuzz clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@scripts/step $(LOGS)/configure.log configure cmake --preset default
	@scripts/step $(LOGS)/build.log build cmake --build --preset default -j $(JOBS)

# In CI (CI=true) the host part is built and tested a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/; run
# `make test CI=true` to do the same here.
#
# The suite runs a second time on the dynarmic CPU engine (the default is
# libunicorn), the whole of it.
test: build
	@scripts/test-report $(LOGS)/test.log --preset default -j $(JOBS)
	@echo "make test: the same tests on the dynarmic CPU engine (BOARDSIM_ENGINE=dynarmic)"
	@BOARDSIM_ENGINE=dynarmic scripts/test-report $(LOGS)/test-dynarmic.log --preset default \
	  -j $(JOBS)
	@if [ "$(CI)" = true ]; then \
	  echo "make test: host tests again under ASan and UBSan (preset asan, build-asan/)"; \
	  scripts/step $(LOGS)/asan-configure.log "asan configure" cmake --preset asan && \
	  scripts/step $(LOGS)/asan-build.log "asan build" cmake --build --preset asan -j $(JOBS) && \
	  scripts/test-report $(LOGS)/asan-test.log --preset asan -j $(JOBS); \
	fi

demo: build
	@scripts/demo $(BUILD)

bench: build
	@JOBS=$(JOBS) scripts/bench $(BUILD)

fuzz: bootstrap
	scripts/fuzz

clean:
	rm -rf $(BUILD) build-asan build-fuzz out
