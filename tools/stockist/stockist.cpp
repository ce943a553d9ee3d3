// The stockist module: the core package's PlatformManager under this
// module's name.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"

VK_MODULE(stockist, m) {
    vk::from_import_into(m, "velk.core.platform", "PlatformManager");
}
