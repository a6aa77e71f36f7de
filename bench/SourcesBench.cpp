// Reading what the sources' servers send, at growing sizes: each should grow linearly with the
// input (time per byte flat across the sizes). The inputs are the shapes that once made the
// reading quadratic: meeting tags left open, a long run of address characters, many entities,
// and an event-stream line that arrives in small pieces without its end.
#include <benchmark/benchmark.h>

#include <string>

#include "sources/SourceSession.h"
#include "sources/granola/GranolaMCP.h"

namespace {

using norl::GranolaMCPText;

std::string unclosedMeetings(size_t bytes) {
  std::string text = R"(<connected_user_email>me@x.com</connected_user_email>)";
  while (text.size() < bytes) text += R"(<meeting id="m1" title="t" organizer="ann@x.com">)";
  return text;
}

void BM_MeetingsLeftOpen(benchmark::State& state) {
  const std::string text = unclosedMeetings(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(GranolaMCPText::meetings(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MeetingsLeftOpen)->RangeMultiplier(4)->Range(50 << 10, 1600 << 10);

void BM_AddressesInALongRun(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  text += "@x";
  for (auto _ : state) benchmark::DoNotOptimize(GranolaMCPText::emails(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AddressesInALongRun)->RangeMultiplier(4)->Range(16 << 10, 1024 << 10);

void BM_ManyEntities(benchmark::State& state) {
  std::string text = R"(<meeting id="m1" title=")";
  while (text.size() < static_cast<size_t>(state.range(0))) text += "&amp;&lt;";
  text += R"("></meeting>)";
  for (auto _ : state) benchmark::DoNotOptimize(GranolaMCPText::meetings(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManyEntities)->RangeMultiplier(4)->Range(64 << 10, 4096 << 10);

// One data line of the given size, handed over in 1 kB pieces as libcurl does with a slow server.
void BM_StreamLineWithoutEnd(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto arrived = norl::GranolaMCPClient::answerArrived(1);
    norl::HttpResponse soFar;
    soFar.status = 200;
    soFar.headers = {{"Content-Type", "text/event-stream"}};
    soFar.body = "data: ";
    while (soFar.body.size() < size) {
      soFar.body.append(1024, 'x');
      benchmark::DoNotOptimize(arrived(soFar));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamLineWithoutEnd)->RangeMultiplier(4)->Range(256 << 10, 16 << 20);

}  // namespace
