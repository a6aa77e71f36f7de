/*
 * Checks the stored form of messages and attachments and the text a message offers for search.
 * Search text is cut to a limit while the stored JSON keeps the full body, so the two are tested
 * side by side. sampleMessage() supplies a message with no optional values, which the cases fill
 * in, or encode and then damage one key at a time. Attachment sizes are tested past the ranges
 * where 32-bit integers and doubles stop being exact.
 */
#include <gtest/gtest.h>

#include "core/models/Message.h"
#include "core/support/RecordJson.h"
#include "core/util/Text.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

Message sampleMessage() {
  return Message("m1", "c1", "acc", "pm-1", std::nullopt, {}, Person("Bo", "bo@x.org"),
                 {Person("", "me@x.org")}, {}, dateFromSeconds(60), "Hi", "Hello there",
                 std::nullopt, {}, false, std::nullopt);
}

TEST(Message, NewMessageJsonAndDocumentValues) {
  const auto j = toJsonValue(sampleMessage());
  EXPECT_EQ(j.size(), 13u);
  EXPECT_FALSE(j.contains("providerThreadId"));
  EXPECT_FALSE(j.contains("bulkSigns"));
  EXPECT_EQ(sampleMessage().sortKey(), 60.0);
  EXPECT_EQ(sampleMessage().parentId(), "c1");
  EXPECT_EQ(Message::kind, "message");
}

TEST(Message, KeyRules) {
  Message m = sampleMessage();
  m.messageIdHeader = "<a@x>";
  m.references = {"<z@x>"};
  m.bodyHTML = "<p>Hello</p>";
  m.attachments = {{"2", "a.pdf", "application/pdf", 12, "/tmp/a.pdf"}};
  m.sentBy = Actor::agent("ag", "Scout");
  m.providerThreadId = "t9";
  // Set but empty, so the key is written; an unset value would leave no "bulkSigns" key to test.
  m.bulkSigns = std::vector<std::string>{};
  testing::expectKeyRules<Message>(
      toJsonValue(m),
      {"id", "conversationId", "accountId", "providerMessageId", "references", "from", "to", "cc",
       "date", "subject", "bodyText", "attachments", "isFromMe"});
}

TEST(Message, AbsentBulkSignsDiffersFromEmpty) {
  Message m = sampleMessage();
  m.bulkSigns = std::vector<std::string>{};
  auto j = toJsonValue(m);
  EXPECT_EQ(j["bulkSigns"], nlohmann::json::array());
  EXPECT_TRUE(decodeJson<Message>(j.dump()).bulkSigns.has_value());
  // Null reads as unset, not as an empty list, so the difference between the two survives storage.
  j["bulkSigns"] = nullptr;
  EXPECT_FALSE(decodeJson<Message>(j.dump()).bulkSigns.has_value());
}

TEST(Message, BadNestedValuesAreUnreadable) {
  const auto good = toJsonValue(sampleMessage());
  // A size must be a JSON integer: it may not be missing, a fraction, or digits in a text. A
  // single reference outside an array is not taken for a list of one.
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {
      {"from", R"({"name":"x"})"},
      {"to", R"([{"email":"x"}])"},
      {"sentBy", R"({})"},
      {"attachments", R"([{"id":"1","filename":"f","mimeType":"t"}])"},
      {"attachments", R"([{"id":"1","filename":"f","mimeType":"t","size":1.5}])"},
      {"attachments", R"([{"id":"1","filename":"f","mimeType":"t","size":"12"}])"},
      {"references", R"("<a@x>")"},
  };
  for (const auto& r : rows) {
    auto j = good;
    j[r.key] = nlohmann::json::parse(r.value);
    EXPECT_FALSE(decodes<Message>(j)) << r.key << "=" << r.value;
  }
}

TEST(Message, SearchText) {
  Message m = sampleMessage();
  m.from = Person("", "bo@x.org");
  m.bodyText = "";
  // Subject, sender name, address and body are joined by single spaces, so an empty name leaves
  // two spaces and an empty body a trailing one.
  EXPECT_EQ(m.searchText(), "Hi  bo@x.org ");

  m.from = Person("Bo", "bo@x.org");
  // One character over the limit: the body is cut to 4000, and the subject and sender before it do
  // not count toward that.
  m.bodyText = std::string(4001, 'x');
  EXPECT_EQ(m.searchText(), "Hi Bo bo@x.org " + std::string(4000, 'x'));

  // The 4000th character is "e" with a combining accent: the accent stays with it.
  m.bodyText = std::string(3999, 'x') + "e\u0301" + "tail";
  EXPECT_EQ(m.searchText(), "Hi Bo bo@x.org " + std::string(3999, 'x') + "e\u0301");

  // The stored JSON keeps the whole body.
  m.bodyText = std::string(5000, 'y');
  EXPECT_EQ(decodeJson<Message>(encodeJson(m)).bodyText.size(), 5000u);
  // The part before the body is plain ASCII, so its 15 bytes are also 15 characters and the total
  // is 4015.
  EXPECT_EQ(text::graphemeCount(m.searchText()), std::string("Hi Bo bo@x.org ").size() + 4000);
}

TEST(AttachmentRef, SizeIsExactIntegerAndEqualityCoversLocalPath) {
  // 2 to the power 31 is 2147483648, one more than a signed 32-bit integer can hold. The unset
  // localPath leaves no key.
  const AttachmentRef big{"1", "big.iso", "application/octet-stream", int64_t{1} << 31,
                          std::nullopt};
  EXPECT_EQ(
      encodeJson(big),
      R"({"filename":"big.iso","id":"1","mimeType":"application/octet-stream","size":2147483648})");
  // 2 to the power 53 plus 1 is the first whole number a double cannot hold, so passing through
  // one would change the size and break equality.
  const AttachmentRef huge{"2", "h", "t", (int64_t{1} << 53) + 1, std::nullopt};
  EXPECT_EQ(decodeJson<AttachmentRef>(encodeJson(huge)), huge);
  EXPECT_EQ(decodeJson<AttachmentRef>(encodeJson(big)), big);
  AttachmentRef cached = big;
  cached.localPath = "/cache/big.iso";
  EXPECT_NE(cached, big);
  EXPECT_EQ(decodeJson<AttachmentRef>(encodeJson(cached)), cached);
}

}  // namespace
}  // namespace norl
