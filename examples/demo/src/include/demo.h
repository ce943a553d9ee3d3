/*
 * Declares demo_run, which takes no arguments, and brings in the demo's configuration macros.
 */
#pragma once
#include "detail/config.h"

int demo_run(void);
