#pragma once

// Checks shared by the record tests: the stored form's rules on required and optional keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/util/Json.h"

namespace norl::testing {

inline nlohmann::json toJsonValue(const auto& record) {
  return nlohmann::json::parse(encodeJson(record));
}

template <class T>
bool decodes(const nlohmann::json& j) {
  return tryDecodeJson<T>(j.dump()).has_value();
}

// `full` is the JSON of a record with every optional field set. Removing any key of `required`
// must make it unreadable; removing any other key, or setting it to null, must not. An unknown
// extra key is ignored, and the record reads back to the same JSON.
template <class T>
void expectKeyRules(const nlohmann::json& full, const std::set<std::string>& required) {
  ASSERT_TRUE(full.is_object());
  for (const auto& key : required) EXPECT_TRUE(full.contains(key)) << "missing in sample: " << key;
  for (auto it = full.begin(); it != full.end(); ++it) {
    nlohmann::json without = full;
    without.erase(it.key());
    nlohmann::json nulled = full;
    nulled[it.key()] = nullptr;
    const bool isRequired = required.contains(it.key());
    EXPECT_EQ(decodes<T>(without), !isRequired) << "without " << it.key();
    EXPECT_EQ(decodes<T>(nulled), !isRequired) << "null " << it.key();
    if (!isRequired) {
      EXPECT_FALSE(toJsonValue(decodeJson<T>(without.dump())).contains(it.key()));
    }
  }
  nlohmann::json extra = full;
  extra["someFutureKey"] = {{"x", 1}};
  ASSERT_TRUE(decodes<T>(extra));
  EXPECT_EQ(toJsonValue(decodeJson<T>(extra.dump())), full);
}

}  // namespace norl::testing
