# make test   every test: natively (also with sanitizers and valgrind), and as the
#             32-bit and 64-bit Windows DLLs under Wine
# make demo   a demo receipt against the virtual register
# make python the Python package as a wheel with the library inside: build/python/
# make openapi docs/openapi.yaml, made by ecrlinkd from its call and problem tables
# make generated  what the header, exports/ecrlink.def, the bindings and docs/api.md
#             hold of the command list (commands/command_list.h), written by tools/generate
PRESETS := native win32 win64 native-asan
VALGRIND_TESTS := unit_tests port_tests exchange_tests

.PHONY: all deps build openapi generated test test-valgrind test-fuzz fuzz bench bench-service bench-service-floors bench-service-floors-wine bench-service-wine bench-journal bench-central soak soak-service console-screenshots demo dist python clean $(addprefix test-,$(PRESETS)) $(addprefix build-,$(PRESETS))

all: build

deps:
	@scripts/install-deps.sh

build: $(addprefix build-,$(PRESETS))

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $*

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $*

# ecrlinkd.exe's tests under Wine talk to the Linux ecrsim
test-win32 test-win64: build-native

# memcheck over the native programs that drive the library: no errors, no leaks
test-valgrind: build-native
	@for t in $(VALGRIND_TESTS); do \
	  echo "valgrind $$t"; \
	  valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	    build/native/bin/$$t --gtest_brief=1 || exit 1; \
	done

# the fuzz targets, a short pass; `make fuzz` runs each for FUZZ_SECONDS
FUZZ_SECONDS ?= 60
test-fuzz: deps
	fuzz/run.sh 10

fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

# the native suite last, so that its summary closes the run
test: test-fuzz test-valgrind test-win32 test-win64 test-native-asan test-native

# docs/openapi.yaml, made by ecrlinkd from its own call and problem tables
openapi: build-native
	build/native/bin/ecrlinkd openapi > docs/openapi.yaml

# the prototypes, the .def, the bindings' tables and stubs and docs/api.md's call table,
# from the command list; the test generated_files_current holds them to it
generated: build-native
	build/native/bin/ecrlink_generate $(CURDIR) $(CURDIR)

demo: build-native
	@scripts/demo.sh build/native/bin

# the benchmarks; writes docs/benchmarks.md
bench: build-native build-win32
	bench/run.sh

# what ecrlinkd adds to the library's exchanges; writes its section of docs/benchmarks.md
bench-service: build-native
	/usr/bin/python3 bench/service_bench.py --bin build/native/bin

# a call through ecrlinkd beside its floors (HTTP, one fdatasync, a pipe, the library), all
# measured in one run; BENCH_BUILDS="before=PROGRAM after=PROGRAM" sets builds side by side
bench-service-floors: build-native
	/usr/bin/python3 bench/service_floors.py --bin build/native/bin $(addprefix --ecrlinkd ,$(BENCH_BUILDS))

# the same, and the Windows build beside its floors under Wine, in the same rounds
bench-service-floors-wine: build-native build-win32
	tests/wine/wine_env.sh setup build/win32/wineprefix
	ECRLINKD_WINE=$(CURDIR)/build/win32/wineprefix WINEPREFIX=$(CURDIR)/build/win32/wineprefix \
	  WINEARCH=win32 WINEDEBUG=-all /usr/bin/python3 bench/service_floors.py --bin build/native/bin \
	  $(addprefix --ecrlinkd ,$(BENCH_BUILDS)) --wine build/win32/bin

# how large ecrlinkd's journal grows per call and that retention keeps it so; its section
bench-journal: build-native
	/usr/bin/python3 bench/journal_bench.py --bin build/native/bin

# the chain's central journal in a PostgreSQL 15 of its own: rows per second from 1, 10 and
# 100 shippers, the central tables' bytes per row, a call with shipping off and on, the
# lag to the central database; its section
bench-central: build-native
	/usr/bin/python3 bench/central_bench.py --bin build/native/bin

# the same first figure for ecrlinkd.exe under Wine, beside the native one; its section
bench-service-wine: build-native build-win32
	tests/wine/wine_env.sh setup build/win32/wineprefix
	ECRLINKD_WINE=$(CURDIR)/build/win32/wineprefix WINEPREFIX=$(CURDIR)/build/win32/wineprefix \
	  WINEARCH=win32 WINEDEBUG=-all /usr/bin/python3 bench/service_bench.py --bin build/native/bin \
	  --wine build/win32/bin

# 20,000 exchanges against ecrsim under a random fault script (SOAK_ARGS: --seed S ...)
soak: build-native
	build/native/bin/ecrlink_soak --ecrsim build/native/bin/ecrsim $(SOAK_ARGS)

# 1,000 receipts through ecrlinkd under faults and kills (SOAK_SERVICE_ARGS: --seed S ...)
soak-service: build-native
	/usr/bin/python3 tests/ecrlinkd/soak_service.py --ecrlinkd build/native/bin/ecrlinkd \
	  --ecrsim build/native/bin/ecrsim $(SOAK_SERVICE_ARGS)

# The console's pictures in docs/console/, taken by its browser test.
console-screenshots: build-native
	CONSOLE_SCREENSHOTS=$(CURDIR)/docs/console ECRLINKD=$(CURDIR)/build/native/bin/ecrlinkd ECRSIM=$(CURDIR)/build/native/bin/ecrsim \
	  /usr/bin/python3 -m pytest -q -c tests/ecrlinkd/pytest.ini tests/ecrlinkd/test_console.py tests/ecrlinkd/test_console_journal.py

# The Win32 build for Windows users: DLL, header, .def, import library, ecrctl.exe,
# ecrlinkd.exe with its documentation (service, console, OpenAPI, register profile), an
# example config and ecrsim's profile, the receipt example and the Pascal unit.
dist: build-win32 build-win64
	@for p in win32 win64; do \
	  rm -rf build/dist/$$p && cmake --install build/$$p --prefix build/dist/$$p --strip >/dev/null && \
	  scripts/dist-docs.sh build/dist/$$p && \
	  mkdir -p build/dist/$$p/examples build/dist/$$p/pascal && \
	  cp examples/receipt.c examples/ecrlinkd.json build/dist/$$p/examples/ && cp bindings/pascal/ecrlink.pas build/dist/$$p/pascal/ && \
	  cp tools/ecrsim/profile.json build/dist/$$p/examples/ecrsim-profile.json && \
	  (cd build/dist/$$p && cmake -E tar cf ../ecrlink-$$p.zip --format=zip .) || exit 1; \
	done
	@mv build/dist/ecrlink-win32.zip build/ecrlink.zip; mv build/dist/ecrlink-win64.zip build/ecrlink64.zip
	@echo "build/ecrlink.zip build/ecrlink64.zip"

# The wheel, built offline by the system's python3 (setuptools and wheel from Debian);
# `pip install build/python/ecrlink-*.whl` into any environment then needs nothing else.
python: build-native
	rm -rf build/python
	ECRLINK_LIBRARY=$(CURDIR)/build/native/bin/libecrlink.so /usr/bin/python3 -m pip wheel \
	  --no-build-isolation --no-index --no-deps --no-cache-dir -q -w build/python ./bindings/python
	@ls build/python/*.whl

clean:
	rm -rf build
