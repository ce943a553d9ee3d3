// stoker, the build runner: loads the core package and runs the build
// script named by its first argument. Its statements are in __main__.py
// beside this file.
#include "programs/host/host.h"

#include "stoker_statements.h"

VK_HOST_MAIN("stoker", kStokerStatements, ::vk::host::OnParentExit::kEnd)
