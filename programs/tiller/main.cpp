// tiller, the console command: prepares its process and hands the whole
// command line to the core package's command line interface. Its statements
// are in __main__.py beside this file.
#include "programs/host/host.h"

#include "tiller_statements.h"

VK_HOST_MAIN("tiller", kTillerStatements, ::vk::host::OnParentExit::kRunOn)
