// Bundling: N inputs, one per target, into one bundle file.
#pragma once

#include "support/error.h"

support::Error runBundle();
