// The detailed listings (-list-format=table and -list-format=json) of an inspected input.
//
// The table is for people at a terminal: a header line, then per bundle one row (offset,
// stored size, payload kind, hash, ID) and one indented line with the ID as parsed and what
// else is worth knowing (compression, the host placeholder). The JSON document is for
// programs; docs/listing.md describes its schema. Both are pure functions of the input.
#pragma once

#include "operations/inspect.h"

#include <functional>
#include <string>
#include <string_view>

// Where a listing goes, piece by piece: the table row by row, the JSON document bundle by
// bundle, so that neither is ever held whole (a file of a million bundles makes a listing of
// hundreds of megabytes).
using ListingSink = std::function<void(std::string_view)>;

void writeListingTable(const InputDetail& input, const ListingSink& write);
// One JSON document and a newline. Texts that are not valid UTF-8 (IDs, names) appear with
// each malformed byte replaced by U+FFFD, beside a hex field holding their exact bytes, so
// that the document always parses and nothing is lost.
void writeListingJson(const InputDetail& input, const ListingSink& write);

// The listings as one text.
std::string formatListingTable(const InputDetail& input);
std::string formatListingJson(const InputDetail& input);
