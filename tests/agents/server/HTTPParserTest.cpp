/*
 * Feeds raw bytes to an incremental HTTP/1.x request parser and checks what comes out, then checks
 * the request and response types on their own. Bytes enter through append, and each call to next
 * gives one variant outcome: a request, a failure with a status, or a signal that the caller has
 * something to do first. Table tests flatten that outcome to a string with parseAll and failureOf.
 * The other tests keep one parser across calls, because unread bytes, the continue flag and the
 * count of examined bytes carry over from call to call.
 */
#include <gtest/gtest.h>

#include "agents/server/HTTPParser.h"

namespace norl {
namespace {

// Takes only the first outcome of a fresh parser, so bytes behind the first request go unnoticed.
// The parser is destroyed on return, so an outcome must not refer to its buffer.
HTTPParser::Outcome parseAll(std::string bytes) {
  HTTPParser p;
  p.append(bytes);
  return p.next();
}

// A failure becomes its status, a space and its message, as in "400 Bad header line". HeadReady
// has no branch and would also come out as "request", so use this only where reportHead is left
// unset.
std::string failureOf(const HTTPParser::Outcome& o) {
  if (auto* f = std::get_if<HTTPParser::Failure>(&o))
    return std::to_string(f->status) + " " + f->message;
  if (std::holds_alternative<HTTPParser::NeedMore>(o)) return "needMore";
  if (std::holds_alternative<HTTPParser::SendContinue>(o)) return "sendContinue";
  return "request";
}

TEST(HTTPParser, OutcomesTable) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // The sizes sit on the edges of the limits. 65537 bytes is one more than the 65536 allowed for
  // headers, and 16777217 is one more than the largest body. Chunk size 1000001 is hexadecimal for
  // that same 16777217, so it must be refused from the size line alone. A size line of
  // kMaxChunkLineBytes digits still waits for its end, while two more digits fail.
  const Row rows[] = {
      {"bare request", "GET /mcp HTTP/1.1\r\n\r\n", "request"},
      {"no blank line yet", "GET /mcp HTTP/1.1\r\nHost: x\r\n", "needMore"},
      {"buffer over the header limit without a blank line", std::string(65537, 'a'),
       "431 Headers too large"},
      {"two pieces", "GET /mcp\r\n\r\n", "400 Bad request line"},
      {"four pieces", "GET /mcp HTTP/1.1 x\r\n\r\n", "400 Bad request line"},
      {"HTTP/2.0", "GET /mcp HTTP/2.0\r\n\r\n", "505 Unsupported HTTP version"},
      {"lower-case version", "GET /mcp http/1.1\r\n\r\n", "505 Unsupported HTTP version"},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "400 Bad header line"},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", "400 Headers are not UTF-8"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "400 Bad Content-Length"},
      {"letters in length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       "400 Bad Content-Length"},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "400 Bad Content-Length"},
      {"length one over the limit", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
       "413 Body too large"},
      {"length at the limit waits", "POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n",
       "needMore"},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "413 Body too large"},
      {"chunk size -1", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       "400 Bad chunked body"},
      {"empty chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "400 Bad chunked body"},
      {"chunk data without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY",
       "400 Bad chunked body"},
      {"chunk over the limit before its data",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", "413 Body too large"},
      {"partial chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "needMore"},
      {"size line that never ends", chunked + std::string(HTTPParser::kMaxChunkLineBytes + 2, '1'),
       "413 Body too large"},
      {"size line still within bounds", chunked + std::string(HTTPParser::kMaxChunkLineBytes, '1'),
       "needMore"},
      {"trailer line that never ends",
       chunked + "0\r\n" + std::string(HTTPParser::kMaxChunkLineBytes + 2, 't'),
       "413 Body too large"},
  };
  for (const Row& r : rows) EXPECT_EQ(failureOf(parseAll(r.bytes)), r.expected) << r.name;
}

TEST(HTTPParser, ARequestThatFillsTheBufferIsRefused) {
  // One-byte chunks: the framing outgrows the buffer long before the body reaches its limit.
  HTTPParser p;
  p.append("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  while (p.pending().size() < p.maxBufferBytes() - 6) p.append("1\r\na\r\n");
  // Each chunk takes 6 bytes, so the loop stops with 1 to 6 bytes of room left and the parser may
  // still wait. The next chunk uses up that room, and waiting longer could never complete the
  // request.
  EXPECT_EQ(failureOf(p.next()), "needMore");
  p.append("1\r\na\r\n");
  EXPECT_EQ(failureOf(p.next()), "413 Body too large");
}

// The limit counts the bytes before the blank line, not the four that end the head. The fixed part
// is 19 bytes long, so 65517 letters fill it to 65536.
TEST(HTTPParser, HeaderBlockOfExactlyTheLimitIsParsedOneMoreIsNot) {
  const std::string line = "GET / HTTP/1.1\r\nX: ";
  std::string head = line + std::string(HTTPParser::kMaxHeaderBytes - line.size(), 'v');
  // Pins the constant's value, which the literal 65537 in the outcomes table relies on.
  ASSERT_EQ(head.size(), 65536u);
  EXPECT_EQ(failureOf(parseAll(head + "\r\n\r\n")), "request");
  EXPECT_EQ(failureOf(parseAll(head + "v\r\n\r\n")), "431 Headers too large");
}

TEST(HTTPParser, RequestFields) {
  // Covers the lenient side of the parser: the method is upper-cased, a run of spaces separates
  // like one, and "+3" counts as 3. Repeated headers are trimmed and joined in order under the
  // lower-case name, unlike a repeated Content-Length, which is refused.
  auto o = parseAll(
      "post  /mcp?x=1  HTTP/1.0\r\nAccept: a\r\nACCEPT:  b \r\nContent-Length: +3\r\n\r\nabc");
  auto* r = std::get_if<HTTPRequest>(&o);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/mcp?x=1");
  EXPECT_EQ(r->path(), "/mcp");
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_EQ(r->headers.at("accept"), "a, b");
  EXPECT_EQ(r->body, "abc");
}

TEST(HTTPParser, ChunkExtensionsAndTrailersAreSkipped) {
  // Chunk sizes are hexadecimal, so A announces ten bytes and the body has 3 + 10 = 13. NEXT lies
  // behind the trailer's blank line and must stay out of the body.
  auto o = parseAll(
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT");
  auto* r = std::get_if<HTTPRequest>(&o);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->body, "abc0123456789");
  // An empty chunked body.
  o = parseAll("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  // The pointer r referred to the outcome just replaced, so the body is now read through o.
  ASSERT_TRUE(std::holds_alternative<HTTPRequest>(o));
  EXPECT_EQ(std::get<HTTPRequest>(o).body, "");
  // A length beside a coding, or a coding other than chunked last, frames nothing.
  for (const char* head : {"Transfer-Encoding: gzip, Chunked\r\nContent-Length: 1",
                           "Transfer-Encoding: gzip\r\nContent-Length: 2"}) {
    o = parseAll(std::string("POST / HTTP/1.1\r\n") + head + "\r\n\r\nxy");
    ASSERT_TRUE(std::holds_alternative<HTTPParser::Failure>(o)) << head;
    EXPECT_EQ(std::get<HTTPParser::Failure>(o).status, 400) << head;
  }
}

// Each request must take exactly its own bytes: the one-byte body x is followed directly by the
// next request line. An unfinished request stays in pending.
TEST(HTTPParser, PipelinedRequestsAreConsumedOneByOne) {
  HTTPParser p;
  p.append("POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /b HTTP/1.1\r\n\r\nGET /c");
  auto a = p.next();
  ASSERT_TRUE(std::holds_alternative<HTTPRequest>(a));
  EXPECT_EQ(std::get<HTTPRequest>(a).target, "/a");
  auto b = p.next();
  ASSERT_TRUE(std::holds_alternative<HTTPRequest>(b));
  EXPECT_EQ(std::get<HTTPRequest>(b).target, "/b");
  EXPECT_TRUE(std::holds_alternative<HTTPParser::NeedMore>(p.next()));
  EXPECT_EQ(p.pending(), "GET /c");
}

TEST(HTTPParser, ContinueIsAskedForOncePerRequest) {
  HTTPParser p;
  p.append("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_TRUE(std::holds_alternative<HTTPParser::SendContinue>(p.next()));
  // The body is still missing, but the parser remembers that it has asked and now just waits.
  EXPECT_TRUE(std::holds_alternative<HTTPParser::NeedMore>(p.next()));
  p.append("hi");
  EXPECT_TRUE(std::holds_alternative<HTTPRequest>(p.next()));
  // The flag is cleared with the finished request, so that a later one on the same connection can
  // ask again.
  EXPECT_FALSE(p.continueSent);
  // With the body already there, no interim answer.
  EXPECT_TRUE(std::holds_alternative<HTTPRequest>(
      parseAll("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi")));
}

// The parser's work is counted in bytes: it keeps its place between reads, so feeding a request
// one byte at a time costs about what feeding it whole does.
TEST(HTTPParser, WorkIsLinearHoweverTheBytesAreSplit) {
  // Keeps only the last outcome, so the request must be completed by its very last byte. The view
  // points at a loop variable, so append has to copy the byte.
  auto feedByteByByte = [](HTTPParser& p, std::string_view bytes) {
    HTTPParser::Outcome last = HTTPParser::NeedMore{};
    for (char ch : bytes) {
      p.append(std::string_view(&ch, 1));
      last = p.next();
    }
    return last;
  };
  {
    std::string request = "POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20000; ++i) request += "1\r\na\r\n";
    request += "0\r\nTrailer: t\r\n\r\n";
    HTTPParser p;
    auto o = feedByteByByte(p, request);
    ASSERT_TRUE(std::holds_alternative<HTTPRequest>(o));
    EXPECT_EQ(std::get<HTTPRequest>(o).body, std::string(20000, 'a'));
    // The request is about 120,000 bytes, which allows some 960,000 examined. Rescanning from the
    // start after each byte would take billions.
    EXPECT_LT(p.examined(), 8 * request.size());
  }
  {
    // One long header line stresses the search for the end of the head, and 60000 letters keep it
    // below the header limit.
    const std::string request =
        "GET /slow HTTP/1.1\r\nX-Slow: " + std::string(60000, 'v') + "\r\n\r\n";
    HTTPParser p;
    auto o = feedByteByByte(p, request);
    ASSERT_TRUE(std::holds_alternative<HTTPRequest>(o));
    EXPECT_EQ(std::get<HTTPRequest>(o).headers.at("x-slow").size(), 60000u);
    EXPECT_LT(p.examined(), 8 * request.size());
  }
  {
    // Minimal requests back to back, with a few bytes more arriving after each one is taken.
    const std::string one = "GET /p HTTP/1.1\r\n\r\n";
    std::string all;
    for (int i = 0; i < 50000; ++i) all += one;
    HTTPParser p;
    p.append(std::string_view(all).substr(0, all.size() / 2));
    size_t fed = all.size() / 2;
    int taken = 0;
    for (;;) {
      auto o = p.next();
      if (std::holds_alternative<HTTPRequest>(o)) {
        ++taken;
        // Seven bytes arrive for every 19 taken, so the buffer slowly drains while appends and
        // takes alternate. The minimum keeps the slice within the input, and at the end it appends
        // nothing.
        const size_t more = std::min<size_t>(7, all.size() - fed);
        p.append(std::string_view(all).substr(fed, more));
        fed += more;
        continue;
      }
      // Anything but a request ends the loop once all input is fed. Before that, the whole rest is
      // appended in one go.
      if (fed == all.size()) break;
      p.append(std::string_view(all).substr(fed));
      fed = all.size();
    }
    EXPECT_EQ(taken, 50000);
    EXPECT_LT(p.examined(), 8 * all.size());
  }
}

TEST(HTTPParser, HeadIsReportedBeforeTheBody) {
  HTTPParser p;
  // Must be set before next is called, or the head would not be announced separately.
  p.reportHead = true;
  p.append("POST /mcp HTTP/1.1\r\nAuthorization: Bearer x\r\nContent-Length: 5\r\n\r\nab");
  ASSERT_TRUE(std::holds_alternative<HTTPParser::HeadReady>(p.next()));
  EXPECT_EQ(p.head().target, "/mcp");
  EXPECT_EQ(*p.head().header("authorization"), "Bearer x");
  // The promise is the declared length, although only two body bytes have arrived.
  EXPECT_EQ(p.bodyBytesPromised(), 5u);
  EXPECT_TRUE(std::holds_alternative<HTTPParser::NeedMore>(p.next()));
  p.append("cdeGET / HTTP/1.1\r\n\r\n");
  auto o = p.next();
  ASSERT_TRUE(std::holds_alternative<HTTPRequest>(o));
  EXPECT_EQ(std::get<HTTPRequest>(o).body, "abcde");
  // The next request is reported too, once.
  EXPECT_TRUE(std::holds_alternative<HTTPParser::HeadReady>(p.next()));
  EXPECT_TRUE(std::holds_alternative<HTTPRequest>(p.next()));
  // A chunked body promises what has come and the rest of the chunk announced.
  p.append("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  EXPECT_TRUE(std::holds_alternative<HTTPParser::HeadReady>(p.next()));
  EXPECT_TRUE(std::holds_alternative<HTTPParser::NeedMore>(p.next()));
  // Chunk size 10 is hexadecimal for 16: three bytes are here and 13 are still due.
  EXPECT_EQ(p.bodyBytesPromised(), 16u);
}

// HTTP/1.0 closes unless asked to stay open and HTTP/1.1 does the reverse. Case is ignored, and
// close wins over keep-alive in the same list.
TEST(HTTPRequest, KeepAliveRules) {
  struct Row {
    const char* version;
    const char* connection;  // null: no header
    bool keepAlive;
  };
  const Row rows[] = {{"HTTP/1.0", nullptr, false},
                      {"HTTP/1.0", "Keep-Alive", true},
                      {"HTTP/1.1", nullptr, true},
                      {"HTTP/1.1", "Close", false},
                      {"HTTP/1.1", "keep-alive, close", false}};
  for (const Row& r : rows) {
    HTTPRequest req;
    req.version = r.version;
    // The name is written in lower case, as the parser stores it, because filling the map directly
    // bypasses the parser.
    if (r.connection) req.headers["connection"] = r.connection;
    EXPECT_EQ(req.keepAlive(), r.keepAlive)
        << r.version << " " << (r.connection ? r.connection : "-");
  }
}

TEST(HTTPRequest, PathTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"/mcp", "/mcp"}, {"/mcp?x=1", "/mcp"}, {"?x", "x"}, {"??a", "?a"}, {"?", ""}};
  for (auto [target, path] : rows) {
    HTTPRequest r;
    r.target = target;
    EXPECT_EQ(r.path(), path) << target;
  }
}

TEST(HTTPResponse, SerialisedForm) {
  // The flag selects the Connection header, and Content-Length is the 21 bytes of the text.
  EXPECT_EQ(HTTPResponse::text(503, "Norl is shutting down").serialized(true),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: 21\r\n"
            "Connection: keep-alive\r\n\r\nNorl is shutting down");
  HTTPResponse empty;
  empty.status = 202;
  // Without a body there is no Content-Type, but the zero length is still sent so that the client
  // knows where the response ends.
  EXPECT_EQ(empty.serialized(false),
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HTTPResponse::reason(431), "Request Header Fields Too Large");
}

}  // namespace
}  // namespace norl
