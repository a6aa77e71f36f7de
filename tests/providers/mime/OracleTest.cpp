// Our parse of messages made by Python's standard email package must agree with Python's own
// parse of them: subject, addresses, text, HTML, attachment names and bytes. The corpus (multipart
// trees, base64 and quoted-printable, RFC 2231 names, encoded words in many charsets, digests,
// broken boundaries, bare LF) is built at test time by oracle/make_oracle.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "providers/mime/Base64.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/support/MailFiles.h"

using namespace norl;
using namespace norl::mime;
namespace fs = std::filesystem;

namespace {

using test::readMailFile;

// Line ends differ with the source (CRLF or LF) and a cut-off part keeps its last line break.
std::string normalized(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  const auto b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(" \t\r\n") - b + 1);
}

// Python reads a quoted string inside a phrase of encoded words without its quote marks; we keep
// the phrase as written. Python also lists an item without "@" (which we drop as no address).
std::vector<std::pair<std::string, std::string>> pythonPeople(const nlohmann::json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : list) {
    const std::string email = a["email"];
    if (email.find('@') == std::string::npos) continue;
    std::string name = a["name"];
    std::erase(name, '"');
    out.emplace_back(name, email);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ourPeople(const std::vector<Person>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list) {
    std::string name = p.name;
    std::erase(name, '"');
    out.emplace_back(name, p.email);
  }
  return out;
}

struct Oracle : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("norl-mime-oracle-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string script =
        std::string(NORL_SOURCE_DIR) + "/tests/providers/mime/oracle/make_oracle.py";
    const std::string cmd = "python3 '" + script + "' '" + dir.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(Oracle, AgreesWithPythonsEmailPackage) {
  const nlohmann::json expected = nlohmann::json::parse(readMailFile(dir / "expected.json"));
  ASSERT_GE(expected.size(), 40u);
  for (const auto& [file, want] : expected.items()) {
    SCOPED_TRACE(file);
    const std::string raw = readMailFile(dir / file);
    const MIMEPart root = MIMEParser::parse(raw);
    const MailEnvelope env(root.headers);
    const MIMEContent got = MIMEContent::extract(root);

    EXPECT_EQ(env.subject, normalized(want["subject"]));
    const auto pythonFrom = pythonPeople(want["from"]);
    ASSERT_FALSE(pythonFrom.empty());
    ASSERT_TRUE(env.from);
    EXPECT_EQ(ourPeople({*env.from})[0], pythonFrom[0]);
    EXPECT_EQ(ourPeople(env.to), pythonPeople(want["to"]));
    EXPECT_EQ(ourPeople(env.cc), pythonPeople(want["cc"]));

    if (want["text"].is_string()) {
      EXPECT_EQ(normalized(got.text), normalized(want["text"]));
    } else if (want["html"].is_string()) {
      EXPECT_FALSE(got.text.empty());  // rendered from the HTML
    }
    if (want["html"].is_string()) {
      ASSERT_TRUE(got.html);
      EXPECT_EQ(normalized(*got.html), normalized(want["html"]));
    } else {
      EXPECT_FALSE(got.html);
    }

    ASSERT_EQ(got.attachments.size(), want["attachments"].size());
    for (size_t i = 0; i < got.attachments.size(); ++i) {
      const AttachmentRef& ref = got.attachments[i];
      const auto& w = want["attachments"][i];
      EXPECT_EQ(ref.filename, w["filename"]);
      EXPECT_EQ(ref.mimeType, w["type"]);
      const MIMEPart* part = nullptr;
      std::function<void(const MIMEPart&)> find = [&](const MIMEPart& p) {
        if (p.partId == ref.id && p.parts.empty()) part = &p;
        for (const auto& c : p.parts) find(c);
      };
      find(root);
      ASSERT_NE(part, nullptr) << ref.id;
      if (w.contains("subject")) {
        EXPECT_EQ(MailEnvelope(MIMEParser::parse(part->body).headers).subject, w["subject"]);
      } else {
        EXPECT_EQ(part->body, Base64::decodeLenient(w["data"].get<std::string>()));
        EXPECT_EQ(ref.size, static_cast<int64_t>(part->body.size()));
      }
    }
  }
}
