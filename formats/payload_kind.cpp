// Telling code objects apart by their magic numbers.
#include "formats/payload_kind.h"

#include "formats/byte_io.h"
#include "formats/elf_format.h"
#include "formats/object_file.h"
#include "formats/utf8.h"

#include <array>
#include <optional>

namespace support {
namespace {

// Sorts a blob into a kind by running a fixed sequence of tests on its leading bytes, where the
// first match wins: the ELF magic, the other four-byte magics, the archive check, and text only
// after those. describePayload drives the sequence and hands ELF input to describeElf, which alone
// fills in the class, byte order, type and machine. The name functions at the end turn the results
// into words for display.
constexpr std::string_view bitcodeMagic{"BC\xc0\xde", 4};
// The wrapper header's magic 0x0B17C0DE, stored little-endian.
constexpr std::string_view wrappedBitcodeMagic{"\xde\xc0\x17\x0b", 4};
// SPIR-V's magic word 0x07230203 in either byte order.
constexpr std::string_view spirvLittle{"\x03\x02\x23\x07", 4};
constexpr std::string_view spirvBig{"\x07\x23\x02\x03", 4};

// The class and byte order from e_ident, then e_type and e_machine, which lie at the same
// place in both classes.
std::optional<PayloadInfo> describeElf(std::string_view prefix) {
  const std::optional<elf::Identity> identity = elf::readIdentity(prefix);
  if (!identity)
    return std::nullopt;
  // The identity has to come first, since its byte order decides how the two 16-bit fields are
  // decoded.
  const ByteReader reader(prefix, identity->order);
  const Expected<std::uint16_t> type = reader.u16(elf::fileHeader64.type.offset);
  const Expected<std::uint16_t> machine = reader.u16(elf::fileHeader64.machine.offset);
  // A prefix may end inside these fields: 19 bytes hold e_type at 16 but only half of e_machine at
  // 18, and the result is then nothing rather than a half-filled ELF description.
  if (!type || !machine)
    return std::nullopt;
  PayloadInfo info;
  info.kind = PayloadKind::Elf;
  info.elf64 = identity->is64;
  info.order = identity->order;
  info.elfType = *type;
  info.elfMachine = *machine;
  return info;
}

bool looksLikeText(std::string_view prefix) {
  std::size_t i = 0;
  while (i < prefix.size()) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    if (c < 0x80) {
      const bool space = c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      if ((c < 0x20 && !space) || c == 0x7f)
        return false;
      ++i;
      continue;
    }
    const std::size_t length = support::utf8SequenceLength(prefix.substr(i));
    // This must be tested before the index advances: utf8Incomplete is SIZE_MAX, and adding it
    // would wrap the index back by one. Everything before the cut character has already passed.
    if (length == utf8Incomplete)
      return true;
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

struct MachineName {
  std::uint16_t machine;
  std::string_view name;
};

// The machines a bundle of our field is likely to hold code for.
constexpr std::array<MachineName, 14> machineNames{{
    {3, "i386"},
    {8, "mips"},
    {20, "ppc"},
    {21, "ppc64"},
    {22, "s390"},
    {40, "arm"},
    {43, "sparcv9"},
    {62, "x86-64"},
    {183, "aarch64"},
    {190, "cuda"},
    {224, "amdgpu"},
    {243, "riscv"},
    {247, "bpf"},
    {258, "loongarch"},
}};

} // namespace

PayloadInfo describePayload(std::string_view prefix) {
  PayloadInfo info;
  // Without this return an empty prefix would reach looksLikeText, whose loop never runs, and be
  // called text.
  if (prefix.empty())
    return info;
  if (prefix.starts_with(elf::magic)) {
    if (std::optional<PayloadInfo> elf = describeElf(prefix))
      return *elf;
    // The ELF magic matched but the header is malformed or cut short; the ELF fields keep their
    // defaults.
    info.kind = PayloadKind::Other;
  } else if (prefix.starts_with(bitcodeMagic)) {
    info.kind = PayloadKind::Bitcode;
  } else if (prefix.starts_with(wrappedBitcodeMagic)) {
    info.kind = PayloadKind::WrappedBitcode;
  } else if (prefix.starts_with(spirvLittle) || prefix.starts_with(spirvBig)) {
    info.kind = PayloadKind::SpirV;
  } else if (identifyBinary(prefix) == BinaryKind::Archive) {
    // An archive's magic is itself plain ASCII, so text has to be tried after it. The substr caps
    // the scan even when the caller passes a whole payload.
    info.kind = PayloadKind::Archive;
  } else if (looksLikeText(prefix.substr(0, payloadProbeSize))) {
    info.kind = PayloadKind::Text;
  } else {
    info.kind = PayloadKind::Other;
  }
  return info;
}

std::string_view payloadKindName(PayloadKind kind) {
  switch (kind) {
  case PayloadKind::Empty:
    return "empty";
  case PayloadKind::Elf:
    return "elf";
  case PayloadKind::Bitcode:
    return "bitcode";
  case PayloadKind::WrappedBitcode:
    return "wrapped-bitcode";
  case PayloadKind::SpirV:
    return "spirv";
  case PayloadKind::Archive:
    return "archive";
  case PayloadKind::Text:
    return "text";
  case PayloadKind::Other:
    break;
  }
  return "other";
}

std::string elfTypeName(std::uint16_t type) {
  switch (type) {
  case 1:
    return "rel";
  case 2:
    return "exec";
  case 3:
    return "dyn";
  case 4:
    return "core";
  default:
    return std::to_string(type);
  }
}

std::string elfMachineName(std::uint16_t machine) {
  for (const MachineName& entry : machineNames)
    if (entry.machine == machine)
      return std::string(entry.name);
  // Unlisted machines stay distinguishable by number, such as 9999 giving "9999".
  return std::to_string(machine);
}

} // namespace support
