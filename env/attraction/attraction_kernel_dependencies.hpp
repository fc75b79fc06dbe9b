#pragma once

// Everything the attraction kernels use from outside their own headers. A translation unit that
// compiles the kernels for a wider target includes this first, so that these headers' inline
// functions and templates are compiled for the baseline: the linker keeps one copy of each for
// the whole module, which must run on every CPU.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/distance_rule.hpp"
#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/lanes.hpp"
#include "env/read_ahead.hpp"
#include "env/state_view.hpp"
