// Parse throughput of the mail-format readers on the shared synthetic Maildir corpus, beside GMime
// in the same run.
//
//   NORL_MIME_CORPUS   a Maildir to read (default: /tmp/norl-mime-corpus-N, made on first use)
//   NORL_MIME_CORPUS_N messages to generate when making the default corpus (default 5000)
//   NORL_CORPUS_SCRIPT the generator (default ../shared/bench/make_corpus.py beside the source
//   tree)
//
// "read" is what a mail provider does with a raw message: MIME tree, envelope, content
// (bodies decoded to UTF-8, attachments decoded). The GMime pass does the same work with GMime:
// parse, subject, addresses, date, ids, every text part to UTF-8, every other leaf decoded.
// BM_ReadVsGMime times both over the whole corpus per iteration; its counter "speedup" is GMime's
// time divided by ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "providers/mime/HTMLText.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"

#ifdef NORL_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace fs = std::filesystem;
using namespace norl::mime;

namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

struct Corpus {
  std::vector<std::string> messages;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const std::string n = env("NORL_MIME_CORPUS_N", "5000");
    fs::path dir = env("NORL_MIME_CORPUS", "/tmp/norl-mime-corpus-" + n);
    if (!fs::exists(dir / "cur")) {
      const std::string script = env(
          "NORL_CORPUS_SCRIPT", std::string(NORL_SOURCE_DIR) + "/../shared/bench/make_corpus.py");
      const std::string cmd =
          "python3 '" + script + "' '" + dir.string() + "' -n " + n + " --seed 20261213 >/dev/null";
      std::cerr << "making the corpus: " << cmd << "\n";
      if (std::system(cmd.c_str()) != 0) std::cerr << "cannot make the corpus\n";
    }
    std::vector<fs::path> files;
    for (const char* sub : {"cur", "new"}) {
      if (!fs::exists(dir / sub)) continue;
      for (const auto& e : fs::directory_iterator(dir / sub))
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.bytes += ss.str().size();
      out.messages.push_back(ss.str());
    }
    std::cerr << "corpus: " << out.messages.size() << " messages, " << out.bytes / 1048576.0
              << " MiB from " << dir << "\n";
    return out;
  }();
  return c;
}

size_t norlRead(const std::string& raw) {
  const MIMEPart root = MIMEParser::parse(raw);
  const MailEnvelope envelope(root.headers);
  const MIMEContent content = MIMEContent::extract(root);
  return envelope.to.size() + envelope.subject.size() + content.text.size() +
         content.attachments.size() + (content.html ? content.html->size() : 0);
}

size_t norlTree(const std::string& raw) {
  const MIMEPart root = MIMEParser::parse(raw);
  return root.parts.size() + root.body.size();
}

#ifdef NORL_BENCH_GMIME
size_t gmimeAddresses(InternetAddressList* list) {
  size_t n = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (const char* name = internet_address_get_name(a)) n += std::strlen(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(a))
      n += std::strlen(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  return n;
}

size_t gmimeRead(const std::string& raw) {
  size_t n = 0;
  GMimeStream* stream =
      g_mime_stream_mem_new_with_buffer(raw.data(), static_cast<size_t>(raw.size()));
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg != nullptr) {
    if (const char* s = g_mime_message_get_subject(msg)) n += std::strlen(s);
    n += gmimeAddresses(g_mime_message_get_from(msg));
    n += gmimeAddresses(g_mime_message_get_to(msg));
    n += gmimeAddresses(g_mime_message_get_cc(msg));
    n += gmimeAddresses(g_mime_message_get_reply_to(msg));
    if (GDateTime* d = g_mime_message_get_date(msg)) n += g_date_time_get_second(d);
    if (const char* id = g_mime_message_get_message_id(msg)) n += std::strlen(id);
    const char* refs = g_mime_object_get_header(GMIME_OBJECT(msg), "References");
    if (refs != nullptr) {
      GMimeReferences* r = g_mime_references_parse(nullptr, refs);
      n += static_cast<size_t>(g_mime_references_length(r));
      g_mime_references_free(r);
    }
    GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(msg));
    do {
      GMimeObject* obj = g_mime_part_iter_get_current(iter);
      if (obj == nullptr || !GMIME_IS_PART(obj)) continue;
      GMimePart* part = GMIME_PART(obj);
      if (GMIME_IS_TEXT_PART(obj) && !g_mime_part_is_attachment(part)) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
        if (text != nullptr) {
          n += std::strlen(text);
          g_free(text);
        }
      } else {
        if (const char* f = g_mime_part_get_filename(part)) n += std::strlen(f);
        if (GMimeDataWrapper* w = g_mime_part_get_content(part)) {
          GMimeStream* out = g_mime_stream_mem_new();
          n += static_cast<size_t>(g_mime_data_wrapper_write_to_stream(w, out));
          g_object_unref(out);
        }
      }
    } while (g_mime_part_iter_next(iter));
    g_mime_part_iter_free(iter);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return n;
}

