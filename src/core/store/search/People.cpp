#include "core/store/search/People.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "core/store/Connections.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/search/Tokenizer.h"
#include "core/util/Text.h"

namespace norl::store_detail {

namespace {

bool asciiWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Written without spaces between words: any of its characters may begin a word.
bool unspacedScript(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

// At most kPersonTermBytes, ending before a character's first byte: the same cut for a text and
// for any longer text that begins with it.
std::string cut(std::string_view s) {
  if (s.size() <= kPersonTermBytes) return std::string(s);
  size_t end = kPersonTermBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The scalar at the start of text: its length in bytes, and whether it is part of a word (a
// letter, digit or mark) and of a script written without spaces.
struct Scalar {
  size_t bytes = 1;
  bool word = false;
  bool unspaced = false;
};

Scalar scalarAt(std::string_view text) {
  const auto b = static_cast<unsigned char>(text.front());
  if (b < 0x80) return {1, asciiWordByte(b), false};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  len = std::min(len, text.size());
  const std::u32string one = text::scalars(text.substr(0, len));
  const auto c = static_cast<UChar32>(one.empty() ? U'\uFFFD' : one.front());
  const bool word = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
  return {len, word, word && unspacedScript(c)};
}

void addSuffixes(std::vector<std::string>& out, std::string_view text) {
  bool afterSeparator = true;
  for (size_t i = 0; i < text.size();) {
    const Scalar s = scalarAt(text.substr(i));
    if (s.word && (afterSeparator || s.unspaced)) out.push_back(cut(text.substr(i)));
    afterSeparator = !s.word;
    i += s.bytes;
  }
}

}  // namespace

std::vector<std::string> personTerms(const Conversation& c) {
  std::vector<std::string> out;
  for (const Person& p : c.participants) {
    addSuffixes(out, foldedLikeIndex(p.email));
    addSuffixes(out, foldedLikeIndex(p.name));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> personTermsOfData(std::string_view data) {
  const std::optional<Conversation> c = tryDecodeJson<Conversation>(data);
  return c ? personTerms(*c) : std::vector<std::string>{};
}

std::optional<std::string> personKey(std::string_view term) {
  const std::string folded = foldedLikeIndex(term);
  const std::string_view value = folded;
  size_t start = 0;
  while (start < value.size()) {
    const Scalar s = scalarAt(value.substr(start));
    if (s.word) return cut(value.substr(start));
    start += s.bytes;
  }
  return std::nullopt;
}

}  // namespace norl::store_detail

namespace norl {

using namespace store_detail;

std::optional<std::vector<NorlStore::RowSort>> NorlStore::conversationsOfPerson(
    std::string_view key, RowSort below, size_t count, std::stop_token stop) const {
  if (!peopleIndexed_.load() || key.empty() || count == 0) return std::nullopt;
  const std::string low(key);
  // Every term that begins with key lies below key with its last byte raised (never 0xFF in
  // UTF-8).
  std::string high = low;
  if (static_cast<unsigned char>(high.back()) == 0xFF) return std::nullopt;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  return read([&](Connection& c) -> std::optional<std::vector<RowSort>> {
    // One read transaction, so every term's entries are of one committed state.
    const ReadTransaction transaction(c);
    Statement next = statement(c, Sql::personTermFrom);
    Statement rows = statement(c, Sql::personRows);
    // Not there (yet) in the state this connection reads.
    if (!next.ok() || !rows.ok()) return std::nullopt;
    std::vector<std::string> terms;
    std::string after;
    for (;;) {
      next.text(1, low).text(2, high).text(3, after);
      const int rc = next.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        next.logFailure();
        return std::nullopt;
      }
      if (terms.size() == kMostPersonTerms) return std::nullopt;
      terms.emplace_back(next.column(0));
      next.reset();
      after = terms.back();
    }
    std::vector<RowSort> out;
    for (const std::string& term : terms) {
      if (stop.stop_requested()) break;
      rows.text(1, term)
          .real(2, below.sort)
          .integer(3, below.row)
          .integer(4, static_cast<int64_t>(count));
      int rc = SQLITE_ROW;
      while ((rc = rows.step()) == SQLITE_ROW)
        out.push_back(RowSort{rows.columnInt(1), rows.columnReal(0)});
      if (rc != SQLITE_DONE) {
        rows.logFailure();
        return std::nullopt;
      }
      rows.reset();
    }
    auto newer = [](const RowSort& a, const RowSort& b) {
      return a.sort != b.sort ? a.sort > b.sort : a.row > b.row;
    };
    std::sort(out.begin(), out.end(), newer);
    out.erase(std::unique(out.begin(), out.end(),
                          [](const RowSort& a, const RowSort& b) {
                            return a.row == b.row && a.sort == b.sort;
                          }),
              out.end());
    if (out.size() > count) out.resize(count);
    return out;
  });
}

}  // namespace norl
