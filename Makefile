# Every target sets itself up on a fresh machine: it finds Python 3.12, makes the virtual
# environment, installs the build tools and the project, and rebuilds only what changed.
VENV ?= .venv
NUMPY ?= numpy>=1.26
EXTRAS ?= test,gym,pettingzoo,demo
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
SOURCES := pyproject.toml CMakeLists.txt $(shell find env bindings python -type f 2>/dev/null)

.PHONY: test demo bench clean

test: $(VENV)/.installed
	$(PY) -m pytest $(PYTEST_ARGS)

demo: $(VENV)/.installed
	$(PY) -m scoutgrid demo $(DEMO_ARGS)

bench: $(VENV)/.installed
	$(PY) bench/run.py $(BENCH_ARGS)

$(VENV)/.deps: pyproject.toml
	@test -x $(PY) || "$$(tools/find-python312)" -m venv $(VENV)
	echo "$(NUMPY)" > $(VENV)/constraints.txt
	$(PIP) install -q -c $(VENV)/constraints.txt "$(NUMPY)" scikit-build-core pybind11==3.1.0
	$(PIP) install -q -c $(VENV)/constraints.txt --no-build-isolation \
		-Cbuild-dir=$(VENV)/cmake-build ".[$(EXTRAS)]"
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PIP) install -q --no-deps --no-build-isolation -Cbuild-dir=$(VENV)/cmake-build .
	touch $@

clean:
	rm -rf .venv .venv-* build
