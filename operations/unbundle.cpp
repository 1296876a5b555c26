// Placeholder until this operation lands.
#include "operations/unbundle.h"

support::Error runUnbundle() { return support::makeStringError("this operation is not available yet"); }
