#pragma once

// Records that services send and the sources only read. A record type T gives
// `static T read(const JsonIn&)`; decodeRecord reads a body through the source's HTTP path, so an
// answer of the wrong shape fails like any other unexpected response.

#include <optional>
#include <string_view>
#include <vector>

#include "core/util/Json.h"
#include "sources/SourceHTTP.h"

namespace norl {

template <class T>
struct Incoming {
  T value{};
};
template <class T>
void fromJson(const JsonIn& in, Incoming<T>& out) {
  out.value = T::read(in);
}
// Never written; present so the facade accepts the type.
template <class T>
void toJson(JsonOut&, const Incoming<T>&) {}

template <class T>
[[nodiscard]] T decodeRecord(const SourceHTTP& http, std::string_view body,
                             std::string_view endpoint) {
  return http.decode<Incoming<T>>(body, endpoint).value;
}

// A body that is a JSON array of records.
template <class T>
[[nodiscard]] std::vector<T> decodeRecords(const SourceHTTP& http, std::string_view body,
                                           std::string_view endpoint) {
  auto list = http.decode<std::vector<Incoming<T>>>(body, endpoint);
  std::vector<T> out;
  out.reserve(list.size());
  for (auto& item : list) out.push_back(std::move(item.value));
  return out;
}

// A list of records under key: absent (or null) gives nothing; anything but an array of objects
// that read fails.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> readRecords(const JsonIn& in, std::string_view key) {
  if (!in.has(key)) return std::nullopt;
  const auto& raw = in.raw().at(std::string(key));
  if (!raw.is_array()) throw DecodeError("Expected an array (key \"" + std::string(key) + "\")");
  std::vector<T> out;
  out.reserve(raw.size());
  for (const auto& element : raw) out.push_back(T::read(JsonIn(element)));
  return out;
}

// A nested record under key, or nothing when absent.
template <class T>
[[nodiscard]] std::optional<T> readRecord(const JsonIn& in, std::string_view key) {
  if (!in.has(key)) return std::nullopt;
  return T::read(in.object(key));
}

}  // namespace norl
