# The two everyday commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= 2
BUILD := build
EXE := $(BUILD)/tevak-jianying-bridge
MINGW := x86_64-w64-mingw32-g++-posix

.PHONY: deps build run test windows windows-test unicode-tables bench fuzz sanitize tsan clean format

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	@cmake --preset dev >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(EXE)

# The Windows executable, cross-built with MinGW-w64, and dist/ with a zip of it and the
# per-user installer.
windows: deps
	@[ -f build-windows/CMakeCache.txt ] || cmake --preset windows >/dev/null
	@cmake --build build-windows -j $(JOBS) --target tevak-jianying-bridge
	@bash scripts/package-windows.sh

# The Windows build and its tests under Wine.
windows-test: deps
	@JOBS=$(JOBS) bash scripts/windows-test.sh

# The module graph's check, every test through CTest, then each fuzz target briefly over its
# seed corpus and the inputs that once failed, then the Windows leg, then clang's
# thread-safety analysis of both builds' sources (it needs the Windows build's generated files).
test: build
	@python3 scripts/check-module-graph.py
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@bash scripts/fuzz.sh 10
	@JOBS=$(JOBS) bash scripts/windows-test.sh
	@python3 scripts/check-thread-safety.py $(JOBS)

# Regenerates the Unicode tables of the Windows build from the system's ICU.
unicode-tables: build
	@cmake --build $(BUILD) --target generate_unicode_tables
	@$(BUILD)/generate_unicode_tables agent/common/unicode_data.inc

bench:
	@bash scripts/install-deps.sh --bench
	@cmake --preset release >/dev/null
	@cmake --build build-release -j $(JOBS) --target bridge_bench tevak-jianying-bridge
	@bash bench/run.sh build-release

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer (the executable the end-to-end tests start is the instrumented one).
sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS (default 120) over the committed seed corpus.
FUZZ_SECONDS ?= 120
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

format:
	@clang-format -i $$(git ls-files 'agent/*.cpp' 'agent/*.h' 'tests/*.cpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan build-fuzz build-windows dist
