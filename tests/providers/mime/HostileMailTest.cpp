// Messages that once read wrongly, kept as files beside their expected reading (hostile/NAME.eml
// and NAME.json) and replayed on every run; the fuzzer starts from them too. A reading names only
// what it pins: subject, from, to, date (UTC), text or a piece of it, HTML, attachments, children.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "providers/mime/HTMLText.h"
#include "providers/mime/HeaderValue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/TextRules.h"
#include "providers/mime/support/MailFiles.h"

using namespace norl;
using namespace norl::mime;
namespace fs = std::filesystem;

namespace {

using test::readMailFile;

// "2048-01-02T09:05:00Z" as seconds since 1970.
double utcSeconds(const std::string& iso) {
  std::tm tm{};
  ::strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return static_cast<double>(::timegm(&tm));
}

fs::path hostileDir() {
  return fs::path(NORL_SOURCE_DIR) / "tests/providers/mime/hostile";
}

void expectPerson(const Person& p, const nlohmann::json& want, const std::string& where) {
  EXPECT_EQ(p.name, want[0].get<std::string>()) << where;
  EXPECT_EQ(p.email, want[1].get<std::string>()) << where;
}

}  // namespace

TEST(HostileMail, EachFixtureReadsAsExpected) {
  size_t fixtures = 0;
  for (const auto& entry : fs::directory_iterator(hostileDir())) {
    if (entry.path().extension() != ".eml") continue;
    ++fixtures;
    const std::string name = entry.path().filename().string();
    const nlohmann::json want =
        nlohmann::json::parse(readMailFile(fs::path(entry.path()).replace_extension(".json")));
    const MIMEPart root = MIMEParser::parse(readMailFile(entry.path()));
    const MailEnvelope env(root.headers);
    const MIMEContent content = MIMEContent::extract(root);

    if (want.contains("subject")) {
      EXPECT_EQ(env.subject, want["subject"]) << name;
    }
    if (want.contains("from")) {
      ASSERT_TRUE(env.from) << name;
      expectPerson(*env.from, want["from"], name);
    }
    if (want.contains("to")) {
      ASSERT_EQ(env.to.size(), want["to"].size()) << name;
      for (size_t i = 0; i < env.to.size(); ++i) expectPerson(env.to[i], want["to"][i], name);
    }
    if (want.contains("date")) {
      ASSERT_TRUE(env.date) << name;
      EXPECT_EQ(toSeconds(*env.date), utcSeconds(want["date"])) << name;
    }
    if (want.contains("text")) {
      EXPECT_EQ(content.text, want["text"]) << name;
    }
    if (want.contains("html")) {
      EXPECT_EQ(content.html.value_or("(none)"), want["html"]) << name;
    }
    if (want.contains("text_contains")) {
      EXPECT_NE(content.text.find(want["text_contains"].get<std::string>()), std::string::npos)
          << name << ": " << content.text;
    }
    if (want.contains("attachments")) {
      std::vector<std::string> files;
      for (const auto& a : content.attachments) files.push_back(a.filename);
      EXPECT_EQ(files, want["attachments"].get<std::vector<std::string>>()) << name;
    }
    if (want.contains("parts")) {
      EXPECT_EQ(root.parts.size(), want["parts"].get<size_t>()) << name;
    }
  }
  EXPECT_GT(fixtures, 0u);
}

namespace {

// Work done by the hostile-input scans for an input made by make(n).
template <class Make, class Run>
uint64_t stepsFor(size_t n, Make make, Run run) {
  const std::string input = make(n);
  detail::scanSteps = 0;
  run(input);
  return detail::scanSteps;
}

// Linear: four times the input takes about four times the steps (a quadratic scan takes 16).
template <class Make, class Run>
void expectLinear(const char* what, Make make, Run run) {
  const uint64_t small = stepsFor(20000, make, run);
  const uint64_t large = stepsFor(80000, make, run);
  EXPECT_GT(small, 0u) << what;
  EXPECT_LE(large, small * 5) << what << ": " << small << " then " << large;
}

}  // namespace

