// What the headless front end decides on its own: shard slices, "K/N" parsing, current
// transcripts, model names, and the widths of what it draws.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress_view.hpp"
#include "selection.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

// Numbers start at 1000 so that they all have four digits and sort as text in numeric order.
// corpus(2) gives /corpus/1001.mp3, then /corpus/1000.mp3; corpus(0) gives an empty list.
std::vector<std::string> corpus(std::size_t n) {
    std::vector<std::string> out;
    // Given out of order: the slices are taken from the sorted list.
    for (std::size_t i = n; i-- > 0;) out.push_back("/corpus/" + std::to_string(1000 + i) + ".mp3");
    return out;
}

TEST(Shard, EveryInputIsInExactlyOneShard) {
    // The counts cover no input at all, fewer inputs than shards (some slices are then empty), and
    // 7 and 23, which no N from 2 to 5 divides evenly.
    for (std::size_t count : {0u, 1u, 2u, 7u, 23u}) {
        const auto inputs = corpus(count);
        for (std::size_t n = 1; n <= 5; ++n) {
            std::map<std::string, int> seen;
            // smallest starts at the most a slice can hold, so the first slice already brings it
            // to a real size.
            std::size_t largest = 0, smallest = count;
            for (std::size_t k = 1; k <= n; ++k) {
                auto slice = shard_of(inputs, {k, n});
                largest = std::max(largest, slice.size());
                smallest = std::min(smallest, slice.size());
                for (const auto& s : slice) ++seen[s];
            }
            // As many names seen as given means none was lost; the next check, each seen once,
            // means none was handed out twice.
            EXPECT_EQ(seen.size(), inputs.size()) << count << " inputs, N=" << n;
            for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name << " N=" << n;
            // Seven inputs in three shards make slices of 3, 2 and 2.
            EXPECT_LE(largest - smallest, 1u) << "slices stay balanced, N=" << n;
        }
    }
}

