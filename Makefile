# Two entry points: `make run` and `make test`. Everything they need is installed by scripts/install-deps.
JOBS ?= $(shell nproc)

.PHONY: deps deps-packages test run build-test build-release bench fuzz tsan clean format format-all

# The packages and the tests' npm peers; the program's own build needs the packages only.
deps:
	scripts/install-deps

deps-packages:
	scripts/install-deps --packages-only

# A build folder is configured once; after that the build itself runs CMake again whenever a
# CMakeLists.txt or a globbed folder changed, so a build with nothing to do costs no configure.
build-test: deps
	[ -f build/test/build.ninja ] || cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNIC_SANITIZE=ON -DVARNIC_TESTS=ON
	cmake --build build/test -j $(JOBS)

# Tests run two more at a time than there are cores: several of the longest spend their time
# waiting on the program's own limits (a store that stalls, a platform that stays silent).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

test: build-test
	cd build/test && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

build-release: deps-packages
	[ -f build/release/build.ninja ] || cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	build/release/app/varnic-connect

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=OFF -DVARNIC_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# libFuzzer over the MessagePack reader, the client's handshake record and the sealed-frame
# opener, 60 s from the committed corpus (kept as committed: new inputs go to build/fuzz/corpus);
# then over the door's reading of requests split into pieces, 60 s too. Built by clang 16 apart
# from the CMake builds: g++ has no libFuzzer, and the macro lets clang see libstdc++ 12's
# <expected>. Every source is compiled apart into $(FUZZ_OUT)/obj (so `make -j` compiles them side
# by side, and ccache may hold them). The test run builds both targets from these very lists
# (tests/support/fuzz_targets_test.sh), with the regular compiler and tests/support/fuzz_driver.cpp in
# libFuzzer's place where clang is missing, so a source that moves breaks a test.
FUZZ_OUT ?= build/fuzz
FUZZ_CXX ?= clang++-16
FUZZ_SANITIZE ?= -fsanitize=fuzzer,address,undefined
FUZZ_COMPAT ?= -D__cpp_concepts=202002L -Wno-macro-redefined
FUZZ_DRIVER ?=
FUZZ_TIME ?= 60
FUZZ_FLAGS = -std=c++2b -g -O1 $(FUZZ_SANITIZE) $(FUZZ_COMPAT) -Isrc -Itests/support -Itests/vmcontrol/fuzz
FUZZ_SOURCES = $(wildcard src/base/*.cpp src/base/json/*.cpp src/crypto/*.cpp) src/vmcontrol/permissions/permissions.cpp \
	src/vmcontrol/crypto/crypto.cpp \
	$(wildcard src/vmcontrol/wire/*.cpp) src/vmcontrol/secure/handshake.cpp src/vmcontrol/secure/nonce.cpp \
	tests/vmcontrol/fuzz/handshake_link_stubs.cpp tests/vmcontrol/fuzz/fuzz_msgpack_reader.cpp $(FUZZ_DRIVER)
FUZZ_OBJECTS = $(patsubst %.cpp,$(FUZZ_OUT)/obj/%.o,$(FUZZ_SOURCES))

# The door's target: the server's own sources (its socket stream replaced by the target's own
# over the input's pieces) and what they link of base, crypto, the local listeners and the
# WebSocket framer.
HTTP_FUZZ_SERVER = content_type handler header http_date memory_writer request \
	response_writer server server_body server_listener server_poller server_writer site_rules url
HTTP_FUZZ_SOURCES = $(wildcard src/base/*.cpp src/base/json/*.cpp src/crypto/*.cpp src/net/ws/*.cpp src/net/local/*.cpp) \
	$(foreach f,$(HTTP_FUZZ_SERVER),src/net/http/$(f).cpp) tests/net/http/fuzz/fuzz_http_door.cpp $(FUZZ_DRIVER)
HTTP_FUZZ_OBJECTS = $(patsubst %.cpp,$(FUZZ_OUT)/obj/%.o,$(HTTP_FUZZ_SOURCES))

$(FUZZ_OUT)/obj/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -MMD -MP -c $< -o $@
-include $(sort $(FUZZ_OBJECTS:.o=.d) $(HTTP_FUZZ_OBJECTS:.o=.d))

$(FUZZ_OUT)/fuzz_msgpack_reader: $(FUZZ_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $^ -o $@ -lpthread -lssl -lcrypto

$(FUZZ_OUT)/fuzz_http_door: $(HTTP_FUZZ_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $^ -o $@ -lpthread -lssl -lcrypto

.PHONY: fuzz-targets
fuzz-targets: $(FUZZ_OUT)/fuzz_msgpack_reader $(FUZZ_OUT)/fuzz_http_door

fuzz: deps fuzz-targets
	@mkdir -p $(FUZZ_OUT)/corpus $(FUZZ_OUT)/corpus_http_door
	$(FUZZ_OUT)/fuzz_msgpack_reader -max_total_time=$(FUZZ_TIME) -max_len=4096 $(FUZZ_OUT)/corpus tests/vmcontrol/fuzz/corpus/msgpack_reader
	$(FUZZ_OUT)/fuzz_http_door -max_total_time=$(FUZZ_TIME) -max_len=2048 $(FUZZ_OUT)/corpus_http_door tests/net/http/fuzz/corpus

# ThreadSanitizer over the VM-control library, the storage accounts, the TLS stream and the
# tunnels, what they link and their tests. Not part of `make test`: ThreadSanitizer and
# AddressSanitizer cannot share one build. -Wno-tsan quiets GCC's note on the fences inside
# Asio's headers, which are not our code; tests/support/tsan.supp says what it passes over.
TSAN_FLAGS = -fsanitize=thread -g -O1 -Wno-tsan
TSAN_TEST_DIRS = vmcontrol vmserver/accounts crypto tunnels
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNIC_TESTS=ON \
		-DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build/tsan $(foreach d,$(TSAN_TEST_DIRS),--target tests/$(d)/all) -j $(JOBS)
	set -e; for t in $$(for d in $(TSAN_TEST_DIRS); do find build/tsan/tests/$$d -maxdepth 1 -name '*_tests' -type f -perm -u+x; done | sort); do \
		echo "== $$t"; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/support/tsan.supp" $$t; done

clean:
	rm -rf build

# The house style (.clang-format): `make format` formats the lines changed against main (what
# the test run checks), `make format-all` every C++ file of src, app, tests and bench.
format:
	scripts/format

format-all:
	scripts/format --all
