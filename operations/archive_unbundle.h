// Archive unbundling: an archive of bundled objects into one device archive per target.
#pragma once

#include "support/error.h"

support::Error runArchiveUnbundle();
