# make demo   set-up, build, run the main job
# make test   set-up, build, the whole test suite
# make bench  set-up, build, the benchmarks in bench/
SHELL := /bin/bash
ROOT := $(CURDIR)
PY := $(ROOT)/.venv/bin/python
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release

.PHONY: setup build test demo bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@if [ ! -f build/build.ninja ]; then \
		echo "[build] configuring build/ with CMake"; \
		cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$(PY) >/dev/null; \
	fi
	@set -o pipefail; cmake --build build -j $(JOBS) 2>&1 | tee build/build.log \
		| awk -f scripts/build_progress.awk || { cat build/build.log; exit 1; }

test: build
	@ctest --test-dir build --output-on-failure
	@bin/python -m pytest -q tests

demo: build
	@bin/python tests/fixtures/stock_db/load.py demo
	@bin/python examples/demo.py

bench: build
	@$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt \
		2> >(grep -v "is ignored: it is neither a file" >&2)
	@set -e; for b in bench/bench_*.py; do echo "== $$b"; bin/python $$b; done

clean:
	rm -rf build app/*/*.so app/*/*/*.so app/api app/common/constituents_pb2_grpc.py bench/floor/*.so
