#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct Curl_URL CURLU;

namespace norl::relay {

// The agent server's address as the relay will use it: parsed once, checked once.
class Endpoint {
 public:
  enum class Problem {
    notUrl,     // not parseable, or a scheme other than "http" and "https"
    notPrivate  // plain http to another computer: the token and the mail would cross the network
  };

  // The parsed endpoint, or the problem that makes the text unusable.
  struct Parsed;
  [[nodiscard]] static Parsed parse(std::string_view urlText);

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  [[nodiscard]] const std::string& text() const { return text_; }
  // Plain http to this computer: no proxy may stand in between.
  [[nodiscard]] bool isLoopbackHttp() const { return loopbackHttp_; }
  // The parsed URL handed to libcurl, so the request goes where the check looked.
  [[nodiscard]] CURLU* url() const { return url_.get(); }

 private:
  struct UrlDeleter {
    void operator()(CURLU* url) const;
  };
  Endpoint(std::string text, CURLU* url, bool loopbackHttp);

  std::string text_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  bool loopbackHttp_ = false;
};

struct Endpoint::Parsed {
  std::optional<Endpoint> endpoint;
  Problem problem = Problem::notUrl;  // meaningful only without an endpoint
};

// True for "localhost", 127.0.0.0/8 and ::1 (a host as a URL writes it, IPv6 in brackets).
[[nodiscard]] bool isLoopbackHost(std::string_view host);

}  // namespace norl::relay
