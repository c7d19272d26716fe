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

test: build
	ctest --preset default -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/bench $(BUILD)

fuzz: bootstrap
	scripts/fuzz

clean:
	rm -rf $(BUILD) out
