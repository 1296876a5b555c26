// Bundling: N inputs, one per target, into one bundle file.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

support::Error runBundle(const RunRequest& request);
