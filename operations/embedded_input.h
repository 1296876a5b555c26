// An input of -embedded: a linked program, a shared library or an object file, mapped, opened
// as an object file, with the bundle files its sections carry.
//
// Listing, unbundling and verifying embedded bundles all start from here, so that each of
// them sees the same bundles in the same order and names each one the same way.
#pragma once

#include "formats/object_file.h"
#include "handlers/embedded_bundles.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <memory>
#include <string>
#include <string_view>

struct EmbeddedInput {
  // Mapped, never read whole: a library of gigabytes costs the pages its bundles lie in.
  std::unique_ptr<support::MemoryBuffer> buffer;
  std::unique_ptr<support::ObjectFile> object;
  embedded::EmbeddedScan scan;
};

// Fails when the file cannot be read or is no object file this tool reads (the message then
// names the file), or a section of it lies outside the file.
support::Expected<EmbeddedInput> openEmbeddedInput(const std::string& name);

// An error for the first damaged bundle header of `input` (named `name`) that looks like a
// header: listing or unbundling past it would pass its code over in silence.
support::Error refuseDamaged(std::string_view name, const EmbeddedInput& input);

// How messages name an embedded bundle or a damaged one: "app(.bramo_fatbin at byte 4096)",
// the way archive members are named "lib.a(kernels.o)"; the section name is cut as every
// name read from a file is in a report.
std::string embeddedPlace(std::string_view file, std::string_view section,
                          std::uint64_t fileOffset);
