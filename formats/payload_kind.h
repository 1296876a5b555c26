// What a code object is, told from its first bytes.
//
// A bundle's contents are whatever the compiler produced for one target: an ELF code object
// (a host object, an AMDGPU or CUDA binary), bit-coded IR (bare, or behind the wrapper header
// that some platforms put around it), a SPIR-V module, an archive of objects, or source text.
// Inspection names that kind without parsing further than the first few bytes, so that a user
// can see at once whether a bundle holds what its ID promises.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

enum class PayloadKind { Empty, Elf, Bitcode, WrappedBitcode, SpirV, Archive, Text, Other };

struct PayloadInfo {
  PayloadKind kind = PayloadKind::Empty;
  // For PayloadKind::Elf: the identification and the e_type and e_machine fields.
  bool elf64 = false;
  std::endian order = std::endian::little;
  std::uint16_t elfType = 0;
  std::uint16_t elfMachine = 0;
};

// How many leading bytes describePayload looks at; it never needs more.
inline constexpr std::size_t payloadProbeSize = 512;

// The kind of the payload that begins with `prefix` (its first payloadProbeSize bytes, or all
// of it when shorter). Text is valid UTF-8 without control characters other than white
// space; a prefix that stops inside a multi-byte character still counts as text.
PayloadInfo describePayload(std::string_view prefix);

// "empty", "elf", "bitcode", "wrapped-bitcode", "spirv", "archive", "text" or "other".
std::string_view payloadKindName(PayloadKind kind);
// "rel", "exec", "dyn", "core", or the number in decimal for the others.
std::string elfTypeName(std::uint16_t type);
// The usual short name of an ELF machine ("x86-64", "amdgpu", "cuda", ...), or the number in
// decimal for machines not named here.
std::string elfMachineName(std::uint16_t machine);

} // namespace support
