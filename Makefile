# The two commands of the README: `make run` and `make test`.
BUILD ?= build
PORT ?= 7411
# One job per core, but no more than one per 1.5 GB of memory: a compile of
# our larger units peaks at about 1.2 GB.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemTotal:/ {print int($$2 / 1572864)}' /proc/meminfo); \
          [ "$$m" -ge 1 ] 2>/dev/null || m=1; [ "$$m" -lt "$$n" ] && n=$$m; echo $$n)
SHIM_BIN := /var/cache/kicad-trelvo/bin
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench sanitize clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	PATH=$(SHIM_BIN):$$PATH $(BUILD)/kicad-trelvo/kicad-trelvo --port $(PORT)

# A test held up by a KiCad that stops answering ends after 20 minutes, and a
# failed test runs once more: a real KiCad under Xvfb on a loaded machine now
# and then starts too late. A test that fails twice fails the run; the run ends
# by naming every test that needed its second try, so a flaky one is seen.
test: build
	cd $(BUILD) && PATH=$(SHIM_BIN):$$PATH bash $(CURDIR)/scripts/ctest-retries.sh --output-on-failure --timeout 1200 --repeat until-pass:2 -j $(JOBS)

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTRELVO_SANITIZE=ON -DTRELVO_BENCH=OFF"

clean:
	rm -rf $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do PATH=$(SHIM_BIN):$$PATH $$b; done
