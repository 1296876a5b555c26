// Formatting the details of an input as a table or as JSON.
#include "operations/listing_format.h"

#include "formats/utf8.h"
#include "targets/target_id.h"
#include "targets/target_spec.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// A bundle ID as parsed: the processor name and its features apart.
struct ParsedID {
  std::string kind;
  std::string triple;
  std::string_view processor;
  std::vector<std::string_view> features;
};

ParsedID parseID(std::string_view id) {
  const TargetSpec spec = parseTargetSpec(id);
  const TargetId target(spec.processor);
  ParsedID parsed{std::string(spec.offloadKind), spec.triple.str(), target.name(), {}};
  // Each feature as written: its name and, when it has one, its sign right after it.
  for (const Feature feature : target.features())
    parsed.features.emplace_back(feature.name.data(),
                                 feature.name.size() + (feature.sign != 0 ? 1 : 0));
  return parsed;
}

// The payload in a few words: "elf64-le amdgpu dyn", "bitcode", "text".
std::string payloadSummary(const support::PayloadInfo& payload) {
  if (payload.kind != support::PayloadKind::Elf)
    return std::string(support::payloadKindName(payload.kind));
  std::string summary = payload.elf64 ? "elf64-" : "elf32-";
  summary += payload.order == std::endian::little ? "le " : "be ";
  summary += support::elfMachineName(payload.elfMachine);
  summary += ' ';
  summary += support::elfTypeName(payload.elfType);
  return summary;
}

// ---- table ----

struct Row {
  std::string offset;
  std::string size;
  std::string payload;
  std::string hash;
  std::string id;
  std::string detail;
};

std::string detailLine(const BundleDetail& bundle) {
  const ParsedID parsed = parseID(bundle.id);
  std::string line = "kind " + support::escapeForDisplay(parsed.kind) + ", triple " +
                     support::escapeForDisplay(parsed.triple);
  if (!parsed.processor.empty())
    line += ", processor " + support::escapeForDisplay(parsed.processor);
  if (!parsed.features.empty()) {
    line += ", features ";
    for (std::size_t i = 0; i < parsed.features.size(); ++i) {
      if (i != 0)
        line += ' ';
      line += support::escapeForDisplay(parsed.features[i]);
    }
  }
  if (bundle.compressed)
    line += "; compressed, " + std::to_string(bundle.compressed->uncompressedSize) +
            " bytes uncompressed";
  if (bundle.hostPlaceholder)
    line += "; host placeholder";
  return line;
}

// Lines of the table in order: a group line (empty `rows` index) or a bundle row.
struct TableLine {
  std::string group;
  std::optional<Row> row;
};

void addBundles(const BundleFileDetail& file, std::vector<TableLine>& lines) {
  for (const BundleDetail& bundle : file.bundles)
    lines.push_back({{},
                     Row{std::to_string(bundle.offset), std::to_string(bundle.size),
                         payloadSummary(bundle.payload), hex64(bundle.hash),
                         support::escapeForDisplay(bundle.id), detailLine(bundle)}});
}

std::string envelopeNote(const EnvelopeSizes& envelope) {
  return "compressed, " + std::to_string(envelope.uncompressedSize) +
         " bytes uncompressed; offsets in the uncompressed bytes";
}

void pad(std::string& line, std::string_view cell, std::size_t width, bool right) {
  const std::size_t fill = width > cell.size() ? width - cell.size() : 0;
  if (right)
    line.append(fill, ' ');
  line += cell;
  if (!right)
    line.append(fill, ' ');
}

} // namespace

std::string formatListingTable(const InputDetail& input) {
  std::vector<TableLine> lines;
  if (input.archive) {
    for (const MemberDetail& member : input.members) {
      std::string group = "member " + support::escapeForDisplay(member.name) + " at byte " +
                          std::to_string(member.headerOffset) + ", " +
                          std::to_string(member.file.size) + " bytes, " +
                          std::string(formName(member.file.form)) + " form";
      if (member.file.envelope)
        group += ", " + envelopeNote(*member.file.envelope);
      lines.push_back({group + ":", std::nullopt});
      addBundles(member.file, lines);
    }
  } else if (input.embedded) {
    for (const EmbeddedDetail& bundle : input.embeddedBundles) {
      std::string group = "embedded in section " + support::escapeForDisplay(bundle.section) +
                          " at byte " + std::to_string(bundle.fileOffset) + ", " +
                          std::to_string(bundle.file.size) + " bytes";
      if (bundle.file.envelope)
        group += ", " + envelopeNote(*bundle.file.envelope);
      lines.push_back({group + ":", std::nullopt});
      addBundles(bundle.file, lines);
    }
  } else {
    if (input.file.envelope)
      lines.push_back({"bundle file " + envelopeNote(*input.file.envelope) + ":", std::nullopt});
    addBundles(input.file, lines);
  }

  const Row header{"OFFSET", "SIZE", "PAYLOAD", "XXH3-64", "ID", {}};
  std::size_t offsetWidth = header.offset.size(), sizeWidth = header.size.size(),
              payloadWidth = header.payload.size();
  for (const TableLine& line : lines) {
    if (!line.row)
      continue;
    offsetWidth = std::max(offsetWidth, line.row->offset.size());
    sizeWidth = std::max(sizeWidth, line.row->size.size());
    payloadWidth = std::max(payloadWidth, line.row->payload.size());
  }
  // Numbers right-aligned under their headings; one space between the two of them and two
  // between the other columns, so that a row of an ordinary ID fits 80 columns.
  auto render = [&](const Row& row, std::string& out) {
    pad(out, row.offset, offsetWidth, true);
    out += ' ';
    pad(out, row.size, sizeWidth, true);
    out += "  ";
    pad(out, row.payload, payloadWidth, false);
    out += "  ";
    pad(out, row.hash, 16, false);
    out += "  ";
    out += row.id;
    out += '\n';
    if (!row.detail.empty()) {
      out += "    ";
      out += row.detail;
      out += '\n';
    }
  };
  std::string out;
  render(header, out);
  for (const TableLine& line : lines) {
    if (line.row) {
      render(*line.row, out);
    } else {
      out += line.group;
      out += '\n';
    }
  }
  return out;
}

