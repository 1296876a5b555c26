// Triple parsing and the host's own triple. The spelling table follows the names that
// compilers and binutils print for each architecture; docs/triples.md lists the rules.
#include "targets/triple.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace {

using Arch = Triple::Arch;

// Matching is exact and case-sensitive, and no spelling appears twice, so the order of rows does
// not affect a lookup. The bare ARM names sit here because parseArmFamily accepts a name only with
// a version after it. The array's size is written by hand and must change with the rows.
constexpr std::array<std::pair<std::string_view, Arch>, 50> archSpellings = {{
    {"x86_64", Arch::X86_64},
    {"amd64", Arch::X86_64},
    {"x86_64h", Arch::X86_64},
    {"i386", Arch::X86},
    {"i486", Arch::X86},
    {"i586", Arch::X86},
    {"i686", Arch::X86},
    {"aarch64", Arch::AArch64},
    {"arm64", Arch::AArch64},
    {"aarch64_be", Arch::AArch64BE},
    {"powerpc", Arch::PowerPC},
    {"ppc", Arch::PowerPC},
    {"powerpcle", Arch::PowerPCLE},
    {"ppcle", Arch::PowerPCLE},
    {"powerpc64", Arch::PowerPC64},
    {"ppc64", Arch::PowerPC64},
    {"powerpc64le", Arch::PowerPC64LE},
    {"ppc64le", Arch::PowerPC64LE},
    {"riscv32", Arch::RiscV32},
    {"riscv64", Arch::RiscV64},
    {"mips", Arch::Mips},
    {"mipseb", Arch::Mips},
    {"mipsisa32r6", Arch::Mips},
    {"mipsel", Arch::MipsEL},
    {"mipsisa32r6el", Arch::MipsEL},
    {"mips64", Arch::Mips64},
    {"mips64eb", Arch::Mips64},
    {"mipsisa64r6", Arch::Mips64},
    {"mips64el", Arch::Mips64EL},
    {"mipsisa64r6el", Arch::Mips64EL},
    {"s390x", Arch::SystemZ},
    {"systemz", Arch::SystemZ},
    {"sparc", Arch::Sparc},
    {"sparcv9", Arch::SparcV9},
    {"sparc64", Arch::SparcV9},
    {"loongarch32", Arch::LoongArch32},
    {"loongarch64", Arch::LoongArch64},
    {"wasm32", Arch::Wasm32},
    {"wasm64", Arch::Wasm64},
    {"amdgcn", Arch::AmdGcn},
    {"r600", Arch::R600},
    {"nvptx", Arch::Nvptx},
    {"nvptx64", Arch::Nvptx64},
    {"spirv", Arch::SpirV},
    {"spirv32", Arch::SpirV32},
    {"spirv64", Arch::SpirV64},
    {"arm", Arch::Arm},
    {"armeb", Arch::ArmBE},
    {"thumb", Arch::Thumb},
    {"thumbeb", Arch::ThumbBE},
}};

// Too many rows for the declared size do not compile, but too few do: the leftover pairs are
// value-initialised to an empty spelling and Arch::Unknown. This check catches that case.
static_assert(std::ranges::none_of(archSpellings,
                                   [](const auto& entry) { return entry.first.empty(); }),
              "the spelling table's size is larger than its entries");

// The ARM family also spells its architecture version into the name: armv7, armv7a,
// armv8.1a, thumbv7em, armebv7. A version is "v", a digit, then letters, digits or dots.
bool isArmVersion(std::string_view suffix) {
  // The size test comes first because it makes suffix[0] and suffix[1] readable. It also turns
  // away a lone "v", so "armv" stays unknown. The cast is needed since std::isdigit is undefined
  // for negative char values.
  if (suffix.size() < 2 || suffix[0] != 'v' ||
      std::isdigit(static_cast<unsigned char>(suffix[1])) == 0)
    return false;
  // "v7" leaves nothing to check here and passes; "v8.1a" passes through its dot, while "v7_a"
  // fails at the underscore.
  for (const char c : suffix.substr(2))
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.')
      return false;
  return true;
}

Arch parseArmFamily(std::string_view name) {
  // Longest prefix first: "armeb" before "arm", "thumbeb" before "thumb".
  constexpr std::pair<std::string_view, Arch> families[] = {{"armeb", Arch::ArmBE},
                                                            {"arm", Arch::Arm},
                                                            {"thumbeb", Arch::ThumbBE},
                                                            {"thumb", Arch::Thumb}};
  // A prefix whose remainder is no version does not end the search. "thumbv7em" passes over three
  // prefixes, then matches "thumb" with "v7em".
  for (const auto& [prefix, arch] : families)
    if (name.starts_with(prefix) && isArmVersion(name.substr(prefix.size())))
      return arch;
  return Arch::Unknown;
}

