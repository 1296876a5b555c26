// Listing (-list): the bundle IDs of one bundle file on standard output, one per line, or,
// with -list-format, every bundle's details as a table or a JSON document.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

support::Error runList(const RunRequest& request);
