#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace norl::bench {

// Where one answer's body lies in the bytes read.
struct HttpAnswer {
  size_t body = 0;
  size_t length = 0;
  [[nodiscard]] size_t end() const { return body + length; }
};

// Reads one HTTP/1.1 answer with a Content-Length from a kept-alive connection into `buf`, which
// may already hold its start. A closed connection or a status other than 200 or 202 (a
// notification taken) ends the benchmark: a figure taken over failed calls would mislead.
inline HttpAnswer readHttpAnswer(int fd, std::string& buf) {
  char tmp[65536];
  for (;;) {
    const size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ");
      const HttpAnswer answer{headEnd + 4, std::stoul(buf.substr(cl + 16))};
      if (buf.size() >= answer.end()) {
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0 && buf.compare(0, 12, "HTTP/1.1 202") != 0)
          std::abort();
        return answer;
      }
    }
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::abort();
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace norl::bench
