// Hand-built PE/COFF objects for unit tests: either header form, any sections and symbols,
// and the field positions needed to break them on purpose.
//
// MinGW-w64's GNU as and gcc make well-formed objects only, so the tests of the COFF reader
// and writer build their damaged fixtures here. The layout is the one GNU as writes: the
// file header, the section table, each section's contents in order, the symbol table and
// the string table, which holds every section and symbol name longer than eight bytes.
// Field positions come from formats/coff_format.h, whose tables are checked against
// MinGW-w64's <winnt.h>.
#pragma once

#include "formats/coff_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cofftest {

struct Section {
  std::string name{};
  std::string contents{};
  std::uint32_t characteristics = support::coff::scnInitializedData | support::coff::scnRead;
  // Uninitialised data: a size and no raw data in the file.
  bool noRawData = false;
};

struct Symbol {
  std::string name{};
  std::int32_t sectionNumber = 1;
  std::uint32_t value = 0;
  std::uint8_t storageClass = support::coff::symClassExternal;
  std::uint8_t auxCount = 0; // that many zeroed auxiliary records follow
};

struct Spec {
  bool bigObj = false;
  std::uint16_t machine = support::coff::machineAmd64;
  std::vector<Section> sections{};
  std::vector<Symbol> symbols{};
  // Without symbols: whether the file still gets a symbol table offset and a string table
  // (for long section names).
  bool stringTableWithoutSymbols = true;
};

std::string build(const Spec& spec);

// Where things lie in `bytes`, which build(spec) made.
std::uint64_t headerSize(const Spec& spec);
std::uint64_t sectionRecordAt(const Spec& spec, std::size_t index);
std::uint64_t symbolTableAt(const std::string& bytes, const Spec& spec);
std::uint64_t stringTableAt(const std::string& bytes, const Spec& spec);

// Header fields by what they are, for either form.
support::coff::Field sectionCountField(const Spec& spec);
support::coff::Field symbolTableOffsetField(const Spec& spec);
support::coff::Field symbolCountField(const Spec& spec);

// Writes `value` into `field` of the record that starts at `record`.
void setField(std::string& bytes, std::uint64_t record, support::coff::Field field,
              std::uint64_t value);
std::uint64_t getField(const std::string& bytes, std::uint64_t record, support::coff::Field field);

} // namespace cofftest
