/*
 * Checks how Gmail API JSON becomes typed records, how records are encoded back, and how a
 * GmailPart tree is converted into a mime::MIMEPart tree. Decoding is tested as all or nothing,
 * with optional fields left unset when they are missing or null. Conversion is more lenient: a
 * body that cannot be decoded comes out empty. Larger cases sit in local tables whose loops print
 * the row's name or data when a check fails. The tests share no state, so they can run in any
 * order.
 */
#include "providers/google/GmailRecords.h"

#include <gtest/gtest.h>

namespace norl::google {
namespace {

// Reduces the decode result to a bool, so instantiations for different record types share one
// signature and fit in one table as plain function pointers.
template <class T>
bool decodes(std::string_view json) {
  return tryDecodeJson<T>(json).has_value();
}

TEST(GmailRecordsTest, AbsentAndNullOptionalsStayAbsent) {
  const auto list = decodeJson<GmailThreadList>("{}");
  EXPECT_FALSE(list.threads);
  EXPECT_FALSE(list.nextPageToken);
  const auto history = decodeJson<GmailHistoryList>(R"({"historyId":"9","nextPageToken":null})");
  EXPECT_FALSE(history.history);
  EXPECT_EQ(history.historyId, "9");
  EXPECT_FALSE(history.nextPageToken);
  const auto part = decodeJson<GmailPart>(R"({"body":{"size":0},"parts":null})");
  // ASSERT stops the test here, because the next lines dereference body. A size of 0 must still
  // count as present.
  ASSERT_TRUE(part.body);
  EXPECT_EQ(part.body->size, 0);
  EXPECT_FALSE(part.body->data);
  EXPECT_FALSE(part.parts);
}

TEST(GmailRecordsTest, OneBadFieldAnywhereFailsTheWholeAnswer) {
  struct Row {
    const char* name;
    bool ok;
    bool (*decode)(std::string_view);
    const char* json;
  };
  // Bad fields are placed at several depths, down to a header inside a nested part, to show that
  // an inner failure rejects the outermost record too.
  const Row rows[] = {
      {"message without threadId", false, &decodes<GmailMessage>, R"({"id":"m"})"},
      {"thread holding such a message", false, &decodes<GmailThread>,
       R"({"id":"t","messages":[{"id":"a","threadId":"t"},{"id":"b"}]})"},
      {"required key null", false, &decodes<GmailMessage>, R"({"id":"m","threadId":null})"},
      {"label without name", false, &decodes<GmailLabelList>,
       R"({"labels":[{"id":"INBOX","name":"INBOX"},{"id":"Label_1"}]})"},
      {"size sent as text", false, &decodes<GmailBody>, R"({"size":"12"})"},
      {"historyId sent as a number", false, &decodes<GmailProfile>,
       R"({"emailAddress":"a@b.c","historyId":12})"},
      {"a header value of the wrong type deep down", false, &decodes<GmailThread>,
       R"({"id":"t","messages":[{"id":"a","threadId":"t","payload":{"parts":[{"headers":[{"name":"X","value":1}]}]}}]})"},
      {"unknown keys", true, &decodes<GmailSent>, R"({"id":"s","threadId":"t","extra":[1]})"},
      {"history record with label events", true, &decodes<GmailHistoryList>,
       R"({"history":[{"id":"5","labelsAdded":[{"message":{"id":"m","threadId":"t"},"labelIds":["X"]}]}]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.decode(row.json), row.ok) << row.name;
}

TEST(GmailRecordsTest, DeeplyNestedPartsFailToDecodeRatherThanExhaustTheStack) {
  std::string json;
  // Each opening piece is matched by one "]}" below, so the text is valid JSON and only its 5000
  // levels can make it fail.
  for (int i = 0; i < 5000; ++i) json += R"({"parts":[)";
  json += "{}";
  for (int i = 0; i < 5000; ++i) json += "]}";
  EXPECT_FALSE(decodes<GmailPart>(json));

  // Ten levels, built from the inside out, must still decode, so a limit that rejected ordinary
  // nesting would be caught.
  std::string shallow = "{}";
  for (int i = 0; i < 10; ++i) shallow = R"({"parts":[)" + shallow + "]}";
  EXPECT_TRUE(decodes<GmailPart>(shallow));
}

TEST(GmailRecordsTest, EncodersLeaveAbsentFieldsOut) {
  EXPECT_EQ(encodeJson(GmailSendBody{"UmF3", std::nullopt}), R"({"raw":"UmF3"})");
  // With two keys the texts are compared as parsed JSON, so key order does not matter.
  EXPECT_EQ(nlohmann::json::parse(encodeJson(GmailSendBody{"UmF3", "t1"})),
            nlohmann::json::parse(R"({"raw":"UmF3","threadId":"t1"})"));
  // An empty list differs from an absent field: it is written as [].
  EXPECT_EQ(nlohmann::json::parse(encodeJson(GmailModifyBody{{}, {"UNREAD"}})),
            nlohmann::json::parse(R"({"addLabelIds":[],"removeLabelIds":["UNREAD"]})"));
  GmailLabel label;
  label.name = "Clients";
  EXPECT_EQ(encodeJson(label), R"({"name":"Clients"})");
}

GmailPart partOf(std::string_view json) {
  return decodeJson<GmailPart>(json);
}

TEST(GmailRecordsTest, ContentTypeAndParametersOfAConvertedPart) {
  struct Row {
    const char* name;
    const char* json;
    const char* type;
    std::map<std::string, std::string> params;
  };
  // A missing mimeType falls back to the header's type, then to text/plain, but one that is
  // present and empty stays empty. Parameters are compared as whole maps, so an unexpected extra
  // one fails the row.
  const Row rows[] = {
      {"mimeType wins, lower-cased; the header's parameters still count",
       R"({"mimeType":"TEXT/HTML","headers":[{"name":"content-type","value":"text/plain; charset=ISO-8859-1"}]})",
       "text/html",
       {{"charset", "ISO-8859-1"}}},
      {"nothing at all", R"({})", "text/plain", {}},
      {"filename alone becomes the name",
       R"({"filename":"a.pdf"})",
       "text/plain",
       {{"name", "a.pdf"}}},
      {"the header's name wins over the filename",
       R"({"filename":"b.pdf","headers":[{"name":"Content-Type","value":"application/pdf; name=a.pdf"}]})",
       "application/pdf",
       {{"name", "a.pdf"}}},
      {"empty filename adds nothing", R"({"mimeType":"","filename":""})", "", {}},
  };
  for (const auto& row : rows) {
    const mime::MIMEPart p = partOf(row.json).toMIME();
    EXPECT_EQ(p.contentType, row.type) << row.name;
    EXPECT_EQ(p.params, row.params) << row.name;
  }
}

TEST(GmailRecordsTest, BodiesAreStrictBase64UrlWithPaddingOptional) {
  struct Row {
    const char* data;
    std::string bytes;
  };
  // "-_8" holds the values 62, 63 and 60, whose bits 111110 111111 111100 give the bytes fb ff and
  // two spare zero bits.
  const Row rows[] = {
      {"aGk", "hi"},        // padding left off
      {"aGk=", "hi"},       // padding given
      {"-_8", "\xfb\xff"},  // the URL alphabet
      {"aGVs\nbG8", ""},    // a line break fails the whole body
      {"aGVs*bG8", ""},     // so does any other character
      {"", ""},
  };
  for (const auto& row : rows) {
    GmailPart part;
    part.body = GmailBody{std::nullopt, std::nullopt, std::string(row.data)};
    EXPECT_EQ(part.toMIME().body, row.bytes) << row.data;
  }
}

TEST(GmailRecordsTest, AttachmentIdsDeclaredSizesPartIdsAndChildren) {
  const mime::MIMEPart root = partOf(R"({
    "mimeType":"multipart/mixed",
    "parts":[
      {"partId":"0","mimeType":"text/plain","body":{"size":2,"data":"aGk"}},
      {"partId":"1","mimeType":"application/pdf","filename":"a.pdf",
       "body":{"attachmentId":"ANGjdJ","size":4096}},
      {"partId":"2","mimeType":"image/png","body":{"attachmentId":"BX"}}
    ]})")
                                  .toMIME();
  EXPECT_EQ(root.partId, "");
  ASSERT_EQ(root.parts.size(), 3u);
  EXPECT_EQ(root.parts[0].partId, "0");
  EXPECT_EQ(root.parts[0].body, "hi");
  EXPECT_FALSE(root.parts[0].declaredSize);  // inline data: the size comes from the bytes
  EXPECT_FALSE(root.parts[0].attachmentId);
  EXPECT_EQ(root.parts[1].attachmentId, "ANGjdJ");
  // The bytes are not inline here, so the size Gmail declared is carried over; the next part has
  // an attachment id but no size, and stays undeclared.
  EXPECT_EQ(root.parts[1].declaredSize, 4096);
  EXPECT_EQ(root.parts[2].attachmentId, "BX");
  EXPECT_FALSE(root.parts[2].declaredSize);
  EXPECT_EQ(root.headers, mime::MIMEHeaders());
}

// A tree built in code never passes through the JSON decoder, so toMIME has to limit the depth
// itself.
TEST(GmailRecordsTest, ConversionOfAHandBuiltTreeIsDepthBounded) {
  GmailPart root;
  root.mimeType = "multipart/mixed";
  GmailPart* at = &root;
  for (int i = 0; i < 200; ++i) {
    // The pointer moves into the new vector's only element. That vector is not resized afterwards,
    // so the pointer stays valid while the next level is attached.
    at->parts = std::vector<GmailPart>{GmailPart{}};
    at->parts->front().mimeType = "multipart/mixed";
    at = &at->parts->front();
  }
  const mime::MIMEPart converted = root.toMIME();
  int depth = 0;
  // Counts the steps below the root, so a root without children would give 0. The 200 levels built
  // above must exceed kMaxDepth for the cut to show.
  for (const mime::MIMEPart* p = &converted; !p->parts.empty(); p = &p->parts.front()) ++depth;
  EXPECT_EQ(depth, GmailPart::kMaxDepth);
}

}  // namespace
}  // namespace norl::google
