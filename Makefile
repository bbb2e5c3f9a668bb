# Front door. The C++ build itself is CMake + Ninja.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARV_SANITIZE=ON

.PHONY: deps build test demo bench soak fuzz fuzz-smoke clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARV_BENCH=ON -DTARV_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/bench build-bench

soak: deps
	scripts/soak build-soak

# libFuzzer targets (clang 16, ASan + UBSan) in their own build directory; not part of test.
FUZZ_SECONDS ?= 30
fuzz: deps
	CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARV_FUZZ=ON -DTARV_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)

# Every target for FUZZ_SECONDS on a copy of its seed corpus; fails on the first crash.
fuzz-smoke: fuzz
	scripts/fuzz-smoke build-fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-bench build-soak build-fuzz
