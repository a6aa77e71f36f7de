#include "providers/localcal/CalendarFiles.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/util/Id.h"
#include "core/util/Text.h"

namespace norl::localcal::vdir {

namespace fs = std::filesystem;

std::string percentEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || c == '|' || c == '/' || c < 0x20) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file name of a new event file: the UID when it is plainly safe, else a fresh id.
std::string fileNameFor(const std::string& uid) {
  const bool safe = !uid.empty() && uid.size() <= 200 && uid[0] != '.' &&
                    std::all_of(uid.begin(), uid.end(), [](unsigned char c) {
                      return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@';
                    });
  return (safe ? uid : newId()) + ".ics";
}

std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(text::trimAscii(line));
}

// A folder name that can stand in an identifier: not hidden, not a parent step.
bool usableName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         text::asciiLower(s.substr(s.size() - suffix.size())) == text::asciiLower(suffix);
}

}  // namespace norl::localcal::vdir
