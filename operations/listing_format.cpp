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

void writeListingTable(const InputDetail& input, const ListingSink& write) {
  // The widths of the number and payload columns first, from every bundle; then each row is
  // written as it is made, so the table never stands in memory whole.
  const Row header{"OFFSET", "SIZE", "PAYLOAD", "XXH3-64", "ID", {}};
  std::size_t offsetWidth = header.offset.size(), sizeWidth = header.size.size(),
              payloadWidth = header.payload.size();
  auto measure = [&](const BundleFileDetail& file) {
    for (const BundleDetail& bundle : file.bundles) {
      offsetWidth = std::max(offsetWidth, std::to_string(bundle.offset).size());
      sizeWidth = std::max(sizeWidth, std::to_string(bundle.size).size());
      payloadWidth = std::max(payloadWidth, payloadSummary(bundle.payload).size());
    }
  };
  if (input.archive) {
    for (const MemberDetail& member : input.members)
      measure(member.file);
  } else if (input.embedded) {
    for (const EmbeddedDetail& bundle : input.embeddedBundles)
      measure(bundle.file);
  } else {
    measure(input.file);
  }
  // Numbers right-aligned under their headings; one space between the two of them and two
  // between the other columns, so that a row of an ordinary ID fits 80 columns.
  std::string out;
  auto render = [&](const Row& row) {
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
    write(out);
    out.clear();
  };
  auto renderBundles = [&](const BundleFileDetail& file) {
    for (const BundleDetail& bundle : file.bundles)
      render(Row{std::to_string(bundle.offset), std::to_string(bundle.size),
                 payloadSummary(bundle.payload), hex64(bundle.hash),
                 support::escapeForDisplay(bundle.id), detailLine(bundle)});
  };
  render(header);
  if (input.archive) {
    for (const MemberDetail& member : input.members) {
      std::string group = "member " + support::escapeForDisplay(member.name) + " at byte " +
                          std::to_string(member.headerOffset) + ", " +
                          std::to_string(member.file.size) + " bytes, " +
                          std::string(formName(member.file.form)) + " form";
      if (member.file.envelope)
        group += ", " + envelopeNote(*member.file.envelope);
      write(group + ":\n");
      renderBundles(member.file);
    }
  } else if (input.embedded) {
    for (const EmbeddedDetail& bundle : input.embeddedBundles) {
      std::string group = "embedded in section " + support::escapeForDisplay(bundle.section) +
                          " at byte " + std::to_string(bundle.fileOffset) + ", " +
                          std::to_string(bundle.file.size) + " bytes";
      if (bundle.file.envelope)
        group += ", " + envelopeNote(*bundle.file.envelope);
      write(group + ":\n");
      renderBundles(bundle.file);
    }
  } else {
    if (input.file.envelope)
      write("bundle file " + envelopeNote(*input.file.envelope) + ":\n");
    renderBundles(input.file);
  }
}

std::string formatListingTable(const InputDetail& input) {
  std::string text;
  writeListingTable(input, [&](std::string_view piece) { text += piece; });
  return text;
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

// What a bundle file's object holds before its bundles.
void putBundleFileHead(Json& object, const BundleFileDetail& file) {
  object["form"] = std::string(formName(file.form));
  object["size"] = file.size;
  object["compressed"] = envelopeJson(file.envelope);
}

// `value` as Json::dump writes it with an indent of 2, every line after the first indented
// by `indent` more, as it stands inside a document at that depth.
void writeDumped(const ListingSink& write, const Json& value, std::size_t indent) {
  // Every text is valid UTF-8 by now; the replacing handler only makes certain that dumping
  // never throws.
  const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  const std::string lineStart = "\n" + std::string(indent, ' ');
  const std::string_view all = text;
  // A line break inside a text is written as \n: each one here ends a line.
  std::size_t start = 0;
  for (std::size_t newline; (newline = all.find('\n', start)) != std::string_view::npos;
       start = newline + 1) {
    write(all.substr(start, newline - start));
    write(lineStart);
  }
  write(all.substr(start));
}

// `head` (an object of at least one key) with one more key, `key`, last: an array of
// `count` elements, each written by `element(i, indent)`. Written piece by piece as
// Json::dump would write the whole, so that a document of a million bundles is never held
// in memory as one tree.
template <class Element>
void writeObjectEndingInArray(const ListingSink& write, const Json& head, std::string_view key,
                              std::size_t count, std::size_t indent, const Element& element) {
  std::string out = head.dump(2, ' ', false, Json::error_handler_t::replace);
  // Drop the closing "\n}" to add the last key; the head is small, so its indentation is
  // put in here.
  out.resize(out.size() - 2);
  std::string indented;
  for (const char c : out) {
    indented += c;
    if (c == '\n')
      indented.append(indent, ' ');
  }
  indented += ",\n";
  indented.append(indent + 2, ' ');
  indented += '"';
  indented += key;
  indented += "\": ";
  if (count == 0) {
    indented += "[]";
  } else {
    indented += "[\n";
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0)
        indented += ",\n";
      indented.append(indent + 4, ' ');
      write(indented);
      indented.clear();
      element(i, indent + 4);
    }
    indented += '\n';
    indented.append(indent + 2, ' ');
    indented += ']';
  }
  indented += '\n';
  indented.append(indent, ' ');
  indented += '}';
  write(indented);
}

void writeBundleFile(const ListingSink& write, Json head, const BundleFileDetail& file,
                     std::size_t indent) {
  putBundleFileHead(head, file);
  writeObjectEndingInArray(write, head, "bundles", file.bundles.size(), indent,
                           [&](std::size_t i, std::size_t at) {
                             writeDumped(write, bundleJson(file.bundles[i]), at);
                           });
}

// A bundle file inside the input (an archive member, an embedded bundle file): what names
// it under `nameKey`, where it lies in the input, and its details.
void writeContainedFile(const ListingSink& write, const std::string& nameKey,
                        std::string_view name, std::uint64_t offset, const BundleFileDetail& file,
                        std::size_t indent) {
  Json object = Json::object();
  putText(object, nameKey, name);
  object["offset"] = offset;
  writeBundleFile(write, std::move(object), file, indent);
}

} // namespace

void writeListingJson(const InputDetail& input, const ListingSink& write) {
  Json document = Json::object();
  putText(document, "file", input.name);
  putText(document, "type", input.type);
  if (input.archive) {
    document["form"] = "archive";
    document["size"] = input.size;
    writeObjectEndingInArray(write, document, "members", input.members.size(), 0,
                             [&](std::size_t i, std::size_t at) {
                               const MemberDetail& member = input.members[i];
                               writeContainedFile(write, "name", member.name, member.headerOffset,
                                                  member.file, at);
                             });
  } else if (input.embedded) {
    document["form"] = "embedded";
    document["size"] = input.size;
    writeObjectEndingInArray(write, document, "embeddedBundles", input.embeddedBundles.size(), 0,
                             [&](std::size_t i, std::size_t at) {
                               const EmbeddedDetail& bundle = input.embeddedBundles[i];
                               writeContainedFile(write, "section", bundle.section,
                                                  bundle.fileOffset, bundle.file, at);
                             });
  } else {
    writeBundleFile(write, std::move(document), input.file, 0);
  }
  write("\n");
}

std::string formatListingJson(const InputDetail& input) {
  std::string text;
  writeListingJson(input, [&](std::string_view piece) { text += piece; });
  return text;
}
