# Every target sets itself up on a fresh machine: it finds Python 3.12, makes the virtual
# environment, installs the build tools and the project, and rebuilds only what changed.
VENV ?= .venv
NUMPY ?= numpy>=1.26
EXTRAS ?= test,gym,pettingzoo,demo,video,ray
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
SOURCES := pyproject.toml CMakeLists.txt $(shell find env bindings python -type f 2>/dev/null)
# Extra scikit-build-core settings for the build, e.g. -Ccmake.define.NAME=VALUE.
BUILD_SETTINGS ?=

.PHONY: test demo lint format bench bench-cluster bench-train sanitize fuzz train train-test train-all \
	train-venv clean \
	recipes recipes-skrl recipes-sb3 recipes-supersuit run-recipes

test: $(VENV)/.installed $(VENV)/reference-build/.built
	$(PY) -m pytest $(PYTEST_ARGS)

demo: $(VENV)/.installed
	$(PY) -m scoutgrid demo $(DEMO_ARGS)

# Style checks that change nothing: ruff's lint and format rules for the Python, clang-format for
# the C++. `make format` applies both. The tools sit in a small venv of their own, pinned by the
# lint extra, so the check needs no build.
LINT_VENV := .venv-lint
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
lint: $(LINT_VENV)/.installed
	$(LINT_VENV)/bin/ruff check .
	$(LINT_VENV)/bin/ruff format --check .
	$(LINT_VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

format: $(LINT_VENV)/.installed
	$(LINT_VENV)/bin/ruff check --fix .
	$(LINT_VENV)/bin/ruff format .
	$(LINT_VENV)/bin/clang-format -i $(CXX_SOURCES)

$(LINT_VENV)/.installed: pyproject.toml
	@test -x $(LINT_VENV)/bin/python || "$$(tools/find-python312)" -m venv $(LINT_VENV)
	$(LINT_VENV)/bin/python -m pip install -q --disable-pip-version-check \
		$$($(LINT_VENV)/bin/python -c 'import tomllib; \
		print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"])')
	touch $@

bench: $(VENV)/.installed
	$(PY) bench/run.py $(BENCH_ARGS)
	$(PY) bench/observation_bench.py
	$(PY) bench/maps_bench.py

# The sharded batch and the rollout workers on simulated Ray nodes of this machine against the
# local object (~6 min), then the PPO example's training through 1 and 3 rollout workers, in the
# train venv (~8 min; TRAINING_BENCH_ARGS are its options).
bench-cluster: $(VENV)/.installed
	$(PY) bench/cluster_bench.py $(BENCH_ARGS)
	$(MAKE) --no-print-directory $(TRAIN_VENV)/.installed VENV=$(TRAIN_VENV) EXTRAS=$(TRAIN_EXTRAS)
	$(TRAIN_VENV)/bin/python bench/training_bench.py $(TRAINING_BENCH_ARGS)

$(VENV)/.deps: pyproject.toml
	@test -x $(PY) || "$$(tools/find-python312)" -m venv $(VENV)
	echo "$(NUMPY)" > $(VENV)/constraints.txt
	$(PIP) install -q -c $(VENV)/constraints.txt "$(NUMPY)" scikit-build-core pybind11==3.1.0
	$(PIP) install -q -c $(VENV)/constraints.txt --no-build-isolation \
		-Cbuild-dir=$(VENV)/cmake-build $(BUILD_SETTINGS) ".[$(EXTRAS)]"
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PIP) install -q --no-deps --no-build-isolation -Cbuild-dir=$(VENV)/cmake-build \
		$(BUILD_SETTINGS) .
	touch $@

# The check of the core against its plain reference (tests/native/reference_check.cpp, which
# tests/test_reference.py runs) and of the kernels' 16-lane layout on any CPU
# (tests/native/sixteen_lanes_check.cpp, run by tests/test_instruction_sets.py), built with CMake
# in the venv beside the module's build, with the module's flags; REFERENCE_SETTINGS adds CMake
# definitions.
REFERENCE_SETTINGS ?=
REFERENCE_SOURCES := CMakeLists.txt $(shell find env tests/native -type f 2>/dev/null)

$(VENV)/reference-build/.built: $(VENV)/.deps $(REFERENCE_SOURCES)
	cmake -S . -B $(VENV)/reference-build -DCMAKE_BUILD_TYPE=Release \
		-DSCOUTGRID_REFERENCE_CHECK=ON -DPython_EXECUTABLE="$(abspath $(PY))" \
		-Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" $(REFERENCE_SETTINGS) >/dev/null
	cmake --build $(VENV)/reference-build --target scoutgrid_reference_check \
		scoutgrid_sixteen_lanes_check --parallel
	touch $@

