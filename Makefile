# make run   — install what the program needs, build it, start it
# make test  — install that and the test peers, build, run every test (plus sanitizer builds of the
#              back end, where every fuzz target replays its seeds)
# make build — install what the program needs and build it, without its tests
# make fuzz  — fuzz every reader of outside input, FUZZ_SECONDS each (default 600)
.PHONY: deps ui build run test test-backend test-sanitize test-tsan test-fuzz test-ui fuzz build-fuzz clean

JOBS ?= $(shell nproc)
# Many tests spend their time waiting on peers and time-outs: two more run at once than there are
# cores (on two cores the tests took 144 s against 196 s).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

# What the program needs, or that and the test peers; the program alone, or its tests too.
# The testing targets set both for everything they depend on.
DEPS ?=
TESTS ?= OFF
test test-backend test-sanitize test-tsan test-fuzz build-fuzz fuzz: DEPS = test
test test-backend test-sanitize test-tsan test-fuzz build-fuzz fuzz: TESTS = ON

deps:
	@bash scripts/install-deps.sh $(DEPS)

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

# Unity builds (several source files of a library compiled as one): file by file, the libraries
# took twice the compile time, as Asio's and the JSON library's templates were compiled again in
# every file.
UNITY := -DCMAKE_UNITY_BUILD=ON

build: ui
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRLQ_TESTS=$(TESTS) $(UNITY) >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/vorlantique

test: build test-backend test-sanitize test-tsan test-ui

test-backend:
	cd build && ctest --output-on-failure -j $(TEST_JOBS)

test-sanitize: ui
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRLQ_SANITIZE=ON $(UNITY) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(TEST_JOBS)

# ThreadSanitizer over the thread primitives' tests only (the rest of the back end is not built).
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRLQ_TSAN=ON -DVRLQ_BUILD_SHELL=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target owner_thread_test
	cd build-tsan && ctest --output-on-failure -j $(TEST_JOBS)

# libFuzzer targets (clang, ASan+UBSan) in build-fuzz/; fuzz/CMakeLists.txt lists them.
FUZZ_SECONDS ?= 600
build-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRLQ_FUZZ=ON -DVRLQ_BUILD_SHELL=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target vrlq_fuzz

fuzz: build-fuzz
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

# A short fuzzing run of every target (make test replays the seeds in the sanitizer build instead:
# a separate clang build of every library costs a 2-core machine minutes).
test-fuzz: build-fuzz
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh 5

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm run --silent test:unit && npm run --silent test:e2e; fi

clean:
	rm -rf build build-asan build-tsan build-fuzz ui/dist
