# make test   every test, natively and as the Win32 DLL under Wine
# make demo   a demo receipt against the virtual register
PRESETS := native win32

.PHONY: all deps build test test-native test-win32 demo clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@for p in $(PRESETS); do cmake --preset $$p >/dev/null && cmake --build --preset $$p || exit 1; done

test-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $*
	ctest --preset $*

test: test-native test-win32

demo: deps
	@echo "The demo arrives with the virtual register's command-line tools."

clean:
	rm -rf build
