// Verifying (-verify): every structural fault of each input, found by reading it whole.
//
// A damaged or hand-assembled bundle is otherwise found only when a program fails to load
// on a GPU. Verification reads every byte a bundle file consists of and names each fault it
// finds: header entries that reach beyond the file or overlap, an ID given twice, bytes after
// the last bundle that no entry covers, text markers without their partner, compressed
// bundles whose sizes or hash do not match, and IDs that name no valid target. IDs that
// bundling accepts but that break the target-ID rules (features in order, signed, none left
// out for one processor in one ID and given in another) are warnings: the file reads well.
// It writes nothing and changes no file.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

// Writes each finding to standard error as it is found, one line after the program name
// (request.settings().toolPath) and "error: " for a fault or "warning: " for a warning, each
// "'<file>': <place>: <what is wrong>" (an archive member's file reads "lib.a(member.o)"), in
// input order. Success when no input has a fault (warnings or not); otherwise
// support::reportedFailure(), since every line is out already.
support::Error runVerify(const RunRequest& request);
