# make run   — install what is missing, build, start the program
# make test  — install what is missing, build, run every test (plus sanitizer builds of the back end)
# make build — build without running
.PHONY: deps ui build run test test-backend test-sanitize test-tsan test-ui clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

build: ui
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/vorlantique

test: build test-backend test-sanitize test-tsan test-ui

test-backend:
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize: ui
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRLQ_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the thread primitives' tests only (the rest of the back end is not built).
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRLQ_TSAN=ON -DVRLQ_BUILD_SHELL=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target owner_thread_test
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm run --silent test:unit && npm run --silent test:e2e; fi

clean:
	rm -rf build build-asan build-tsan ui/dist