namespace {

// ---- JSON ----

// `key` holding `text`, and when `text` is no UTF-8, `key`Hex holding its bytes in hex.
void putText(Json& object, const std::string& key, std::string_view text) {
  if (support::isValidUtf8(text)) {
    object[key] = std::string(text);
    return;
  }
  object[key] = support::replaceInvalidUtf8(text);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * text.size());
  for (const char c : text) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 0xf];
  }
  object[key + "Hex"] = std::move(hex);
}

Json envelopeJson(const std::optional<EnvelopeSizes>& envelope) {
  if (!envelope)
    return nullptr;
  Json sizes = Json::object();
  sizes["size"] = envelope->compressedSize;
  sizes["uncompressedSize"] = envelope->uncompressedSize;
  return sizes;
}

Json payloadJson(const support::PayloadInfo& payload) {
  Json object = Json::object();
  object["kind"] = std::string(support::payloadKindName(payload.kind));
  if (payload.kind == support::PayloadKind::Elf) {
    object["class"] = payload.elf64 ? 64 : 32;
    object["byteOrder"] = payload.order == std::endian::little ? "little" : "big";
    object["machine"] = support::elfMachineName(payload.elfMachine);
    object["elfMachine"] = payload.elfMachine;
    object["type"] = support::elfTypeName(payload.elfType);
  }
  return object;
}

Json bundleJson(const BundleDetail& bundle) {
  const ParsedID parsed = parseID(bundle.id);
  Json object = Json::object();
  putText(object, "id", bundle.id);
  putText(object, "kind", parsed.kind);
  putText(object, "triple", parsed.triple);
  if (parsed.processor.empty())
    object["processor"] = nullptr;
  else
    putText(object, "processor", parsed.processor);
  Json features = Json::array();
  for (std::string_view feature : parsed.features)
    features.push_back(support::replaceInvalidUtf8(feature));
  object["features"] = std::move(features);
  object["offset"] = bundle.offset;
  object["size"] = bundle.size;
  object["compressed"] = envelopeJson(bundle.compressed);
  object["hostPlaceholder"] = bundle.hostPlaceholder;
  object["payload"] = payloadJson(bundle.payload);
  object["xxh3"] = hex64(bundle.hash);
  return object;
}

void putBundleFile(Json& object, const BundleFileDetail& file) {
  object["form"] = std::string(formName(file.form));
  object["size"] = file.size;
  object["compressed"] = envelopeJson(file.envelope);
  Json bundles = Json::array();
  for (const BundleDetail& bundle : file.bundles)
    bundles.push_back(bundleJson(bundle));
  object["bundles"] = std::move(bundles);
}

// A bundle file inside the input (an archive member, an embedded bundle file): what names
// it under `nameKey`, where it lies in the input, and its details.
Json containedFileJson(const std::string& nameKey, std::string_view name, std::uint64_t offset,
                       const BundleFileDetail& file) {
  Json object = Json::object();
  putText(object, nameKey, name);
  object["offset"] = offset;
  putBundleFile(object, file);
  return object;
}

} // namespace

std::string formatListingJson(const InputDetail& input) {
  Json document = Json::object();
  putText(document, "file", input.name);
  putText(document, "type", input.type);
  if (input.archive) {
    document["form"] = "archive";
    document["size"] = input.size;
    Json members = Json::array();
    for (const MemberDetail& member : input.members)
      members.push_back(containedFileJson("name", member.name, member.headerOffset, member.file));
    document["members"] = std::move(members);
  } else if (input.embedded) {
    document["form"] = "embedded";
    document["size"] = input.size;
    Json bundles = Json::array();
    for (const EmbeddedDetail& bundle : input.embeddedBundles)
      bundles.push_back(
          containedFileJson("section", bundle.section, bundle.fileOffset, bundle.file));
    document["embeddedBundles"] = std::move(bundles);
  } else {
    putBundleFile(document, input.file);
  }
  // Every text is valid UTF-8 by now; the replacing handler only makes certain that dumping
  // never throws.
  std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
}
