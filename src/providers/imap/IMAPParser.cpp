/*
 * Turns one frame of server bytes into a continuation, untagged or tagged response. The first word
 * picks the kind; status lines keep their remainder as text, while other untagged data goes
 * through the tokenizer, whose list and value readers call each other for nested lists. Malformed
 * input is not reported as an error: unclosed lists, strings and literals end with the frame.
 * Response codes are read in a separate step, from the text of a response already parsed.
 */
#include "providers/imap/IMAPParser.h"

#include "core/util/Text.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

// Deeper lists are read flat; no real response nests anywhere near this.
constexpr int kMaxDepth = 256;

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Valid UTF-8 is copied as it stands; other bytes are decoded to scalars and encoded again.
std::string lossy(std::string_view bytes) {
  if (mime::detail::isValidUtf8(bytes)) return std::string(bytes);
  return text::fromScalars(text::scalars(bytes));
}

std::string trimmed(std::string_view bytes) {
  return lossy(mime::detail::trimSpaces(lossy(bytes)));
}

// The word from pos to the next space (or the end); pos moves past it.
std::string_view word(std::string_view frame, size_t& pos) {
  const size_t end = std::min(frame.find(' ', pos), frame.size());
  std::string_view w = frame.substr(pos, end - pos);
  pos = end;
  return w;
}

void skipWhite(std::string_view frame, size_t& pos) {
  while (pos < frame.size() && isWhite(frame[pos])) ++pos;
}

std::string upperWord(std::string_view w) {
  return mime::detail::upper(lossy(w));
}

// A message number in front of the keyword: decimal digits only, fitting 32 bits.
std::optional<uint32_t> messageNumber(std::string_view w) {
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (c < '0' || c > '9') return std::nullopt;
  return parseUInt32(w);
}

}  // namespace

bool IMAPParser::isStatusKind(std::string_view kind) {
  return kind == "OK" || kind == "NO" || kind == "BAD" || kind == "BYE" || kind == "PREAUTH";
}

IMAPResponse IMAPParser::parse(std::string_view frame) {
  IMAPResponse r;
  size_t pos = 0;
  const std::string_view first = word(frame, pos);
  if (first == "+") {
    r.kind = IMAPResponse::Kind::continuation;
    r.text = trimmed(frame.substr(pos));
    return r;
  }
  if (first == "*") {
    r.kind = IMAPResponse::Kind::untagged;
    IMAPUntagged& u = r.untagged;
    skipWhite(frame, pos);
    std::string kind = upperWord(word(frame, pos));
    // "* 12 FETCH (UID 7)" has its number before the keyword: 12 is stored and the next word
    // becomes the kind. A number too large for 32 bits stays as the kind itself.
    if (auto n = messageNumber(kind)) {
      u.number = n;
      skipWhite(frame, pos);
      kind = upperWord(word(frame, pos));
    }
    u.kind = std::move(kind);
    if (isStatusKind(u.kind)) {
      // What follows a status is free text for people, where quotes and parentheses have no
      // meaning, so it is not cut into values.
      u.text = trimmed(frame.substr(pos));
    } else {
      Tokenizer t(frame, pos);
      for (;;) {
        t.skipWhitespace();
        // A stray closing parenthesis must end the loop: readValue would give an empty atom there
        // without moving, and the loop would not end.
        if (t.atEnd() || t.peek() == ')') break;
        u.values.push_back(t.readValue());
      }
    }
    return r;
  }
  // Whatever starts with neither "+" nor "*" counts as tagged, even an empty frame, which gives an
  // empty tag and status.
  r.kind = IMAPResponse::Kind::tagged;
  r.tag = lossy(first);
  skipWhite(frame, pos);
  r.status = upperWord(word(frame, pos));
  r.text = trimmed(frame.substr(pos));
  return r;
}

std::optional<IMAPResponseCode> IMAPParser::responseCode(std::string_view text) {
  // The code must open the text; a bracket further on belongs to the human part.
  if (text.empty() || text.front() != '[') return std::nullopt;
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = text.substr(1, close - 1);
  IMAPResponseCode code;
  bool first = true;
  size_t pos = 0;
  while (pos <= inner.size()) {
    const size_t end = std::min(inner.find(' ', pos), inner.size());
    if (end > pos) {
      std::string piece(inner.substr(pos, end - pos));
      if (first) {
        code.name = mime::detail::upper(piece);
        first = false;
      } else {
        code.args.push_back(std::move(piece));
      }
    }
    pos = end + 1;
  }
  // Brackets with nothing but spaces between them name no code.
  if (first) return std::nullopt;
  return code;
}

