// The inbox map's compact form: order, replacement and removal, and its stored text, which must
// stay what earlier builds wrote and read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "providers/imap/InboxMap.h"

namespace norl::imap {
namespace {

std::map<uint32_t, std::string> contents(const InboxMap& map) {
  std::map<uint32_t, std::string> out;
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_TRUE(i == 0 || map.uidAt(i - 1) < map.uidAt(i));
    out[map.uidAt(i)] = map.idAt(i);
  }
  return out;
}

const std::string kUuid = "0f8e2a4c-1b3d-4e5f-a6b7-c8d9e0f1a2b3";

TEST(InboxMap, KeepsEveryIdExactlyInUidOrder) {
  // The store's form is packed; anything else must come back as it was given.
  const std::map<uint32_t, std::string> ids = {
      {1, kUuid},
      {2, "0F8E2A4C-1B3D-4E5F-A6B7-C8D9E0F1A2B3"},  // upper case: not the store's form
      {3, "0f8e2a4c1b3d4e5fa6b7c8d9e0f1a2b3----"},  // 36 bytes, dashes elsewhere
      {4, "0f8e2a4c-1b3d-4e5f-a6b7-c8d9e0f1a2bg"},
      {5, "msg-17"},
      {6, ""},
      {7, "quo\"te\\ \xc3\xa9t\xc3\xa9"},
      {4294967295u, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  InboxMap map;
  // Out of order, with replacements, as a batch's threads record their UIDs.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) map.assign(it->first, "first " + it->second);
  for (const auto& [uid, id] : ids) map.assign(uid, id);
  EXPECT_EQ(contents(map), ids);

  // Removal one at a time and many at once; a later assign of a removed UID stands.
  EXPECT_TRUE(map.erase(5));
  EXPECT_FALSE(map.erase(5));
  map.eraseAll({7, 1, 99});
  map.assign(7, "back");
  auto expected = ids;
  expected.erase(5);
  expected.erase(1);
  expected[7] = "back";
  EXPECT_EQ(contents(map), expected);
  EXPECT_TRUE(map.contains(7));
  EXPECT_FALSE(map.contains(1));
}

TEST(InboxMap, StoredTextIsUnchangedByteForByte) {
  // As earlier builds wrote it: decimal keys in numeric order, plain ids as they are, others
  // escaped by the serializer.
  const std::string text = "{\"2\":\"" + kUuid +
                           "\",\"10\":\"msg-17\",\"11\":\"quo\\\"te\",\"300\":\"\xc3\xa9\","
                           "\"4000000000\":\"ABC\"}";
  const InboxMap map = InboxMap::fromText(text);
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.idAt(2), "quo\"te");
  EXPECT_EQ(map.text(), text);

  InboxMap built;
  built.assign(300, "\xc3\xa9");
  built.assign(10, "msg-17");
  built.assign(4000000000u, "ABC");
  built.assign(2, kUuid);
  built.assign(11, "quo\"te");
  EXPECT_EQ(built.text(), text);
  EXPECT_EQ(InboxMap().text(), "{}");
}

TEST(InboxMap, ReadsWhatTheOldReaderRead) {
  struct Case {
    std::string text;
    std::map<uint32_t, std::string> wanted;
  };
  const Case cases[] = {
      {"{\"5\":\"a\",\"5\":\"b\"}", {{5, "b"}}},  // of a UID twice the later stands
      {"{\"x\":\"a\",\"6\":\"b\"}", {{6, "b"}}},  // a key that is no UID is passed over
      {"{\"9\":\"a\",\"3\":\"b\"}", {{3, "b"}, {9, "a"}}},
      {"{\"5\":1}", {}},
      {"{\"5\":{\"6\":\"a\"}}", {}},
      {"[\"a\"]", {}},
      {"{\"5\":\"a\"", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(contents(InboxMap::fromText(c.text)), c.wanted) << c.text;
}

}  // namespace
}  // namespace norl::imap
