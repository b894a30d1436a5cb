// What the session exports do on the caller's thread: reading a pointer
// move and a click, and writing a "video" event. Each stands beside the
// plain library doing the same text without the reading rules, its
// baseline.

#include <bv/client/session/event.hpp>
#include <bv/client/session/input.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view move_and_click =
    R"([{"t":"move","x":812,"y":433},{"t":"button","b":0,"down":true},{"t":"button","b":0,"down":false}])";

void ReadMoveAndClick(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bv::client::parse_input(move_and_click));
}
BENCHMARK(ReadMoveAndClick);

void BaselinePlainParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(move_and_click));
}
BENCHMARK(BaselinePlainParse);

void WriteVideoEvent(benchmark::State& state) {
    const bv::client::SessionEvent event = bv::client::session_event::Video{1920, 1080, 29.9, 4137};
    for (auto _ : state) benchmark::DoNotOptimize(bv::client::event_json(event));
}
BENCHMARK(WriteVideoEvent);

void BaselinePlainDump(benchmark::State& state) {
    const nlohmann::ordered_json event = {{"event", "video"}, {"width", 1920}, {"height", 1080},
                                          {"fps", 29.9},      {"kbps", 4137.0}, {"decoder", "software"}};
    for (auto _ : state) benchmark::DoNotOptimize(event.dump());
}
BENCHMARK(BaselinePlainDump);

}  // namespace

BENCHMARK_MAIN();