void IMAPParser::Tokenizer::skipWhitespace() {
  while (pos_ < bytes_.size() && isWhite(bytes_[pos_])) ++pos_;
}

// Ends because each readValue call here moves on by at least one byte: white space, the end and
// ")" are dealt with before it.
std::vector<IMAPValue> IMAPParser::Tokenizer::readValues() {
  std::vector<IMAPValue> values;
  for (;;) {
    skipWhitespace();
    if (atEnd()) return values;
    if (bytes_[pos_] == ')') {
      ++pos_;
      return values;
    }
    values.push_back(readValue());
  }
}

IMAPValue IMAPParser::Tokenizer::readValue() {
  skipWhitespace();
  if (atEnd()) return IMAPValue::nil();
  const char c = bytes_[pos_];
  if (c == '"') return readQuoted();
  if (c == '(') {
    ++pos_;
    // Past the limit only the parenthesis is consumed. The inner items then join the enclosing
    // list, and their ")" closes that list early, but the recursion stops growing.
    if (depth_ >= kMaxDepth) return IMAPValue::list({});
    ++depth_;
    auto items = readValues();
    --depth_;
    return IMAPValue::list(std::move(items));
  }
  if (c == '{') {
    // Works on a copy of the position, so a brace that turns out not to start a literal is still
    // read as an atom from its beginning.
    size_t p = pos_ + 1;
    const size_t digitsStart = p;
    while (p < bytes_.size() && bytes_[p] >= '0' && bytes_[p] <= '9') ++p;
    std::string_view digits = bytes_.substr(digitsStart, p - digitsStart);
    // The non-synchronizing form {5+} is read like {5}.
    if (p < bytes_.size() && bytes_[p] == '+') ++p;
    if (!digits.empty() && p < bytes_.size() && bytes_[p] == '}') {
      if (auto count = parseCount(digits)) {
        const auto n = static_cast<uint64_t>(*count);
        ++p;
        if (p < bytes_.size() && bytes_[p] == '\r') ++p;
        if (p < bytes_.size() && bytes_[p] == '\n') ++p;
        // The announced length is capped at what the frame holds: {10} followed by 4 bytes gives
        // those 4. The bytes are kept raw, since a literal may be in any encoding.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - p));
        pos_ = p + take;
        return IMAPValue::string(Bytes(bytes_.substr(p, take)));
      }
    }
  }
  return readAtom();
}

IMAPValue IMAPParser::Tokenizer::readQuoted() {
  ++pos_;  // the opening quote
  Bytes out;
  while (pos_ < bytes_.size()) {
    const char c = bytes_[pos_];
    if (c == '"') {
      ++pos_;
      return IMAPValue::string(std::move(out));
    }
    // The byte after a backslash is taken literally, so an escaped quote does not end the string.
    // A backslash as the very last byte is kept.
    if (c == '\\' && pos_ + 1 < bytes_.size()) {
      out.push_back(bytes_[pos_ + 1]);
      pos_ += 2;
      continue;
    }
    out.push_back(c);
    ++pos_;
  }
  return IMAPValue::string(std::move(out));
}

IMAPValue IMAPParser::Tokenizer::readAtom() {
  const size_t start = pos_;
  int depth = 0;
  while (pos_ < bytes_.size()) {
    const char c = bytes_[pos_];
    // Spaces and parentheses end an atom only outside brackets, so "BODY[HEADER.FIELDS (DATE
    // FROM)]" stays one atom.
    if (depth == 0 && (c == ' ' || c == '\r' || c == '\n' || c == '(' || c == ')')) break;
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    // A quoted header field name inside a section is read whole: a bracket in it ends nothing.
    if (c == '"' && depth > 0) {
      for (++pos_; pos_ < bytes_.size() && bytes_[pos_] != '"'; ++pos_)
        if (bytes_[pos_] == '\\' && pos_ + 1 < bytes_.size()) ++pos_;
      // No closing quote was found, so the atom runs to the end of the frame; otherwise the step
      // below passes that quote.
      if (pos_ >= bytes_.size()) break;
    }
    ++pos_;
  }
  std::string text = lossy(bytes_.substr(start, pos_ - start));
  // Only the bare word means nil, in any letter case; a quoted "NIL" comes from readQuoted and
  // stays a string.
  if (text.size() == 3 && mime::detail::upper(text) == "NIL") return IMAPValue::nil();
  return IMAPValue::atom(std::move(text));
}

}  // namespace norl::imap
