// UTF-8 decoding rules (RFC 3629) and the escapes built on them.
#include "formats/utf8.h"

namespace support {

// Measures one UTF-8 sequence at a time, and builds validation, escaping and replacement on that
// measure. The callers walk their input by the returned length, so they must sort out the two
// failure values, 0 and utf8Incomplete, before adding it to an index. Following bytes are checked
// in order, so a wrong byte is reported as malformed even if the input also ends early.
std::size_t utf8SequenceLength(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  // The allowed range of the second byte; it excludes overlong forms, surrogates and code
  // points past U+10FFFF. Later bytes are plain continuation bytes.
  unsigned char min = 0x80, max = 0xbf;
  // Leads 0xc0 and 0xc1 could only encode ASCII in overlong form, so they fall through to the
  // final 0.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      min = 0xa0;
    if (lead == 0xed)
      max = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      min = 0x90;
    if (lead == 0xf4)
      max = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size())
      return utf8Incomplete;
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < (i == 1 ? min : 0x80) || next > (i == 1 ? max : 0xbf))
      return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8SequenceLength(bytes.substr(i));
    if (length == 0 || length == utf8Incomplete)
      return false;
    i += length;
  }
  return true;
}

std::string escapeForDisplay(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(bytes.substr(i));
      // A malformed or cut sequence leaves this branch without advancing, and its first byte alone
      // is escaped below.
      if (length != 0 && length != utf8Incomplete) {
        out.append(bytes.substr(i, length));
        i += length;
        continue;
      }
    } else if (c == '\\') {
      // Doubling keeps the output unambiguous: a name that literally contains \x0a differs from
      // one holding a newline.
      out += "\\\\";
      ++i;
      continue;
    } else if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
    ++i;
  }
  return out;
}

std::string escapeForReport(std::string_view bytes) {
  if (bytes.size() <= shownNameLimit)
    return escapeForDisplay(bytes);
  // The limit counts raw bytes, before escaping; the input is longer than it, so bytes[cut]
  // exists.
  std::size_t cut = shownNameLimit;
  // Back to the start of the character the limit falls in, when it is one.
  for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xc0) == 0x80;
       ++back) {
    // A sequence that starts back + 1 bytes before the cut and is longer than that crosses it.
    // With 198 ASCII bytes and then e2 82 ac, byte 199 gives 0, byte 198 gives 3 > 2, and the cut
    // moves from 200 to 198.
    if (utf8SequenceLength(bytes.substr(cut - back - 1)) > back + 1) {
      cut -= back + 1;
      break;
    }
  }
  return escapeForDisplay(bytes.substr(0, cut)) + "... (" + std::to_string(bytes.size()) +
         " bytes)";
}

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8SequenceLength(bytes.substr(i));
    if (length == 0 || length == utf8Incomplete) {
      out += "\xef\xbf\xbd";
      // Stepping a single byte gives each bad byte its own replacement and lets a valid character
      // right after it survive.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

} // namespace support