TEST(HostileMail, BoundarySearchAndHiddenBlocksAreLinear) {
  const std::string dashes(70, '-');
  auto multipart = [&](const std::string& body) {
    return "Content-Type: multipart/mixed; boundary=\"" + dashes + "\"\n\n" + body;
  };
  auto parse = [](const std::string& m) { (void)MIMEParser::parse(m); };
  // Lines that begin like the delimiter but are not one, and one long line of dashes.
  expectLinear(
      "near-delimiter lines",
      [&](size_t n) {
        std::string body;
        for (size_t i = 0; i < n; ++i) body += "--" + dashes + "x\n";
        return multipart(body);
      },
      parse);
  expectLinear(
      "one line of dashes", [&](size_t n) { return multipart(std::string(n * 50, '-')); }, parse);
  // Multiparts nested n / 10 deep: each level's boundary lines are looked up, not searched for
  // again through everything below it.
  expectLinear(
      "deep nesting",
      [](size_t n) {
        std::string m;
        for (size_t i = 0; i < n / 10; ++i)
          m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n";
        return m + "\nleaf\n";
      },
      parse);
  auto html = [](const std::string& h) { (void)HTMLText::toText(h); };
  expectLinear(
      "openers without closers",
      [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "<head><title></head ";
        return s;
      },
      html);
  expectLinear(
      "closers of another name",
      [](size_t n) {
        std::string s = "<template>";
        for (size_t i = 0; i < n; ++i) s += "</script></style>";
        return s + "</template>";
      },
      html);
}

TEST(HostileMail, LongBoundariesAreRefusedAndUnsplitMultipartsKeepTheirText) {
  auto withBoundary = [](size_t length) {
    const std::string b(length, 'b');
    return "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b +
           "\nContent-Type: text/plain\n\nInside\n--" + b + "--\n";
  };
  const MIMEPart ok = MIMEParser::parse(withBoundary(MIMEParser::kMaxBoundary));
  ASSERT_EQ(ok.parts.size(), 1u);
  EXPECT_EQ(MIMEContent::extract(ok).text, "Inside");
  // One longer is no boundary: the entity stays whole and its words still reach the text.
  const MIMEPart refused = MIMEParser::parse(withBoundary(MIMEParser::kMaxBoundary + 1));
  EXPECT_TRUE(refused.parts.empty());
  EXPECT_NE(MIMEContent::extract(refused).text.find("Inside"), std::string::npos);
  EXPECT_TRUE(MIMEParser::splitMultipart("--x\nA\n--x--", std::string(71, 'x')).empty());

  // Nested below the depth bound, the innermost text still reaches the body.
  std::string deep;
  for (int i = 0; i <= MIMEParser::kMaxDepth; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
  deep += "Content-Type: text/plain\n\ndeep words\n";
  EXPECT_NE(MIMEContent::extract(MIMEParser::parse(deep)).text.find("deep words"),
            std::string::npos);
  // A multipart whose declared boundary never appears is read as text, as one without a
  // boundary is.
  const MIMEPart empty = MIMEParser::parse(
      "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: multipart/mixed; "
      "boundary=Z\n\nno delimiter\n--A\nContent-Type: text/html\n\n<p>html</p>\n--A--\n");
  EXPECT_EQ(MIMEContent::extract(empty).text, "no delimiter");
}

TEST(HostileMail, ManyContinuedParametersJoinInOrder) {
  // 100,000 pieces under as many names, with one file name continued across them.
  std::string v = "attachment";
  for (int i = 0; i < 100000; ++i) {
    v += "; p" + std::to_string(i) + "*0=x";
    if (i == 50000) v += "; filename*1=b.txt";
    if (i == 99999) v += "; filename*0*=UTF-8''%E2%82%AC";
  }
  const HeaderValue hv = HeaderValue::parse(v);
  EXPECT_EQ(hv.params.at("filename"),
            "\xE2\x82\xAC"
            "b.txt");
  EXPECT_EQ(hv.params.at("p99999"), "x");
  EXPECT_EQ(hv.params.size(), 100001u);
}