void initGMime() {
  static const bool done = [] {
    g_mime_init();
    return true;
  }();
  (void)done;
}
#endif

template <size_t (*Read)(const std::string&)>
void runCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    size_t sink = 0;
    for (const auto& m : c.messages) sink += Read(m);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * c.messages.size()), benchmark::Counter::kIsRate);
}

void BM_NorlRead(benchmark::State& state) {
  runCorpus<norlRead>(state);
}
void BM_NorlTreeOnly(benchmark::State& state) {
  runCorpus<norlTree>(state);
}
BENCHMARK(BM_NorlRead)->Unit(benchmark::kMillisecond)->MinTime(2);

// HTML to text on the HTML bodies of the corpus (the road of mail that has no plain part).
void BM_HTMLToText(benchmark::State& state) {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const auto& m : corpus().messages) {
      MIMEContent c = MIMEContent::extract(MIMEParser::parse(m));
      if (c.html) out.push_back(std::move(*c.html));
    }
    return out;
  }();
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  for (auto _ : state) {
    size_t sink = 0;
    for (const auto& b : bodies) sink += HTMLText::toText(b).size();
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HTMLToText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NorlTreeOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

// Reading a message of multiparts nested state.range(0) deep (about 60 bytes a level, a text and a
// file at the bottom), as a sync's body prefetch reads it: the time per level stays flat when
// reading is linear in the depth (the counter "bytes/s" does not fall as the depth grows).
void BM_ReadDeepNesting(benchmark::State& state) {
  const auto levels = static_cast<int>(state.range(0));
  std::string msg;
  for (int i = 0; i < levels; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
           std::to_string(i) + "\n";
  msg +=
      "Content-Type: multipart/mixed; boundary=leaf\n\n--leaf\nContent-Type: text/html\n\n"
      "<p>deep</p>\n--leaf\nContent-Type: application/pdf; name=a.pdf\n\n%PDF\n--leaf--\n";
  for (auto _ : state) benchmark::DoNotOptimize(norlRead(msg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.SetComplexityN(levels);
}
BENCHMARK(BM_ReadDeepNesting)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

#ifdef NORL_BENCH_GMIME
void BM_GMimeRead(benchmark::State& state) {
  initGMime();
  runCorpus<gmimeRead>(state);
}
BENCHMARK(BM_GMimeRead)->Unit(benchmark::kMillisecond)->MinTime(2);

// Both readers over the whole corpus in each iteration, alternating which goes first.
void BM_ReadVsGMime(benchmark::State& state) {
  initGMime();
  const Corpus& c = corpus();
  using Clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    size_t sink = 0;
    for (int k = 0; k < 2; ++k) {
      const bool runOurs = (k == 0) == oursFirst;
      const auto t0 = Clock::now();
      for (const auto& m : c.messages) sink += runOurs ? norlRead(m) : gmimeRead(m);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      (runOurs ? ours : theirs) += s;
    }
    oursFirst = !oursFirst;
    benchmark::DoNotOptimize(sink);
  }
  const double mb = static_cast<double>(c.bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["norl_MB/s"] = mb / ours;
  state.counters["gmime_MB/s"] = mb / theirs;
  state.counters["speedup"] = theirs / ours;
}
BENCHMARK(BM_ReadVsGMime)->Unit(benchmark::kMillisecond)->Iterations(6);
#endif

}  // namespace
