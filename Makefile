# make test   every test, natively and as the Win32 DLL under Wine
# make demo   a demo receipt against the virtual register
PRESETS := native win32

.PHONY: all deps build test demo clean $(addprefix test-,$(PRESETS)) $(addprefix build-,$(PRESETS))

all: build

deps:
	@scripts/install-deps.sh

build: $(addprefix build-,$(PRESETS))

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $*

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $*

test: $(addprefix test-,$(PRESETS))

demo: deps
	@echo "The demo arrives with the virtual register's command-line tools."

clean:
	rm -rf build
