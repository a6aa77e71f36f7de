/*
 * Collects received bytes and cuts them into whole responses. nextFrame looks for line ends; when
 * a line closes with a literal's length, it jumps over that many bytes and goes on with the same
 * frame. One append may complete several frames, so nextFrame has to be called until it returns
 * nothing. All three offsets index buffer_, so compact must move them together.
 */
#include "providers/imap/IMAPResponseFramer.h"

#include "providers/imap/IMAPError.h"

namespace norl::imap {

void IMAPResponseFramer::append(std::string_view chunk) {
  buffer_.append(chunk);
}

std::optional<int64_t> IMAPResponseFramer::literalLength(size_t end) const {
  if (end <= start_ || buffer_[end - 1] != '}') return std::nullopt;
  size_t i = end - 1;
  if (i > start_ && buffer_[i - 1] == '+') --i;
  size_t digitsEnd = i;
  while (i > start_ && buffer_[i - 1] >= '0' && buffer_[i - 1] <= '9') --i;
  // Digits running to the very start of the frame have no brace in front of them.
  if (i == start_ || buffer_[i - 1] != '{' || i == digitsEnd) return std::nullopt;
  // "{0012}" and "{12+}" both give 12; "{}" and "12}" give nothing.
  std::string_view digits(buffer_.data() + i, digitsEnd - i);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return parseCount(digits);
}

std::optional<Bytes> IMAPResponseFramer::nextFrame() {
  if (line_ < start_) line_ = start_;
  for (;;) {
    // After a literal's jump line_ may lie past the buffer: the literal is still arriving.
    if (line_ >= buffer_.size()) return std::nullopt;
    if (search_ < line_) search_ = line_;
    const size_t lf = buffer_.find('\n', search_);
    if (lf == Bytes::npos) {
      // The next call resumes here instead of searching the same bytes again.
      search_ = buffer_.size();
      if (buffer_.size() - start_ > kMaxFrame)
        throw IMAPError::protocolError("response larger than 64 MiB");
      return std::nullopt;
    }
    const size_t end = (lf > line_ && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
    if (auto n = literalLength(end)) {
      const size_t used = lf + 1 - start_;
      // The min keeps the unsigned subtraction from wrapping when the lines alone already exceed
      // the limit.
      if (static_cast<uint64_t>(*n) > kMaxFrame - std::min(used, kMaxFrame))
        throw IMAPError::protocolError("response larger than 64 MiB");
      line_ = lf + 1 + static_cast<size_t>(*n);
      search_ = line_;
      continue;
    }
    Bytes frame(buffer_, start_, end - start_);
    start_ = lf + 1;
    line_ = search_ = start_;
    compact();
    return frame;
  }
}

void IMAPResponseFramer::compact() {
  // Drop handed-out bytes only now and then, so a burst of small responses costs no copying.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = line_ = search_ = 0;
  } else if (start_ >= (size_t{1} << 16) && start_ * 2 >= buffer_.size()) {
    // Reached once at least 64 KiB and half the buffer are handed out, so no more bytes are moved
    // than dropped.
    buffer_.erase(0, start_);
    line_ -= start_;
    search_ -= start_;
    start_ = 0;
  }
}

}  // namespace norl::imap
