# make test: install the packages, configure, build and run every test.
# make demo: install the packages, build and run the service on the demonstration source.
BUILD ?= build
WERROR ?= OFF
SANITIZE ?= OFF
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTANDEMIA_WERROR=$(WERROR) -DTANDEMIA_SANITIZE=$(SANITIZE)

.PHONY: all deps configure build test demo bench format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

demo: build
	@echo "The service program is not built yet: the libraries and tests are built, nothing to run."

format:
	find lib platform service tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
