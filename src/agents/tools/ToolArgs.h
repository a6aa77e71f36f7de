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

  // Free text an agent stores: refused above maxCharacters ("<key> is too long: at most N
  // characters").
  [[nodiscard]] std::optional<std::string> optText(std::string_view key,
                                                   size_t maxCharacters) const;
  [[nodiscard]] std::string text(std::string_view key, size_t maxCharacters) const;
  // Text that names a file, goes into a mail header or a calendar line, or is opened as a link:
  // bounded the same way, and refused when it holds a control character (NUL, line breaks, tabs
  // ...): "<key> must not hold control characters".
  [[nodiscard]] std::optional<std::string> optLine(std::string_view key,
                                                   size_t maxCharacters) const;
  [[nodiscard]] std::string line(std::string_view key, size_t maxCharacters) const;
  [[nodiscard]] std::vector<std::string> lineArray(std::string_view key,
                                                   size_t maxCharacters) const;
  // Text the owner reads as a title, label or reason: bounded, and refused when it holds NUL or
  // a direction override (see refuseHiddenCharacters).
  [[nodiscard]] std::optional<std::string> optTitle(std::string_view key,
                                                    size_t maxCharacters) const;
  [[nodiscard]] std::string title(std::string_view key, size_t maxCharacters) const;

 private:
  [[nodiscard]] const JSONValue* present(std::string_view key) const;
};

// Sizes of the text fields agents fill: one line (titles, subjects, labels, reasons, links) and
// longer notes (a note, a brief, a Today item's detail, an event's notes).
inline constexpr size_t kLineCharacters = 1000;
inline constexpr size_t kNoteCharacters = 20000;
// File paths and links.
inline constexpr size_t kPathCharacters = 4096;
// The body of a draft an agent writes: a long letter, not a file.
inline constexpr size_t kDraftBodyCharacters = 100000;

// Throws the control-character refusal for key when value holds a control character.
void refuseControlCharacters(std::string_view key, std::string_view value);
// Throws for text shown to the owner as a title or name: NUL ("<key> must not hold control
// characters") cuts what some readers show, and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069: "<key> must not hold direction override
// characters") make it read in another order than it was written.
void refuseHiddenCharacters(std::string_view key, std::string_view value);
// Throws the too-long refusal for key when value has more than maxCharacters characters.
void refuseLongText(std::string_view key, std::string_view value, size_t maxCharacters);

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
