// GPU processor names: the last piece of a target string such as
// hip-amdgcn-amd-amdhsa-gfx906 names the device's processor when it is one of these.
//
// Besides the concrete processors (one chip each) there are generic ones, such as
// gfx10-3-generic: code built for a generic processor runs on every processor of its family,
// which is why libraries ship one generic code object instead of one per chip. amdgcnspirv
// is the processor of AMD-flavoured SPIR-V, which the driver finishes for a real chip when
// the program is loaded.
#pragma once

#include <span>
#include <string_view>


// Whether `name` is a known AMD GPU (gfx..., amdgcnspirv) or NVIDIA GPU (sm_...) processor
// name, concrete or generic, compared exactly; the empty name is none.
bool isKnownProcessor(std::string_view name);

// The concrete processors that code built for the generic processor `name` runs on, in
// table order; empty when `name` is not a generic processor.
std::span<const std::string_view> processorsCoveredBy(std::string_view name);

inline bool isGenericProcessor(std::string_view name) {
  return !processorsCoveredBy(name).empty();
}

// Whether code built for processor `codeObject` runs on processor `requested`: the same
// name, or a generic processor whose family holds `requested`.
bool processorRunsOn(std::string_view codeObject, std::string_view requested);

// The longest known processor name that itself contains "-" (gfx10-3-generic) and that
// `text` ends with, right after a "-"; empty when there is none. Such names cannot be found
// by looking at the piece after the last "-" alone.
std::string_view dashedProcessorAtEnd(std::string_view text);

