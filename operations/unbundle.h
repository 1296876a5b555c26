// Unbundling: one bundle file into one output per requested target.
#pragma once

#include "support/error.h"

support::Error runUnbundle();
