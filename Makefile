# Two commands do all set-up on a fresh machine:
#   make run   - install dependencies, build, start the window (or explain how to use varnel-cli)
#   make test  - install dependencies, build, run every test through ctest
#   make fuzz  - build the fuzz targets (clang, sanitizers) and run each FUZZ_SECONDS seconds
#   make windows       - cross-build varnel-cli.exe and the Windows test programs (build/windows)
#   make test-windows  - run them under Wine, plus the end-to-end pack comparison with the Linux build
PRESET ?= default
BUILD_DIR := build/$(PRESET)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test test-asan fuzz run cli bench screenshots clean deps-windows windows test-windows

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@./scripts/run-tests.sh $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

fuzz: deps
	@cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build/fuzz
	@./scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The Windows libraries are built once from Debian's source packages and kept
# in build/windows-deps (a second run only checks their versions).
deps-windows:
	@./scripts/install-deps.sh --windows
	@nice -n 5 ./scripts/build-windows-deps.sh

windows: deps-windows
	@cmake --preset windows-mingw >/dev/null
	@nice -n 5 cmake --build --preset windows-mingw

# The Linux build's varnel-cli and Mods-folder generator take part in the
# end-to-end comparison.
test-windows: windows configure
	@cmake --build --preset $(PRESET) --target varnel-cli varnel-e2e-mods
	@./scripts/test-windows.sh

run: build
	@./scripts/run.sh $(BUILD_DIR)

bench: build
	@./scripts/run-bench.sh $(BUILD_DIR)

screenshots: build
	@./scripts/screenshots.sh

clean:
	rm -rf build
