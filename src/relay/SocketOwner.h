#pragma once

// Who owns a TCP socket on this computer, from the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6): a token goes only to a listener of the owner's own user.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace norl::relay {

struct SocketTable {
  std::string v4;  // the text of /proc/net/tcp
  std::string v6;  // the text of /proc/net/tcp6
  // This computer's tables; empty text where one cannot be read.
  [[nodiscard]] static SocketTable read();
};

// The user owning the socket whose own end is local and whose other end is remote (addresses as
// text, "127.0.0.1" or "::1"); nothing when the tables hold no such socket.
[[nodiscard]] std::optional<uid_t> connectionOwner(const SocketTable& table,
                                                   std::string_view localIp, int localPort,
                                                   std::string_view remoteIp, int remotePort);

// The user owning the socket listening on 127.0.0.1:port (or on every address); nothing when
// none listens there.
[[nodiscard]] std::optional<uid_t> listenerOwner(const SocketTable& table, int port);

}  // namespace norl::relay