TEST(Shard, TheRuleIsPositionModNInTheSortedList) {
    // Sorted, a to e take positions 0 to 4, and shard k of n takes those whose position mod n is k
    // - 1. So {2, 2} gets positions 1 and 3, b and d, while {3, 3} gets only position 2, as the
    // next would be 5.
    const std::vector<std::string> in = {"d", "a", "c", "e", "b"};
    EXPECT_EQ(shard_of(in, {1, 2}), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(shard_of(in, {2, 2}), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(shard_of(in, {3, 3}), (std::vector<std::string>{"c"}));
    EXPECT_EQ(shard_of(in, {1, 1}), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

struct ShardText {
    const char* text;
    bool ok;
    std::size_t k, n;
};
// Shards count from 1, so 0/4 and 5/4 both fall outside. The sign and the leading blank are listed
// because C's own number parsing would accept them, and the long number because it exceeds 64 bits
// and must be refused, not wrapped. In refused rows k and n are not looked at.
const ShardText kShardTexts[] = {
    {"1/1", true, 1, 1},   {"3/8", true, 3, 8},   {"8/8", true, 8, 8},  {"0/4", false, 0, 0},
    {"5/4", false, 0, 0},  {"1/0", false, 0, 0},  {"", false, 0, 0},    {"/", false, 0, 0},
    {"2", false, 0, 0},    {"-1/4", false, 0, 0}, {"1/4x", false, 0, 0}, {" 1/4", false, 0, 0},
    {"1/2/3", false, 0, 0}, {"99999999999999999999999/1", false, 0, 0},
};

TEST(Shard, ParsesOnlyKOfN) {
    for (const auto& c : kShardTexts) {
        auto s = parse_shard(c.text);
        // Has to stop the test on a mismatch, since the lines below read either the value or the
        // error.
        ASSERT_EQ(s.has_value(), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(s->index, c.k) << c.text;
            EXPECT_EQ(s->count, c.n) << c.text;
        } else {
            EXPECT_FALSE(s.error().empty());
        }
    }
}

TEST(SkipExisting, OutputsAreCurrentOnlyWhenEveryOneIsThereAndNotOlder) {
    test::TempDir dir;
    const auto in = dir.write("talk.mp3", "audio").string();
    const auto outs = expected_outputs(in, {"txt", "srt"}, std::nullopt);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0], dir / "talk.txt");
    EXPECT_FALSE(outputs_current(in, outs)) << "nothing written yet";
    dir.write("talk.txt", "x");
    EXPECT_FALSE(outputs_current(in, outs)) << "srt missing";
    dir.write("talk.srt", "x");
    const auto t = std::filesystem::last_write_time(in);
    // The times are set by hand because files written in quick succession may carry equal ones.
    for (const auto& o : outs) std::filesystem::last_write_time(o, t + std::chrono::seconds(1));
    EXPECT_TRUE(outputs_current(in, outs));
    // The input is now one second newer than both transcripts, which stand at t + 1.
    std::filesystem::last_write_time(in, t + std::chrono::seconds(2));
    EXPECT_FALSE(outputs_current(in, outs)) << "the input changed after its transcripts";
    EXPECT_FALSE(outputs_current((dir / "gone.mp3").string(), outs)) << "a missing input is never current";
    // A given output folder replaces the input's own; the name still comes from the input.
    EXPECT_EQ(expected_outputs(in, {"vtt"}, dir / "out")[0], dir / "out" / "talk.vtt");
    // A folder where a transcript would be is none, however new. The input is made older rather
    // than the folder newer: Windows refuses to set a folder's time through this call.
    std::filesystem::remove(dir / "talk.srt");
    std::filesystem::create_directory(dir / "talk.srt");
    const auto folder_time = std::filesystem::last_write_time(dir / "talk.srt");
    std::filesystem::last_write_time(in, folder_time - std::chrono::hours(1));
    // talk.txt is made an hour newer than the input as well, so the folder is the only thing left
    // that can make the answer false.
    std::filesystem::last_write_time(dir / "talk.txt", folder_time);
    EXPECT_FALSE(outputs_current(in, outs)) << "a folder named talk.srt";
}

TEST(ModelName, CatalogueNamesBecomeFileNames) {
    // The last row already has the prefix and the ending, and must not get them twice.
    const std::pair<const char*, const char*> cases[] = {
        {"base.en", "ggml-base.en.bin"},
        {"large-v3-turbo", "ggml-large-v3-turbo.bin"},
        {"ggml-tiny.bin", "ggml-tiny.bin"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(model_file_name(in), want) << in;
}

TEST(ProgressText, ClockAndWidth) {
    // Seconds are rounded before they are split: 59.6 becomes 60 and carries into 1:00. Hours show
    // only when there are some, 3723 being 3600 + 2 * 60 + 3, and a negative time counts as zero.
    const std::pair<double, const char*> clocks[] = {{0, "0:00"}, {7.4, "0:07"},        {59.6, "1:00"},
                                                     {754, "12:34"}, {3723, "1:02:03"}, {-5, "0:00"}};
    for (const auto& [s, want] : clocks) EXPECT_EQ(clock_text(s), want) << s;
    EXPECT_EQ(fit_width("short", 10), "short");
    // The ellipsis takes one of the five columns, leaving two characters at each end. In the next
    // case each letter is two bytes in UTF-8, so counting bytes would give another result.
    EXPECT_EQ(fit_width("abcdefghij", 5), "ab…ij");
    // Cut between characters, never inside one.
    EXPECT_EQ(fit_width("ääääääää", 5), "ää…ää");
}

TEST(ProgressText, PlainLinesChangeOnlyWithStageOrATenth) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    double now = 0;
    // The view reads its clock through the lambda, so the test moves time by assigning to now.
    ProgressView view(ViewMode::plain, f, 80, [&] { return now; });
    // Five calls make two lines: 10 prints, 11 and 19 lie in the same tenth, 20 enters the next
    // and 20.5 stays in it. The line break in the name has to come out as "?", or one entry would
    // spread over two lines.
    for (double p : {10.0, 11.0, 19.0, 20.0, 20.5})
        view.batch({0, 2, "/x/talk\n.mp3", p, "transcribing", std::nullopt});
    // Half a minute on the clock gives 0:30 elapsed, and the 90 seconds passed in give 1:30 left.
    now = 30;
    view.batch({0, 2, "/x/talk\n.mp3", 50.0, "transcribing", 90.0});
    // A stream open for both needs repositioning between writing and reading.
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    EXPECT_EQ(text,
              // Not known yet is said so, not "0:00".
              "[1/2] talk?.mp3: transcribing  10% · 0:00 elapsed · --:-- left\n"
              "[1/2] talk?.mp3: transcribing  20% · 0:00 elapsed · --:-- left\n"
              "[1/2] talk?.mp3: transcribing  50% · 0:30 elapsed · 1:30 left\n");
}

TEST(Summary, AlignsColumnsAndCounts) {
    // 12.25 lies exactly between 12.2 and 12.3, and the expected text has the even digit. A time
    // of 0 is printed but a missing one becomes "-", as does an empty engine. The total of 75
    // seconds is passed in, not added up from the rows, and reads 1:15.
    const std::string t = summary_table({{"done", 12.25, "CPU", "/a/long-name.mp3", ""},
                                         {"failed", 0.0, "CPU", "/b.wav", "File not found"},
                                         {"skipped", std::nullopt, "", "/c.wav", "transcripts are current"}},
                                        75);
    EXPECT_EQ(t,
              "status   time    engine  file\n"
              "done     12.2 s  CPU     /a/long-name.mp3\n"
              "failed   0.0 s   CPU     /b.wav  File not found\n"
              "skipped  -       -       /c.wav  transcripts are current\n"
              "3 files: 1 done, 1 failed, 1 skipped in 1:15\n");
}

}  // namespace
}  // namespace vx::cli