// ARM names of one family may still name different instruction sets (armv6 and armv7),
// so their spellings must agree too; for the rest the architecture alone decides.
bool spellingMatters(Arch arch) {
  // Unrecognised names all share Arch::Unknown, so without the spelling check "foo" and "bar"
  // would count as the same architecture.
  return arch == Arch::Unknown || arch == Arch::Arm || arch == Arch::ArmBE || arch == Arch::Thumb ||
         arch == Arch::ThumbBE;
}

// The first true branch wins, so narrower tests must stay above broader ones: 64-bit PowerPC
// compilers also define __powerpc__, for example. Apart from the fallback, each text must be a
// spelling parseArch knows.
constexpr std::string_view hostArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__i386__)
    "i686";
#elif defined(__aarch64__) && defined(__AARCH64EB__)
    "aarch64_be";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__arm__)
    "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "powerpc64le";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__powerpc__)
    "powerpc";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__riscv)
    "riscv32";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loongarch64";
#elif defined(__mips64) && defined(__MIPSEL__)
    "mips64el";
#elif defined(__mips64)
    "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
    "mipsel";
#elif defined(__mips__)
    "mips";
#elif defined(__sparc__) && defined(__arch64__)
    "sparcv9";
#elif defined(__sparc__)
    "sparc";
#else
    "unknown";
#endif

// Each text starts with "-" because it is appended straight to hostArch. Android is tested before
// Linux since its compilers define __linux__ too. __GLIBC__ comes from the C library's headers,
// not the compiler, so a standard header must be included above.
constexpr std::string_view hostVendorOsEnvironment =
#if defined(__APPLE__)
    "-apple-darwin";
#elif defined(__ANDROID__)
    "-unknown-linux-android";
#elif defined(__linux__) && defined(__GLIBC__) && defined(__arm__) && defined(__ARM_PCS_VFP)
    "-unknown-linux-gnueabihf";
#elif defined(__linux__) && defined(__GLIBC__) && defined(__arm__)
    "-unknown-linux-gnueabi";
#elif defined(__linux__) && defined(__GLIBC__)
    "-unknown-linux-gnu";
#elif defined(__linux__)
    "-unknown-linux-musl";
#elif defined(__FreeBSD__)
    "-unknown-freebsd";
#elif defined(__NetBSD__)
    "-unknown-netbsd";
#elif defined(__OpenBSD__)
    "-unknown-openbsd";
#else
    "-unknown-unknown";
#endif

} // namespace

Triple::Arch parseArch(std::string_view name) {
  for (const auto& [spelling, arch] : archSpellings)
    if (spelling == name)
      return arch;
  return parseArmFamily(name);
}

Triple::Triple(std::string_view text) : text_(text) {
  std::size_t begin = 0;
  for (int index = 0; index < 4; ++index) {
    if (begin > text.size())
      break;
    // The fourth component never looks for a dash: in "a-b-c-d-e" it starts at 6 and runs to the
    // end, giving "d-e".
    const std::size_t dash = index < 3 ? text.find('-', begin) : std::string_view::npos;
    const std::size_t end = dash == std::string_view::npos ? text.size() : dash;
    begin_[index] = begin;
    length_[index] = end - begin;
    // Components not reached keep position 0 and length 0, which component() turns into an empty
    // view.
    if (dash == std::string_view::npos)
      break;
    // After a trailing dash this equals text.size(), still a valid start for an empty component.
    begin = dash + 1;
  }
  // archName() reads text_ through begin_[0] and length_[0], so this has to follow the loop.
  arch_ = parseArch(archName());
}

bool Triple::isCompatibleWith(const Triple& other) const {
  if (arch_ != other.arch_)
    return false;
  if (spellingMatters(arch_) && archName() != other.archName())
    return false;
  // Texts are compared without any aliasing, so "gnu" differs from a missing environment. An empty
  // component and an absent one compare equal.
  return vendorName() == other.vendorName() && osName() == other.osName() &&
         environmentName() == other.environmentName();
}

bool Triple::isDarwinFamilyOS() const {
  const std::string_view os = osName();
  return os.starts_with("darwin") || os.starts_with("macos") || os.starts_with("ios") ||
         os.starts_with("tvos") || os.starts_with("watchos");
}

Triple defaultTargetTriple() {
  std::string text(hostArch);
  text += hostVendorOsEnvironment;
  return Triple(text);
}

