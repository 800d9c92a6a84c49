// Everything a family binding source needs: argument binding and conversion,
// error raising, the interpreter-lock guard, NumPy views and output arrays,
// the Image core and the registration hooks. See python/src/README.md.
#pragma once

#include "frame/args.hpp"
#include "frame/array_borrow.hpp"
#include "frame/borrow.hpp"
#include "frame/gil.hpp"
#include "frame/native_class.hpp"
#include "image/image.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"
#include "frame/pyerr.hpp"
#include "frame/registry.hpp"
#include "frame/run_kernel.hpp"
