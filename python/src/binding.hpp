// Everything a family binding source needs: argument binding and conversion,
// error raising, the interpreter-lock guard, NumPy views and output arrays,
// the Image core and the registration hooks. See python/src/README.md.
#pragma once

#include "args.hpp"
#include "gil.hpp"
#include "image.hpp"
#include "numpy_api.hpp"
#include "numpy_view.hpp"
#include "pyerr.hpp"
#include "registry.hpp"
#include "run_kernel.hpp"
