# Thin wrapper: every target installs what is missing, configures and builds.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTARNDNS_WERROR=ON
endif

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_PARALLEL ?= 2
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan

.PHONY: all deps configure build run test bench clean fuzz-build fuzz sanitize tsan
.PHONY: format-check

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/apps/resolver-daemon/tarndnsd run -c examples/tarndnsd.toml

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@bash scripts/install-deps.sh bench
	@bash bench/run-all.sh $(BUILD_DIR)

# libFuzzer programs (clang-16, ASan + UBSan) in their own build directory;
# `make fuzz` runs each for FUZZ_SECONDS, FUZZ_PARALLEL at a time.
fuzz-build:
	@bash scripts/install-deps.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNDNS_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# The unit tests built with ASan + UBSan (g++), in their own build directory;
# the end-to-end suites are left to `make test`.
sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNDNS_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '^e2e\.'

# Fails, listing them, when tracked .cpp/.hpp files differ from .clang-format.
format-check: deps
	@bash scripts/check-format.sh

# Everything built with ThreadSanitizer (g++) in its own build directory:
# the unit tests and the end-to-end suites that serve many clients at once
# (scripts/run-tsan.sh); any report fails the run.
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNDNS_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@bash scripts/run-tsan.sh $(TSAN_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
