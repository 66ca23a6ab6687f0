# Top-level entry points on a fresh machine: `make run` builds and runs both
# programs on a generated sample, `make test` builds and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build run test test-sanitize format-check install clean

all: build

deps:
	@scripts/deps.sh

# Everything, with the Python module (for the system python3).
build: deps
	cmake -S . -B $(BUILD) -DVESK_WERROR=ON -DVESK_PYTHON=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD) -DVESK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vesk_subcol vesk_circle kyt
	BUILD=$(BUILD) scripts/run-sample.sh

# Everything the build makes (programs, kyt's manual page, the Python
# package) into PREFIX.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DVESK_WERROR=ON -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every C++ file as the root's .clang-format lays it out.
format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
