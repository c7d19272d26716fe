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
# The whole suite runs a second time on the other CPU engine, the one that is
# not the default (sim::kDefaultEngine; boardsim --version names both).
test: build
	@scripts/test-report $(LOGS)/test.log --preset default -j $(JOBS)
	@other=$$($(BUILD)/sim/boardsim --version | sed -n 's/.* with --engine \([a-z]*\))$$/\1/p'); \
	  test -n "$$other" || { echo "make test: boardsim --version names no other engine"; exit 1; }; \
	  echo "make test: the same tests on the other CPU engine (BOARDSIM_ENGINE=$$other)"; \
	  BOARDSIM_ENGINE=$$other scripts/test-report $(LOGS)/test-$$other.log --preset default \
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
