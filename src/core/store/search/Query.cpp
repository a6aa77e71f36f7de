/*
 * Splits a typed query into words and turns them into an FTS5 expression. queryWords strips the
 * quotation marks, which lets prefixPhrase wrap each word in its own without escaping. plainWord,
 * phraseTokens, hasToken and prefixIndexOf sort words by their ASCII letters and digits, and
 * searchPlan uses the first three to choose between a prefix phrase and a group of whole terms.
 */
#include "core/store/search/Query.h"

#include <unicode/uchar.h>

#include "core/store/NorlStore.h"
#include "core/util/Text.h"

namespace norl::store_detail {

std::vector<std::string> queryWords(std::string_view query) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    // Words past the limit are dropped silently, but piece is still cleared so the next word
    // starts empty.
    if (words.size() < NorlStore::searchTermLimit) {
      std::erase(piece, '"');
      words.push_back(std::move(piece));
    }
    piece.clear();
  };
  // Cut before splitting, so text past the byte limit adds no words.
  const std::string bounded = text::truncateUtf8Bytes(query, NorlStore::searchQueryBytes);
  for (char32_t c : text::scalars(bounded)) {
    // A control character parts words as a space does: FTS5 would read a NUL as the end of
    // the expression, and none of them is ever part of an indexed word.
    if (u_isUWhiteSpace(static_cast<UChar32>(c)) ||
        u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) {
      flush();
    } else {
      text::appendUtf8(piece, c);
    }
  }
  flush();
  return words;
}

bool endsAtSeparator(std::string_view word) {
  if (word.empty() || !hasToken(word)) return false;
  const auto last = static_cast<unsigned char>(word.back());
  return last < 0x80 && !((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') ||
                          (last >= '0' && last <= '9'));
}

std::string prefixPhrase(const std::string& word, WordEnd end) {
  if (end == WordEnd::asTyped && endsAtSeparator(word)) return "\"" + word + "\"";
  return "\"" + word + "\"*";
}

std::string matchExpression(const std::vector<std::string>& words, WordEnd end) {
  std::string out;
  for (const std::string& w : words) {
    // FTS5 reads phrases parted by a space as an implicit AND.
    if (!out.empty()) out += ' ';
    out += prefixPhrase(w, end);
  }
  return out;
}

std::optional<std::string> plainWord(std::string_view piece) {
  std::string word;
  for (char c : piece) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    word += c;
  }
  constexpr size_t kLongestPrefixIndex = 3;
  // "abc" gives nothing, "Abcd" gives "abcd".
  if (word.size() <= kLongestPrefixIndex) return std::nullopt;
  return word;
}

std::optional<std::vector<std::string>> phraseTokens(std::string_view piece, WordEnd end) {
  if (end == WordEnd::asTyped && endsAtSeparator(piece)) return std::nullopt;
  std::vector<std::string> tokens;
  bool inToken = false;
  for (char c : piece) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A token opens at the first letter or digit after a separator: "foo-Bar12" gives "foo" and
    // "bar12".
    if (letter && !inToken) tokens.emplace_back();
    if (letter) tokens.back() += c;
    inToken = letter;
  }
  constexpr size_t kLongestPrefixIndex = 3;
  // Only the last token's length counts, as it alone is matched as a beginning: "a-mail" passes,
  // "mail-a" does not.
  if (tokens.empty() || tokens.back().size() <= kLongestPrefixIndex) return std::nullopt;
  return tokens;
}

bool hasToken(std::string_view piece) {
  // Bytes of non-ASCII characters never count, and one word without a token makes searchPlan keep
  // prefix phrases for the whole query.
  return std::any_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<char> prefixIndexOf(std::string_view word) {
  if (word.size() < 2 || word.size() > 3) return std::nullopt;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return std::nullopt;
  return static_cast<char>('0' + word.size() - 1);
}

}  // namespace norl::store_detail
