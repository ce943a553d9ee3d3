# The two commands of this repository:
#   make demo   build the demo project with the system's tools
#   make test   run the whole test suite
# Both install the Python packages of requirements.lock that are missing or
# at another version (a quick check, pip only when something differs), then
# configure and build the modules and programs (incrementally) first.

PYTHON ?= python3
BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

export PYTHONPATH := $(CURDIR)/corepkg$(if $(PYTHONPATH),:$(PYTHONPATH))
export VELK_TOOLS_DIR := $(abspath $(BUILD))/tools

.PHONY: all deps build demo test clean

all: build

deps:
	@$(PYTHON) scripts/ensure-deps requirements.lock

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/tiller build examples/demo

test: build
	$(PYTHON) -m pytest -n $(JOBS) tests

clean:
	rm -rf $(BUILD)
