#include "agents/server/HTTPParser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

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

HTTPParser::ChunkResult::Kind HTTPParser::ChunkDecoder::feed(std::string_view data, size_t& pos,
                                                             std::string& body, size_t max,
                                                             uint64_t& examined) {
  using Kind = ChunkResult::Kind;
  for (;;) {
    switch (step) {
      case Step::sizeLine:
      case Step::trailer: {
        // A size or trailer line ends within a bounded stretch, so a line that never ends is
        // refused once that much has come; the search resumes where it stopped.
        const size_t limitEnd = std::min(data.size(), pos + kMaxChunkLineBytes + 2);
        const size_t from = std::max(lineScan, pos);
        size_t end = std::string_view::npos;
        if (from < limitEnd) {
          end = data.substr(0, limitEnd).find("\r\n", from);
          examined += (end == std::string_view::npos ? limitEnd : end + 2) - from;
        }
        if (end == std::string_view::npos) {
          if (limitEnd - pos >= kMaxChunkLineBytes + 2) return Kind::tooLarge;
          // A CR at the very end may be the start of the line's end.
          lineScan = limitEnd > pos ? std::max(pos, limitEnd - 1) : pos;
          return Kind::incomplete;
        }
        const std::string_view line = data.substr(pos, end - pos);
        pos = end + 2;
        lineScan = pos;
        if (step == Step::trailer) {
          if (line.empty()) return Kind::complete;
          continue;  // trailer lines are skipped
        }
        if (!text::isValidUtf8(line)) return Kind::invalid;
        const std::string_view sizeText = trimSpaceTab(line.substr(0, line.find(';')));
        if (sizeText.empty()) return Kind::invalid;
        const auto size = parseSigned(sizeText, 16);
        if (!size || *size < 0) return Kind::invalid;
        if (*size == 0) {
          step = Step::trailer;
          continue;
        }
        // Refused before the chunk's data has come.
        if (body.size() + static_cast<uint64_t>(*size) > max) return Kind::tooLarge;
        remaining = static_cast<uint64_t>(*size);
        step = Step::data;
        continue;
      }
      case Step::data: {
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(remaining, data.size() - std::min(pos, data.size())));
        body.append(data.substr(pos, take));
        pos += take;
        remaining -= take;
        examined += take;
        if (remaining > 0) return Kind::incomplete;
        step = Step::dataEnd;
        continue;
      }
      case Step::dataEnd:
        if (data.size() - pos < 2) return Kind::incomplete;
        if (data.substr(pos, 2) != "\r\n") return Kind::invalid;
        pos += 2;
        lineScan = pos;
        step = Step::sizeLine;
        continue;
    }
  }
}

HTTPParser::ChunkResult HTTPParser::decodeChunked(std::string_view data, size_t from, size_t max) {
  ChunkDecoder decoder;
  decoder.lineScan = from;
  size_t pos = from;
  uint64_t examined = 0;
  ChunkResult r;
  r.kind = decoder.feed(data, pos, r.body, max, examined);
  if (r.kind == ChunkResult::Kind::complete)
    r.end = pos;
  else
    r.body.clear();
  return r;
}

void HTTPParser::release() {
  // Swapped with empty strings: assigning an empty string keeps the old allocation.
  std::string().swap(buffer_);
  std::string().swap(request_.body);
  request_ = HTTPRequest{};
  pos_ = scan_ = 0;
  phase_ = Phase::head;
  headReported_ = false;
  continueSent = false;
  lengthLeft_ = 0;
  chunks_ = ChunkDecoder{};
  requestBytes_ = 0;
}

void HTTPParser::append(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

// Drops consumed bytes: all of them when nothing is pending, else only when they are the larger
// part of a sizable buffer, so each byte is moved a bounded number of times.
void HTTPParser::compact() {
  if (pos_ == 0) return;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    // An idle connection keeps no large buffer from an earlier burst.
    if (buffer_.capacity() > 2 * kReadBytes) std::string().swap(buffer_);
  } else if (pos_ >= 4096 && pos_ >= buffer_.size() / 2) {
    examined_ += buffer_.size() - pos_;
    buffer_.erase(0, pos_);
  } else {
    return;
  }
  scan_ -= std::min(scan_, pos_);
  chunks_.lineScan -= std::min(chunks_.lineScan, pos_);
  pos_ = 0;
}

size_t HTTPParser::readRoom() const {
  const size_t pending = buffer_.size() - pos_;
  // Before the blank line nothing beyond a whole header block is needed; a body goes into its
  // request as it comes.
  const size_t cap = phase_ == Phase::head ? maxHeaderBytes + 4 : kReadBytes;
  return pending >= cap ? 0 : std::min(kReadBytes, cap - pending);
}

size_t HTTPParser::bodyBytesPromised() const {
  switch (phase_) {
    case Phase::head:
      return 0;
    case Phase::lengthBody:
      return request_.body.size() + static_cast<size_t>(lengthLeft_);
    case Phase::chunked:
      return request_.body.size() + (chunks_.step == ChunkDecoder::Step::data
                                         ? static_cast<size_t>(chunks_.remaining)
                                         : 0);
  }
  return 0;
}

