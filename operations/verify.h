// Verifying (-verify): every structural fault of each input, found by reading it whole.
//
// A damaged or hand-assembled bundle is otherwise found only when a program fails to load
// on a GPU. Verification reads every byte a bundle file consists of and names each fault it
// finds: header entries that reach beyond the file or overlap, an ID given twice, bytes after
// the last bundle that no entry covers, text markers without their partner, compressed
// bundles whose sizes or hash do not match, and IDs that name no valid target. It writes
// nothing and changes no file.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

// Success when every input is sound; otherwise one message per fault, each
// "<file>: <place>: <what is wrong>" (an archive member's file reads "lib.a(member.o)"), in
// input order and, within an input, in the order met.
support::Error runVerify(const RunRequest& request);
