#pragma once
// `SpawnedProcess` lives with the other helpers for real programs; this name stays for the tests
// that include it.
#include "support/process.h"
