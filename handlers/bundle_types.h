// The -type table: what each file type holds, which form its bundles take, and the reader
// or writer for a file of that type.
//
// The -type value names what the files hold; it decides the on-disk form. Text kinds keep
// bundles between comment lines of their own language; bit code, precompiled headers and AST
// files use the binary container; objects and archives are probed, because an "object"
// input that is no object file still has to travel, and then it travels in binary form.
// Operations never compare type codes: they ask this table.
#pragma once

#include "handlers/bundle_reader.h"
#include "handlers/bundle_writer.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

// Success for a known -type value; the invalid-argument error the tool reports otherwise.
support::Error checkFileType(std::string_view type);

// Success when every one of `bundleIDs` can be stored in a bundle file of `type` and read
// back as it was given (text markers cannot hold a line break or the magic).
support::Error checkBundleIDsStorable(std::string_view type,
                                      std::span<const std::string> bundleIDs);

// Whether files of `type` may be object files, whose bundles are sections (so the object-copy
// program may write the output by name).
bool typeMayBeObject(std::string_view type);
// Whether an input of `type` may be an archive of bundled objects, unbundled member by member.
bool typeMayBeArchive(std::string_view type);

// The reader of `input` as a file of type `type`; for types that may be objects the input
// decides between the object and the binary form. `input` must outlive the reader. Fails
// for an unknown type (invalid-argument code).
support::Expected<std::unique_ptr<BundleReader>>
makeBundleReader(std::string_view type, const support::MemoryBuffer& input);

// The writer of the bundle file `settings` asks for, of type settings.type; for types that
// may be objects the host input `decidingInput` chooses the form. `hostIndex` is the host
// target's position among settings.targets, if there is one. `settings` must outlive the
// writer. Fails for an unknown type.
support::Expected<std::unique_ptr<BundleWriter>>
makeBundleWriter(const RunSettings& settings, std::optional<std::size_t> hostIndex,
                 const support::MemoryBuffer& decidingInput);
