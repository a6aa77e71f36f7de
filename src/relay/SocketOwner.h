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

struct Listener {
  uid_t uid = 0;
  ino_t inode = 0;  // the socket's, 0 where the table gives none
};

// The socket listening on 127.0.0.1:port (or on every address); nothing when none listens there.
[[nodiscard]] std::optional<Listener> listener(const SocketTable& table, int port);
// Its user alone.
[[nodiscard]] std::optional<uid_t> listenerOwner(const SocketTable& table, int port);

// The name of the program holding the socket with this inode (its file's name), found among the
// processes under proc whose descriptors this user may read; nothing when none is found.
[[nodiscard]] std::optional<std::string> socketHolder(ino_t inode,
                                                      const std::string& proc = "/proc");

}  // namespace norl::relay
