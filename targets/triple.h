// Target triples: the arch-vendor-os-environment names of the machines code is built for,
// such as x86_64-unknown-linux-gnu or amdgcn-amd-amdhsa.
//
// A `Triple` keeps its text exactly as written and splits it at "-" into up to four
// components (the fourth, the environment, takes the rest, "-" included). Only the
// architecture is interpreted: it is recognised from a fixed list of spellings, several
// of which mean the same architecture (i386 and i686 are both 32-bit x86). docs/triples.md
// holds the rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>


class Triple {
public:
  enum class Arch : std::uint8_t {
    Unknown,
    X86,
    X86_64,
    AArch64,
    AArch64BE,
    Arm,
    ArmBE,
    Thumb,
    ThumbBE,
    PowerPC,
    PowerPCLE,
    PowerPC64,
    PowerPC64LE,
    RiscV32,
    RiscV64,
    Mips,
    MipsEL,
    Mips64,
    Mips64EL,
    SystemZ,
    Sparc,
    SparcV9,
    LoongArch32,
    LoongArch64,
    Wasm32,
    Wasm64,
    AmdGcn,
    R600,
    Nvptx,
    Nvptx64,
    SpirV,
    SpirV32,
    SpirV64,
  };

  Triple() = default;
  explicit Triple(std::string_view text);

  const std::string& str() const { return text_; }
  Arch arch() const { return arch_; }
  std::string_view archName() const { return component(0); }
  std::string_view vendorName() const { return component(1); }
  std::string_view osName() const { return component(2); }
  std::string_view environmentName() const { return component(3); }

  bool isArchKnown() const { return arch_ != Arch::Unknown; }
  // Code built for `other` runs where code built for this triple runs: the same
  // architecture and the same vendor, OS and environment texts.
  bool isCompatibleWith(const Triple& other) const;
  // Darwin, iOS, macOS, tvOS or watchOS (a version may follow the name: macosx10.15).
  bool isDarwinFamilyOS() const;

private:
  std::string_view component(int index) const {
    return std::string_view(text_).substr(begin_[index], length_[index]);
  }

  std::string text_;
  Arch arch_ = Arch::Unknown;
  // Each component as a position and length in text_ (offsets, so that copies stay valid);
  // an absent component is empty.
  std::size_t begin_[4] = {};
  std::size_t length_[4] = {};
};

// Which architecture an arch component names; Arch::Unknown when none.
Triple::Arch parseArch(std::string_view name);

// The triple of the machine the tool was built for, e.g. x86_64-unknown-linux-gnu.
Triple defaultTargetTriple();

