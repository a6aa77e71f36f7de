#pragma once

// A connection that passes a real server's answers on in another server's forms: header field
// names inside a fetch's section come quoted, BODY[HEADER.FIELDS ("FROM")] for Dovecot's
// BODY[HEADER.FIELDS (FROM)], as Courier writes them. Literals pass untouched.

#include <memory>
#include <string>

#include "providers/imap/ByteStream.h"

namespace norl::test {

// The line with every HEADER.FIELDS list's names quoted.
[[nodiscard]] std::string quotedHeaderFields(const std::string& line);

class CourierForms final : public imap::ByteStream {
 public:
  explicit CourierForms(std::unique_ptr<imap::ByteStream> inner) : inner_(std::move(inner)) {}
  void send(std::string_view bytes) override { inner_->send(bytes); }
  mime::Bytes receive() override;
  void close() override { inner_->close(); }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    inner_->limitTo(deadline);
  }
  void interrupt() noexcept override { inner_->interrupt(); }

 private:
  std::unique_ptr<imap::ByteStream> inner_;
  std::string pending_;     // received and not yet passed on: the start of a line
  size_t literalLeft_ = 0;  // bytes of a literal still to pass untouched
};

}  // namespace norl::test
