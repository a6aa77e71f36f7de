/*
 * Turns the text of the kernel's TCP tables into rows, matches them by address, port and state to
 * find the user and inode behind a socket, and can then name the program holding that inode.
 * Addresses from the tables and from callers are both brought to one 16-byte layout, so a plain
 * array comparison decides a match. The table lookups work on the snapshot they are given and
 * parse it again on each call, while the search for the holder walks the live process directories.
 * The inode found for a listener is what links the two.
 */
#include "relay/SocketOwner.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace norl::relay {
namespace {

using Address = std::array<unsigned char, 16>;

// Reads to the end of the stream instead of asking for a size, since files under /proc report
// none. A file that cannot be opened gives empty text, which later parses to no rows.
std::string readAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An address as the tables write it: the 32-bit words of the address, each in hex in this
// computer's own byte order. IPv4 fills the first four bytes.
std::optional<Address> tableAddress(std::string_view hex) {
  // Eight digits are one IPv4 word, 32 are the four words of an IPv6 address.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Address out{};
  for (size_t word = 0; word * 8 < hex.size(); ++word) {
    uint32_t value = 0;
    const char* from = hex.data() + word * 8;
    if (std::from_chars(from, from + 8, value, 16).ptr != from + 8) return std::nullopt;
    // Copying the word's memory undoes the table's byte order: on a little-endian machine
    // "0100007F" parses to 0x0100007F and is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(out.data() + word * 4, &value, 4);
  }
  return out;
}

// An address as text, in the same layout; IPv4 on an IPv6 table is its mapped form.
std::optional<Address> textAddress(std::string_view text, bool v6) {
  const std::string s(text);
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (!v6) {
      std::memcpy(out.data(), &v4, 4);
    } else {
      // The mapped form ::ffff:a.b.c.d has ten zero bytes, two of 0xff, then the IPv4 address.
      out[10] = out[11] = 0xff;
      std::memcpy(out.data() + 12, &v4, 4);
    }
    return out;
  }
  in6_addr a6{};
  // IPv6 text has no form in the IPv4 table, so the caller gets nothing and can skip that table.
  if (!v6 || ::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(out.data(), &a6, 16);
  return out;
}

struct Row {
  Address local{}, remote{};
  int localPort = 0, remotePort = 0;
  int state = 0;
  uid_t uid = 0;
  ino_t inode = 0;  // 0 where the row gives none
};

// "sl local rem st tx:rx tr:when retrnsmt uid ...": one row per socket after the heading.
std::vector<Row> rows(const std::string& text) {
  std::vector<Row> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    // The uid is the eighth field; a line that ends or fails to parse before it is skipped.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    unsigned long long timeout = 0, inode = 0;
    // A row without an inode is still kept, because its uid is enough to tell the owner.
    if (!(fields >> timeout >> inode)) inode = 0;
    auto split = [](const std::string& both, Address& address, int& port) {
      const size_t colon = both.find(':');
      if (colon == std::string::npos) return false;
      const auto parsed = tableAddress(std::string_view(both).substr(0, colon));
      const std::string_view portHex = std::string_view(both).substr(colon + 1);
      if (!parsed ||
          std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16).ptr !=
              portHex.data() + portHex.size())
        return false;
      address = *parsed;
      return true;
    };
    Row row;
    if (!split(local, row.local, row.localPort) || !split(remote, row.remote, row.remotePort) ||
        std::from_chars(state.data(), state.data() + state.size(), row.state, 16).ptr !=
            state.data() + state.size() ||
        uid < 0)
      continue;
    row.uid = static_cast<uid_t>(uid);
    row.inode = static_cast<ino_t>(inode);
    out.push_back(row);
  }
  return out;
}

}  // namespace

SocketTable SocketTable::read() {
  return {readAll("/proc/net/tcp"), readAll("/proc/net/tcp6")};
}

std::optional<uid_t> connectionOwner(const SocketTable& table, std::string_view localIp,
                                     int localPort, std::string_view remoteIp, int remotePort) {
  // An IPv4 connection may belong to an IPv6 socket, so the second pass looks for the same
  // addresses in mapped form.
  for (const bool v6 : {false, true}) {
    const auto local = textAddress(localIp, v6);
    const auto remote = textAddress(remoteIp, v6);
    if (!local || !remote) continue;
    // Both ends must match in this direction. When both ends are on this computer, the peer's row
    // holds them swapped and is passed over, so its user is not returned by mistake.
    for (const Row& row : rows(v6 ? table.v6 : table.v4))
      if (row.localPort == localPort && row.remotePort == remotePort && row.local == *local &&
          row.remote == *remote)
        return row.uid;
  }
  return std::nullopt;
}

std::optional<Listener> listener(const SocketTable& table, int port) {
  constexpr int kListen = 0x0A;
  const auto loopback = textAddress("127.0.0.1", false);
  // All zero bytes are the wildcard address in either table.
  const Address any{};
  for (const Row& row : rows(table.v4))
    if (row.state == kListen && row.localPort == port &&
        (row.local == *loopback || row.local == any))
      return Listener{row.uid, row.inode};
  // An IPv6 listener on every address takes IPv4 connections too.
  const auto mapped = textAddress("127.0.0.1", true);
  // A listener bound to ::1 alone does not match, as it cannot take connections to 127.0.0.1.
  for (const Row& row : rows(table.v6))
    if (row.state == kListen && row.localPort == port && (row.local == *mapped || row.local == any))
      return Listener{row.uid, row.inode};
  return std::nullopt;
}

std::optional<uid_t> listenerOwner(const SocketTable& table, int port) {
  const auto found = listener(table, port);
  if (!found) return std::nullopt;
  return found->uid;
}

// Compares the link of each readable descriptor with the socket's name. When several processes
// share the socket, the first one met in directory order is named.
std::optional<std::string> socketHolder(ino_t inode, const std::string& proc) {
  // Zero stands for a row without an inode, so there is nothing to look for.
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator pid(proc, ec), end; !ec && pid != end; pid.increment(ec)) {
    const std::string name = pid->path().filename().string();
    // Process directories have purely numeric names; the other entries of /proc are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Another user's descriptors cannot be read, and a process may end while it is looked at.
    std::error_code fdError;
    // The error code belongs to this process alone, so a failure here moves on to the next process
    // without ending the outer walk.
    for (fs::directory_iterator fd(pid->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      std::error_code linkError;
      if (fs::read_symlink(fd->path(), linkError).string() != wanted || linkError) continue;
      std::error_code exeError;
      const fs::path exe = fs::read_symlink(pid->path() / "exe", exeError);
      if (!exeError && !exe.filename().empty()) {
        std::string program = exe.filename().string();
        // A program whose file was replaced since it started.
        if (program.ends_with(" (deleted)")) program.resize(program.size() - 10);
        return program;
      }
      // Without a usable exe link the kernel's short command name serves instead; it ends in a
      // newline and may be cut to 15 characters.
      std::string comm = readAll((pid->path() / "comm").c_str());
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
      if (comm.empty()) return std::nullopt;
      return comm;
    }
  }
  return std::nullopt;
}

}  // namespace norl::relay
