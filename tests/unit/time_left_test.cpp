// The batch's time left: when it is known, and how the current file and the ones to come add up.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "transcription/time_left.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

struct Report {
    std::size_t index;
    float percent;  // of the file, as sent
    std::string_view stage;
    double at;  // seconds since the batch began
};

// The file's percentage when the engine is `engine` percent through it.
constexpr float engine_at(float engine) { return contract::kPercentEngineStart + engine * contract::kEngineShare; }

struct TimeLeftCase {
    const char* name;
    std::size_t total;
    std::vector<Report> reports;
    std::optional<double> left;  // after the last report
};

const TimeLeftCase kCases[] = {
    {"NothingBeforeTheEngine", 1, {{0, 0, "preparing", 0}, {0, 5, "converting", 1}}, std::nullopt},
    {"NothingBeforeATenthOfTheEngine",
     1,
     {{0, 0, "preparing", 0}, {0, 10, "transcribing", 1}, {0, engine_at(9), "transcribing", 10}},
     std::nullopt},
    // 30 s of the engine for its first half: as long again, whatever the conversion took.
    {"TheCurrentFileAtTheEnginesRate",
     1,
     {{0, 0, "preparing", 0},
      {0, 5, "converting", 0},
      {0, 10, "transcribing", 40},
      {0, engine_at(50), "transcribing", 70}},
     30.0},
    // Before any file has finished, each one to come takes as long as this one will in all.
    {"LaterFilesLikeTheCurrentOne",
     3,
     {{0, 10, "transcribing", 0}, {0, engine_at(25), "transcribing", 10}},
     30.0 + 2 * 40.0},
    {"LaterFilesLikeTheFinishedOnes",
     3,
     {{0, 10, "transcribing", 0},
      {0, 100, "done", 60},
      {1, 0, "preparing", 60},
      {1, 10, "transcribing", 65},
      {1, engine_at(50), "transcribing", 85}},
     20.0 + 60.0},
    // A file that failed early says nothing of how long a file takes.
    {"AFailedFileDoesNotCount",
     3,
     {{0, 0, "preparing", 0}, {1, 10, "transcribing", 4}, {1, engine_at(50), "transcribing", 14}},
     10.0 + 20.0},
    {"NothingLeftWhenTheLastIsDone", 2, {{0, 100, "done", 10}, {1, 10, "transcribing", 10}, {1, 100, "done", 30}}, 0.0},
    {"NothingKnownOnceCancelled",
     1,
     {{0, 10, "transcribing", 0}, {0, engine_at(50), "transcribing", 5}, {0, engine_at(50), "cancelled", 6}},
     std::nullopt},
};

class TimeLeftCases : public ::testing::TestWithParam<TimeLeftCase> {};

TEST_P(TimeLeftCases, AfterTheLastReport) {
    const auto& c = GetParam();
    TimeLeft left;
    const auto t0 = TimeLeft::Clock::now();
    std::optional<double> got;
    for (const auto& r : c.reports)
        got = left.report(
            r.index, c.total, r.percent, r.stage,
            t0 + std::chrono::duration_cast<TimeLeft::Clock::duration>(std::chrono::duration<double>(r.at)));
    ASSERT_EQ(got.has_value(), c.left.has_value()) << got.value_or(-1);
    if (c.left) {
        EXPECT_NEAR(*got, *c.left, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLeftCases, ::testing::ValuesIn(kCases), test::CaseName());

}  // namespace
}  // namespace vx
