# Two commands do all set-up on a fresh machine:
#   make run   - install dependencies, build, start the window (or explain how to use varnel-cli)
#   make test  - install dependencies, build, run every test through ctest
#   make fuzz  - build the fuzz targets (clang, sanitizers) and run each FUZZ_SECONDS seconds
#   make windows       - cross-build varnel-cli.exe and the Windows test programs (build/windows)
#   make test-windows  - run them under Wine, plus the end-to-end pack comparison with the Linux build
#   make windows-dist  - Qt for Windows (once, cached), varnel.exe, and the zip for players in dist/
#   make test-windows-gui - that zip under Wine and Xvfb: the window, a run through it, the keys
PRESET ?= default
BUILD_DIR := build/$(PRESET)
FUZZ_SECONDS ?= 60

# Qt for Windows is built once per machine, outside the checkout.
VARNEL_WINDOWS_CACHE ?= $(HOME)/.cache/varnel/windows-deps
export VARNEL_WINDOWS_CACHE

.PHONY: all deps configure build test test-asan fuzz run cli bench screenshots clean deps-windows windows test-windows \
        deps-windows-qt windows-gui windows-dist test-windows-gui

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

# Qt for Windows from Debian's qt6-base source, with Debian's Linux moc/rcc/uic
# (the Linux packages of `deps`); about an hour on two cores the first time.
deps-windows-qt: deps deps-windows
	@./scripts/build-windows-qt.sh "$(VARNEL_WINDOWS_CACHE)"

# build/windows-gui: varnel.exe, varnel-cli.exe and the window driver plugin.
windows-gui: deps-windows-qt
	@VARNEL_WINDOWS_QT="$$(./scripts/build-windows-qt.sh "$(VARNEL_WINDOWS_CACHE)" --prefix)" \
	  cmake --preset windows-gui >/dev/null
	@nice -n 5 cmake --build --preset windows-gui

windows-dist: windows-gui
	@./scripts/windows-dist.sh build/windows-gui "$$(./scripts/build-windows-qt.sh "$(VARNEL_WINDOWS_CACHE)" --prefix)" dist

# Not in .ci/run (the Qt build alone is longer than CI can spend): run it before
# every change to the window or the Windows build is handed in.
test-windows-gui: windows-dist configure
	@cmake --build --preset $(PRESET) --target varnel-cli varnel-e2e-mods
	@./scripts/test-windows-gui.sh

run: build
	@./scripts/run.sh $(BUILD_DIR)

bench: build
	@./scripts/run-bench.sh $(BUILD_DIR)

screenshots: build
	@./scripts/screenshots.sh

clean:
	rm -rf build dist
