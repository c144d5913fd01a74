# Two commands matter: `make run` (install, build, start a local trial server) and
# `make test` (build and run every test).
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc)

WEB_SOURCES := $(shell find web/src web/public web/index.html web/package.json web/vite.config.ts web/tsconfig.json -type f 2>/dev/null)

.PHONY: all build deps web run test test-unit test-web asan tsan stock-maps check-locks clean

all: build

deps:
	@bash tools/install-deps.sh

web/dist/index.html: $(WEB_SOURCES) | deps
	@cd web && npm run --silent build

web: web/dist/index.html

build: deps web
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash tools/run-local.sh $(BUILD_DIR)/velmora-room

test: build check-locks
	@cd web && npm test --silent
	@cd tests/e2e && VELMORA_BINARY=$(abspath $(BUILD_DIR))/velmora-room npm test --silent
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# The room hub's lock rules, checked by Clang's thread-safety analysis (syntax only).
check-locks: deps
	@bash tools/check-locks.sh

# The unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer.
asan: deps web
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON"

tsan: deps web
	@TSAN_OPTIONS="suppressions=$(abspath tests/tsan.supp) $$TSAN_OPTIONS" $(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON"

stock-maps: deps
	@bash tools/stockmaps/generate.sh

clean:
	rm -rf $(BUILD_DIR) web/dist
