# Two entry points: `make run` and `make test`. Everything they need is installed by scripts/install-deps.
JOBS ?= $(shell nproc)

.PHONY: deps test run build-test build-release bench clean

deps:
	scripts/install-deps

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNIC_SANITIZE=ON -DVARNIC_TESTS=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	build/release/app/varnic-connect

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=OFF -DVARNIC_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
