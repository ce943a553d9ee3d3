/*
 * Holds the demo's compile-time settings, a buffer size fixed at 256.
 */
#pragma once
#define DEMO_BUFFER_SIZE 256
