// The blankslate module: an empty package init module. It defines and
// imports nothing, so a star import of it adds no name.
#include <pybind11/pybind11.h>

#include "common/module_init.h"

VK_MODULE(blankslate, /*m*/) {}
