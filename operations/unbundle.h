// Unbundling: one bundle file into one output per requested target.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

support::Error runUnbundle(const RunRequest& request);
