#pragma once

// Typed reading of a tool call's arguments, with one fixed sentence per kind of mistake, so an
// agent reads the same words for the same wrong argument whichever tool it calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "agents/tools/ToolError.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"

namespace norl {

struct ToolArgs {
  // The call's "arguments" object; empty when it sent none or null.
  JSONValue::Object raw;

  // An argument is absent when its key is missing or holds null. Each throws ToolError.
  [[nodiscard]] std::optional<std::string> optString(std::string_view key) const;
  [[nodiscard]] std::string string(std::string_view key) const;
  [[nodiscard]] std::optional<int64_t> optInt(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optBool(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> stringArray(std::string_view key) const;
  [[nodiscard]] std::optional<Date> optDate(std::string_view key) const;
  [[nodiscard]] Date date(std::string_view key) const;

 private:
  [[nodiscard]] const JSONValue* present(std::string_view key) const;
};

struct ISODate {
  // Internet date-time with a zone (fractional seconds allowed), else in the local zone one of
  // "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd HH:mm", "yyyy-MM-dd".
  [[nodiscard]] static std::optional<Date> parse(std::string_view text);
};

// "Name <address>" or a bare address; ToolError "<text> is not an email address" otherwise.
[[nodiscard]] Person parsePerson(std::string_view text);
// The name, a space and the address in angle brackets; the address alone without a name.
[[nodiscard]] std::string personText(const Person& person);

// The largest file an agent may attach.
inline constexpr uintmax_t kMaxAttachmentBytes = 26214400;

// Decides whether an agent may attach the file at path and returns its resolved path. Only the
// owner's regular files inside the attachment cache or a hand-off run folder of the data folder
// are accepted; everything else (other folders of home, /proc, /dev, /tmp, other users' files) is
// refused with a ToolError naming the path as given.
[[nodiscard]] std::string checkAttachmentPath(std::string_view path,
                                              const std::filesystem::path& home,
                                              const std::filesystem::path& dataFolder);

}  // namespace norl
