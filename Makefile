# Front door. Everything else lives in CMake; this file only makes sure the
# Debian packages are there and then drives the presets.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all build test demo bench fuzz clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# In CI (CI=true) the host part is built and tested a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/; run
# `make test CI=true` to do the same here.
test: build
	ctest --preset default -j $(JOBS)
	@if [ "$(CI)" = true ]; then \
	  echo "make test: host tests again under ASan and UBSan (preset asan, build-asan/)"; \
	  cmake --preset asan && \
	  cmake --build --preset asan -j $(JOBS) && \
	  ctest --preset asan -j $(JOBS); \
	fi

demo: build
	scripts/demo $(BUILD)

bench: build
	JOBS=$(JOBS) scripts/bench $(BUILD)

fuzz: bootstrap
	scripts/fuzz

clean:
	rm -rf $(BUILD) build-asan build-fuzz out
