#pragma once

// pybind11 calls _PyThreadState_UncheckedGet, which only interpreters before 3.13 define. The
// interpreter loads extensions with RTLD_NOW, so a strong reference would make a 3.13 import
// fail in the dynamic loader before the init function can refuse the interpreter with its
// version message. A weak reference resolves normally under 3.12. The build force-includes this
// header into every binding file, since one strong reference anywhere makes the symbol strong.
#pragma weak _PyThreadState_UncheckedGet
