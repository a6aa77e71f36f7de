#include "agents/server/HTTPParser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/util/Text.h"

namespace norl {
namespace {

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An optional sign then digits in the given base; nothing else.
std::optional<int64_t> parseSigned(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ptr != s.data() + s.size()) return std::nullopt;
  // An overflowing number is far beyond any limit; keep it as the largest one so it reads as too
  // large.
  if (ec == std::errc::result_out_of_range)
    v = static_cast<uint64_t>(INT64_MAX);
  else if (ec != std::errc())
    return std::nullopt;
  if (v > static_cast<uint64_t>(INT64_MAX)) v = static_cast<uint64_t>(INT64_MAX);
  const auto i = static_cast<int64_t>(v);
  return negative ? -i : i;
}

}  // namespace

static HTTPParser::ChunkResult result(HTTPParser::ChunkResult::Kind kind) {
  HTTPParser::ChunkResult r;
  r.kind = kind;
  return r;
}

HTTPParser::ChunkResult HTTPParser::decodeChunked(std::string_view data, size_t from, size_t max) {
  using Kind = ChunkResult::Kind;
  std::string body;
  size_t p = from;
  // A size or trailer line ends within a bounded stretch, so a line that never ends is refused
  // once that much has come instead of being searched again on every read.
  auto lineEndFrom = [&](size_t from, size_t& end) {
    const size_t window =
        std::min(data.size() - std::min(from, data.size()), kMaxChunkLineBytes + 2);
    end = data.substr(0, from + window).find("\r\n", from);
    if (end != std::string_view::npos) return Kind::complete;
    return window >= kMaxChunkLineBytes + 2 ? Kind::tooLarge : Kind::incomplete;
  };
  for (;;) {
    size_t lineEnd = 0;
    if (const Kind k = lineEndFrom(p, lineEnd); k != Kind::complete) return result(k);
    const std::string_view line = data.substr(p, lineEnd - p);
    if (!text::isValidUtf8(line)) return result(Kind::invalid);
    const std::string_view sizeText = trimSpaceTab(line.substr(0, line.find(';')));
    if (sizeText.empty()) return result(Kind::invalid);
    const auto size = parseSigned(sizeText, 16);
    if (!size || *size < 0) return result(Kind::invalid);
    const size_t dataStart = lineEnd + 2;
    if (*size > 0) {
      const auto n = static_cast<uint64_t>(*size);
      if (body.size() + n > max) return result(Kind::tooLarge);
      if (data.size() - dataStart < n + 2) return result(Kind::incomplete);
      body.append(data.substr(dataStart, n));
      if (data.substr(dataStart + n, 2) != "\r\n") return result(Kind::invalid);
      p = dataStart + n + 2;
      continue;
    }
    // The last chunk: skip trailer lines up to the empty one.
    size_t t = dataStart;
    for (;;) {
      size_t e = 0;
      if (const Kind k = lineEndFrom(t, e); k != Kind::complete) return result(k);
      if (e == t) return {Kind::complete, std::move(body), e + 2};
      t = e + 2;
    }
  }
}

HTTPParser::Outcome HTTPParser::next() {
  const size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (buffer.size() > maxHeaderBytes) return Failure{431, "Headers too large"};
    return NeedMore{};
  }
  if (headEnd > maxHeaderBytes) return Failure{431, "Headers too large"};
  const std::string_view head(buffer.data(), headEnd);
  if (!text::isValidUtf8(head)) return Failure{400, "Headers are not UTF-8"};

  HTTPRequest req;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart <= head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      first = false;
      std::string_view pieces[3];
      size_t count = 0;
      for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
          ++i;
          continue;
        }
        size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        if (count < 3) pieces[count] = line.substr(i, j - i);
        ++count;
        i = j;
      }
      if (count != 3) return Failure{400, "Bad request line"};
      if (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0")
        return Failure{505, "Unsupported HTTP version"};
      req.method = text::toUpper(pieces[0]);
      req.target = std::string(pieces[1]);
      req.version = std::string(pieces[2]);
      continue;
    }
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Failure{400, "Bad header line"};
    std::string name = text::asciiLower(trimSpaceTab(line.substr(0, colon)));
    std::string_view value = trimSpaceTab(line.substr(colon + 1));
    auto [it, inserted] = req.headers.try_emplace(std::move(name), value);
    if (!inserted) {
      it->second += ", ";
      it->second += value;
    }
  }

  const size_t bodyStart = headEnd + 4;
  size_t end = bodyStart;
  bool complete = true;
  const std::string* te = req.header("transfer-encoding");
  const std::string* cl = req.header("content-length");
  if (te && text::asciiLower(*te).find("chunked") != std::string::npos) {
    ChunkResult r = decodeChunked(buffer, bodyStart, maxBodyBytes);
    switch (r.kind) {
      case ChunkResult::Kind::complete:
        req.body = std::move(r.body);
        end = r.end;
        break;
      case ChunkResult::Kind::tooLarge:
        return Failure{413, "Body too large"};
      case ChunkResult::Kind::invalid:
        return Failure{400, "Bad chunked body"};
      case ChunkResult::Kind::incomplete:
        complete = false;
        break;
    }
  } else if (cl) {
    const auto length = parseSigned(*cl, 10);
    if (!length || *length < 0) return Failure{400, "Bad Content-Length"};
    const auto n = static_cast<uint64_t>(*length);
    if (n > maxBodyBytes) return Failure{413, "Body too large"};
    if (buffer.size() - bodyStart >= n) {
      req.body = buffer.substr(bodyStart, n);
      end = bodyStart + n;
    } else {
      complete = false;
    }
  }

  if (!complete) {
    // A request that has filled the most a connection holds can never complete (tiny chunks
    // whose framing outgrows the body limit): refuse it rather than wait on a full buffer.
    if (buffer.size() >= maxBufferBytes()) return Failure{413, "Body too large"};
    const std::string* expect = req.header("expect");
    if (!continueSent && expect && text::asciiLower(*expect) == "100-continue") {
      continueSent = true;
      return SendContinue{};
    }
    return NeedMore{};
  }
  buffer.erase(0, end);
  continueSent = false;
  return req;
}

}  // namespace norl
