// Placeholder until this operation lands.
#include "operations/bundle.h"

support::Error runBundle() { return support::makeStringError("this operation is not available yet"); }
