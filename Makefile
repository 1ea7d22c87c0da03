# make test: install the packages, configure, build and run every test.
# make demo: install the packages, build and run the service on the demonstration source.
# make vestamor: build and start the configuration program.
# make screenshots: a PNG of every screen and dialog of the configuration program into SHOTS.
# make fuzz: build the fuzz targets with clang and run each for FUZZ_SECONDS.
BUILD ?= build
WERROR ?= OFF
SANITIZE ?= OFF
# TSAN=ON: a ThreadSanitizer build (with SANITIZE=OFF), best in a folder of its own (BUILD=).
TSAN ?= OFF
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# More for ctest, e.g. CTEST_ARGS="--repeat until-fail:3" or "-R Pipe".
CTEST_ARGS ?=

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
# All targets by default; FUZZ_TARGETS="json rowset" picks some.
FUZZ_TARGETS ?=

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTANDEMIA_WERROR=$(WERROR) -DTANDEMIA_SANITIZE=$(SANITIZE) \
  -DTANDEMIA_TSAN=$(TSAN)
# Reports that are no races of this code (tests/tsan.supp says which); the other sanitizers
# ignore it.
export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: all deps configure build test demo vestamor screenshots bench fuzz format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_ARGS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

DEMO_ROOT ?= $(BUILD)/demo-root

# A fresh copy of examples/demo each time: what a previous run changed is not carried over.
demo: build
	rm -rf $(DEMO_ROOT) && mkdir -p $(DEMO_ROOT) && cp examples/demo/*.json $(DEMO_ROOT)/
	@echo
	@echo "Tandemia service on the demonstration source (stop it with Ctrl+C)"
	@echo "  data root:  $(abspath $(DEMO_ROOT))"
	@echo "  logs:       $(abspath $(DEMO_ROOT))/Logs"
	@echo "  websocket:  ws://127.0.0.1:8089/"
	@echo "  a display:  python3 -m websockets ws://127.0.0.1:8089/   then type   getAppointments(101,0)"
	@echo "  configure:  make vestamor                      (another terminal, this computer)"
	@echo "              VESTAMOR_DATA_ROOT=/tmp/vos make vestamor   (the program's logs in /tmp/vos/Logs)"
	@echo "              make vestamor VESTAMOR_ARGS=\"-host user@HOST\"   (from another computer"
	@echo "              over ssh; there TandemiaService must be on the ssh user's PATH; VOS_SSH"
	@echo "              replaces ssh)"
	@echo
	$(BUILD)/TandemiaService --data-root $(abspath $(DEMO_ROOT))

# The configuration program; it finds the service of `make demo` on this computer. VESTAMOR_DATA_ROOT
# picks the folder of its logs; VESTAMOR_ARGS="-host HOST" reaches another computer over ssh.
vestamor: configure
	cmake --build $(BUILD) -j $(JOBS) --target VestamorOS
	$(BUILD)/VestamorOS $(VESTAMOR_ARGS)

SHOTS ?= $(BUILD)/screenshots

# 1280 x 800, offscreen, with a small sample configuration; no service needed.
screenshots: configure
	cmake --build $(BUILD) -j $(JOBS) --target vestamor_screenshots
	$(BUILD)/tests/vestamor_screenshots $(abspath $(SHOTS))

# Each target works on a copy of its corpus in the build folder; a crash stops with its input
# saved there as crash-*, to be added to fuzz/corpus/<target>/ once fixed.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTANDEMIA_FUZZ=ON -DTANDEMIA_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@set -e; targets="$(FUZZ_TARGETS)"; \
	if [ -z "$$targets" ]; then \
	  targets=$$(cd $(FUZZ_BUILD)/fuzz && ls fuzz_* | sed 's/^fuzz_//'); fi; \
	for t in $$targets; do \
	  echo "== fuzz $$t for $(FUZZ_SECONDS) s"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts/$$t; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=25 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t/ \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

format:
	find lib platform service tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
