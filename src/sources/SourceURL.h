#pragma once

// Building and judging the addresses sources talk to and the links they store.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl {

// A query item to add; an absent value leaves the item out (how callers pass optional
// parameters).
using QueryItem = std::pair<std::string, std::optional<std::string>>;

// The address with the items appended after its existing query, in order, each name and value
// percent-encoded ("+" always as "%2B"); a fragment stays at the end.
[[nodiscard]] std::string urlAdding(std::string_view url, const std::vector<QueryItem>& items);

// Percent-encodes everything but letters, digits and "-._~", so an id from a service stays one
// path segment ("a/../b" cannot climb out of the path it is put in).
[[nodiscard]] std::string percentEncodeSegment(std::string_view text);

// The base address joined with a path: exactly one "/" between them.
[[nodiscard]] std::string joinURL(std::string_view base, std::string_view path);

// True for an https address with a host, or an http one whose host is this computer's loopback
// (127.0.0.0/8, ::1, localhost): the only service addresses a setting may point at, so a token is
// never sent in the clear over a network.
[[nodiscard]] bool isServiceAddress(std::string_view url);

// The link when it is an http or https address with a host, else nothing: what sources keep for
// the owner to open.
[[nodiscard]] std::optional<std::string> webLink(const std::optional<std::string>& url);

}  // namespace norl
