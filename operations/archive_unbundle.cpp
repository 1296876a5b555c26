// Placeholder until this operation lands.
#include "operations/archive_unbundle.h"

support::Error runArchiveUnbundle() { return support::makeStringError("this operation is not available yet"); }