# The whole suite against a build checked by ASan and UBSan, in its own venv, the reference check
# built with the same sanitizers; any report aborts the run. The interpreter is not instrumented, so the ASan runtime the module links is preloaded,
# with libstdc++ right behind it so that ASan finds the real __cxa_throw. Leak checks (which would
# flag the interpreter's own memory at exit) are left to `make fuzz`. --capture=sys lets a report
# reach the terminal instead of pytest's captured stderr, which an abort discards.
SANITIZE_VENV := .venv-sanitize
SANITIZERS ?= address,undefined
sanitize:
	$(MAKE) --no-print-directory $(SANITIZE_VENV)/.installed \
		$(SANITIZE_VENV)/reference-build/.built VENV=$(SANITIZE_VENV) \
		BUILD_SETTINGS="-Ccmake.define.SCOUTGRID_SANITIZE=$(SANITIZERS) -Cinstall.strip=false" \
		REFERENCE_SETTINGS="-DSCOUTGRID_SANITIZE=$(SANITIZERS)"
	module=$$($(SANITIZE_VENV)/bin/python -c \
		'import importlib.util as u; print(u.find_spec("_core_global").origin)') && \
	asan=$$(ldd "$$module" | awk '/libasan/ {print $$3; exit}') && \
	stdcxx=$$(ldd "$$module" | awk '/libstdc\+\+/ {print $$3; exit}') && \
	LD_PRELOAD="$$asan $$stdcxx" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	SCOUTGRID_SANITIZED=1 $(SANITIZE_VENV)/bin/python -m pytest --capture=sys $(PYTEST_ARGS)

# The core without Python under libFuzzer, ASan and UBSan, for FUZZ_SECONDS; fuzz/run sets up clang.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run

# The PPO example's whole training loop alone on this machine's cores, as it ships and with the
# update overlapped, against the target of 2.0e5 agent-steps/s (~7 min; BENCH_TRAIN_ARGS are its
# options). Run it on a quiet machine: it prints the parallel capacity beside every run.
bench-train:
	$(MAKE) --no-print-directory $(TRAIN_VENV)/.installed VENV=$(TRAIN_VENV) EXTRAS=$(TRAIN_EXTRAS)
	$(TRAIN_VENV)/bin/python bench/trainer_bench.py $(BENCH_TRAIN_ARGS)

# The PPO example in its own venv (JAX on the CPU, a few hundred MB): trains for the budget in
# TRAIN_ARGS (--minutes 10 by default) and writes the policy and its learning curve to train-out/.
# train-test checks that a short seeded run learns to explore more than random actions.
TRAIN_VENV := .venv-train
TRAIN_EXTRAS := train,ray,test
train:
	$(MAKE) --no-print-directory $(TRAIN_VENV)/.installed VENV=$(TRAIN_VENV) EXTRAS=$(TRAIN_EXTRAS)
	$(TRAIN_VENV)/bin/python examples/ppo.py $(TRAIN_ARGS)

train-test:
	$(MAKE) --no-print-directory $(TRAIN_VENV)/.installed VENV=$(TRAIN_VENV) EXTRAS=$(TRAIN_EXTRAS)
	$(TRAIN_VENV)/bin/python -m pytest tests/test_training.py tests/test_frontier_guide.py $(PYTEST_ARGS)

# Every map family for TRAIN_ALL_STEPS agent-steps each (about 10 minutes of a quiet 15-core
# machine), into train-out/FAMILY/, and the table of their held-out results. A step budget makes
# the results independent of the machine's load, which only makes the runs take longer; they do
# not depend on the number of threads either, so `make -j4 train-all` trains the families at once.
TRAIN_FAMILIES := open caves rooms hazard_field
TRAIN_ALL_STEPS ?= 64000000
train-all: $(addprefix train-out/,$(addsuffix /results.json,$(TRAIN_FAMILIES)))
	$(TRAIN_VENV)/bin/python examples/train_table.py $(addprefix train-out/,$(TRAIN_FAMILIES))

# The venv first, once, whatever -j says.
train-out/%/results.json: FORCE | train-venv
	$(TRAIN_VENV)/bin/python examples/ppo.py --maps $* --out train-out/$* \
		--total-steps $(TRAIN_ALL_STEPS) $(TRAIN_ARGS)

train-venv:
	$(MAKE) --no-print-directory $(TRAIN_VENV)/.installed VENV=$(TRAIN_VENV) EXTRAS=$(TRAIN_EXTRAS)

FORCE:

# The recipes of examples/recipes/, a few seconds each, every stack in a venv of its own:
# skrl on JAX (about 0.9 GB), SB3 with PyTorch's CUDA build from PyPI (about 5.4 GB), SuperSuit
# (about 0.1 GB).
recipes: recipes-skrl recipes-sb3 recipes-supersuit

recipes-skrl:
	$(MAKE) --no-print-directory run-recipes STACK=skrl EXTRAS=recipes-skrl

recipes-sb3:
	$(MAKE) --no-print-directory run-recipes STACK=sb3 EXTRAS=sb3

recipes-supersuit:
	$(MAKE) --no-print-directory run-recipes STACK=supersuit EXTRAS=recipes-supersuit

run-recipes:
	$(MAKE) --no-print-directory .venv-recipes-$(STACK)/.installed VENV=.venv-recipes-$(STACK) \
		EXTRAS=$(EXTRAS)
	for recipe in examples/recipes/$(STACK)_*.py; do \
		.venv-recipes-$(STACK)/bin/python $$recipe || exit 1; done

clean:
	rm -rf .venv .venv-* build
