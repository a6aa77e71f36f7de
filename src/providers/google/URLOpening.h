#pragma once

#include <string>

namespace norl::google {

// Shows a web page to the owner. Returns promptly; may be called from any thread.
class URLOpening {
 public:
  virtual ~URLOpening() = default;
  virtual void open(const std::string& url) = 0;
};

// The desktop's default browser through xdg-open, started with the URL as its one argument
// (never through a shell).
class XdgOpen final : public URLOpening {
 public:
  void open(const std::string& url) override;
};

}  // namespace norl::google