HTTPParser::Outcome HTTPParser::next() {
  if (phase_ == Phase::head) {
    const size_t from = std::max(scan_, pos_);
    const size_t headEnd = buffer_.find("\r\n\r\n", from);
    examined_ += (headEnd == std::string::npos ? buffer_.size() : headEnd + 4) - from;
    if (headEnd == std::string::npos) {
      // The blank line may start in the last three bytes.
      scan_ = std::max(pos_, buffer_.size() >= 3 ? buffer_.size() - 3 : 0);
      if (buffer_.size() - pos_ > maxHeaderBytes) return Failure{431, "Headers too large"};
      return NeedMore{};
    }
    Outcome head = finishHead(headEnd);
    if (!std::holds_alternative<NeedMore>(head)) return head;
  }
  return bodyStep();
}

HTTPParser::Outcome HTTPParser::finishHead(size_t headEnd) {
  if (headEnd - pos_ > maxHeaderBytes) return Failure{431, "Headers too large"};
  const std::string_view head(buffer_.data() + pos_, headEnd - pos_);
  examined_ += head.size();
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
    // No white space between a field name and its colon, and no empty name: a proxy in front
    // might read such a line differently.
    const std::string_view rawName = line.substr(0, colon);
    if (rawName.empty() || rawName.find_first_of(" \t") != std::string_view::npos)
      return Failure{400, "Bad header line"};
    std::string name = text::asciiLower(rawName);
    std::string_view value = trimSpaceTab(line.substr(colon + 1));
    auto [it, inserted] = req.headers.try_emplace(std::move(name), value);
    if (!inserted) {
      it->second += ", ";
      it->second += value;
    }
  }

  const std::string* te = req.header("transfer-encoding");
  const std::string* cl = req.header("content-length");
  lengthLeft_ = 0;
  chunks_ = ChunkDecoder{};
  if (te && cl) {
    // Which of the two frames the body is ambiguous: a way to smuggle a request past a proxy.
    return Failure{400, "Both Content-Length and Transfer-Encoding"};
  }
  if (te) {
    // Only "chunked" is known, and it must come last, once.
    std::vector<std::string> codings;
    for (std::string_view rest = *te; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string_view coding = trimSpaceTab(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(text::asciiLower(coding));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1)
      return Failure{400, "Bad Transfer-Encoding"};
    if (codings.size() > 1) return Failure{501, "Transfer-Encoding not supported"};
    phase_ = Phase::chunked;
  } else {
    if (cl) {
      const auto length = parseSigned(*cl, 10);
      if (!length || *length < 0) return Failure{400, "Bad Content-Length"};
      const auto n = static_cast<uint64_t>(*length);
      // Refused before any body byte has come.
      if (n > maxBodyBytes) return Failure{413, "Body too large"};
      lengthLeft_ = n;
    }
    // Without a length the body is empty: the request ends at its blank line.
    phase_ = Phase::lengthBody;
  }
  request_ = std::move(req);
  requestBytes_ += headEnd + 4 - pos_;
  pos_ = headEnd + 4;
  scan_ = pos_;
  chunks_.lineScan = pos_;
  if (reportHead && !headReported_) {
    headReported_ = true;
    return HeadReady{};
  }
  return NeedMore{};
}

HTTPParser::Outcome HTTPParser::bodyStep() {
  const size_t before = pos_;
  if (phase_ == Phase::lengthBody) {
    const auto take = static_cast<size_t>(std::min<uint64_t>(lengthLeft_, buffer_.size() - pos_));
    if (take > 0) {
      // Grown as the bytes come, doubling but never past the length announced: a body announced
      // and not sent holds no memory.
      std::string& body = request_.body;
      if (body.capacity() < body.size() + take) {
        const size_t total = body.size() + static_cast<size_t>(lengthLeft_);
        // A fresh string: growing one in place may take twice its old size, past the length.
        std::string grown;
        grown.reserve(std::min(total, std::max(body.size() + take, 2 * body.capacity())));
        grown.append(body);
        body.swap(grown);
      }
      request_.body.append(buffer_, pos_, take);
      pos_ += take;
      lengthLeft_ -= take;
      examined_ += take;
    }
    requestBytes_ += pos_ - before;
    if (lengthLeft_ == 0) return complete();
  } else {
    const ChunkResult::Kind kind =
        chunks_.feed(buffer_, pos_, request_.body, maxBodyBytes, examined_);
    requestBytes_ += pos_ - before;
    switch (kind) {
      case ChunkResult::Kind::complete:
        return complete();
      case ChunkResult::Kind::tooLarge:
        return Failure{413, "Body too large"};
      case ChunkResult::Kind::invalid:
        return Failure{400, "Bad chunked body"};
      case ChunkResult::Kind::incomplete:
        break;
    }
  }
  // A request that has taken the most a connection accepts for one can never complete (tiny
  // chunks whose framing outgrows the body limit): refuse it rather than read on.
  if (requestBytes_ + (buffer_.size() - pos_) >= maxBufferBytes())
    return Failure{413, "Body too large"};
  compact();
  const std::string* expect = request_.header("expect");
  if (!continueSent && expect && text::asciiLower(*expect) == "100-continue") {
    continueSent = true;
    return SendContinue{};
  }
  return NeedMore{};
}

HTTPRequest HTTPParser::complete() {
  HTTPRequest out = std::move(request_);
  request_ = HTTPRequest{};
  phase_ = Phase::head;
  headReported_ = false;
  continueSent = false;
  requestBytes_ = 0;
  lengthLeft_ = 0;
  chunks_ = ChunkDecoder{};
  compact();
  scan_ = pos_;
  return out;
}

}  // namespace norl
