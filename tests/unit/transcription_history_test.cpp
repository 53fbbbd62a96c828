// What a batch keeps of each finished file: the engine's full JSON where it belongs (beside the
// input only when asked), the document and entry in the history, and the result's history_id.
#include <gtest/gtest.h>

#include "support/system.hpp"
#include "transcription/batch.hpp"
#include "transcription/finished_file.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::TranscribeBatch;

// Sends the transcribe command a batch with a scripted engine and silent recordings, then compares
// the reply with what lies on disk. The reply's history_id names a file in data/history, whose
// input, outputs and document must agree with the call and the reply. The engine, the model and
// the script have to be in place before the call, since the call runs the batch. Apart from that,
// wav_seconds is fed small files directly, with no engine.
struct KeepCase {
    const char* name;
    std::vector<std::string> formats;
    json script = json::object();  // the engine stand-in's behaviour
    bool into_folder = false;
    bool history_blocked = false;  // the history's folder is a file
    bool entry = true;             // an entry is expected
};

class BatchHistory : public TranscribeBatch, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(BatchHistory, KeepsTheDocumentAndPutsTheJsonOnlyWhereAsked) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    stage->script(c.script);
    const fs::path input = silence("talk.wav");
    // A file of the user's that only a transcript asked for as json may replace.
    const fs::path theirs = tmp.write("rec/talk.json", "mine");
    // A regular file where the folder should be makes it impossible to store an entry, yet the
    // transcript must still come out as done, with a null history_id.
    if (c.history_blocked) tmp.write("data/history", "not a folder");
    fs::create_directories(tmp / "out");
    json call = args({input.string()});
    call["args"]["formats"] = c.formats;
    if (c.into_folder) call["args"]["output_dir"] = (tmp / "out").string();

    auto r = app.call("transcribe", call);
    ASSERT_TRUE(r) << r.error();
    const json& result = (*r)[0];
    ASSERT_EQ(result["status"], "done") << result.dump();
    const fs::path base = c.into_folder ? tmp / "out/talk" : tmp / "rec/talk";
    std::vector<std::string> outputs;
    for (const auto& f : c.formats)
        outputs.push_back(base.string() + "." + f);
    EXPECT_EQ(result["outputs"], outputs);
    for (const auto& o : outputs)
        EXPECT_TRUE(fs::is_regular_file(o)) << o;
    const bool json_asked = std::ranges::count(c.formats, "json") > 0;
    // Both sides are truth values. With txt and json beside the input the right side is false, so
    // talk.json must have been replaced; with json sent to the folder it is true, so the user's
    // text must survive.
    EXPECT_EQ(test::read_file(theirs) == "mine", !json_asked || c.into_folder);
    if (!json_asked) {
        EXPECT_FALSE(fs::exists(tmp / "out/talk.json"));
    }
    EXPECT_EQ(temp_entries(), 0u);  // the private copy went with the batch's folder

    // A missing entry is not an error of the file: the checks above have already passed judgement
    // on its status and outputs, and just the id is absent.
    if (!c.entry) {
        EXPECT_TRUE(result["history_id"].is_null());
        return;
    }
    ASSERT_TRUE(result["history_id"].is_string()) << result.dump();
    const std::string id = result["history_id"];
    json entry = json::parse(test::read_file(data() / "history" / (id + ".json")));
    EXPECT_EQ(entry["input"], input.string());
    std::vector<std::string> kept;
    for (const auto& o : entry["outputs"])
        kept.push_back(o["path"]);
    EXPECT_EQ(kept, outputs);
    EXPECT_EQ(entry["formats"], c.formats);
    EXPECT_EQ(entry["model"], "ggml-x.bin");
    EXPECT_EQ(entry["language"], "en");
    EXPECT_EQ(entry["detected_language"], "en");
    EXPECT_DOUBLE_EQ(entry["duration"].get<double>(), 1.0);
    const json& segments = entry["document"]["segments"];
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]["text"], " Hello from the speech engine.");
    EXPECT_FALSE(segments[0]["words"].empty());
    // What open_transcript gives is the same entry.
    auto opened = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["input"], input.string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchHistory,
    ::testing::Values(KeepCase{"TxtOnly", {"txt"}}, KeepCase{"JsonAskedStaysBeside", {"txt", "json"}},
                      KeepCase{"IntoAFolderEveryOtherFormat", {"srt", "vtt", "lrc", "csv"}, json::object(), true},
                      KeepCase{"JsonAskedIntoAFolder", {"json", "txt"}, json::object(), true},
                      KeepCase{
                          "EngineWithoutFullJson", {"txt", "srt"}, {{"write", {"txt", "srt"}}}, false, false, false},
                      KeepCase{"HistoryCannotBeWritten", {"txt"}, json::object(), false, true, false}),
    test::CaseName());

TEST_F(TranscribeBatch, EveryFileOfOneEngineRunGetsItsOwnEntry) {
    install_engine("cpu");
    install_model();
    stage->script({{"segments", {"first"}}});
    auto a = silence("a/talk.wav"), b = silence("b/talk.wav");
    auto results = transcribe_ok(args({a.string(), b.string()}));
    // One run for both inputs is the point: the entries have to be split per file even though the
    // engine was started once.
    ASSERT_EQ(stage->runs().size(), 1u);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].history_id && results[1].history_id);
    EXPECT_NE(*results[0].history_id, *results[1].history_id);
    for (const auto& r : results) {
        json entry = json::parse(test::read_file(data() / "history" / (*r.history_id + ".json")));
        EXPECT_EQ(entry["input"], r.input);
        ASSERT_EQ(entry["outputs"].size(), 1u);
        EXPECT_EQ(entry["outputs"][0]["path"], r.outputs.at(0));
    }
    auto listed = app.call("list_history", json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["entries"].size(), 2u);
}

TEST_F(TranscribeBatch, AFailedFileKeepsNoEntry) {
    install_engine("cpu");
    install_model();
    stage->script({{"write", json::array()}});
    auto results = transcribe_ok(args({silence("talk.wav").string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, "Engine produced no transcript");
    EXPECT_FALSE(results[0].history_id);
    // Not even an empty history folder may be left behind.
    EXPECT_FALSE(fs::exists(data() / "history"));
}

struct WavCase {
    const char* name;
    std::string bytes;
    std::optional<double> seconds;
};

class WavSeconds : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavSeconds, FromTheHeader) {
    test::TempDir tmp;
    EXPECT_EQ(wav_seconds(tmp.write("a.wav", GetParam().bytes)), GetParam().seconds);
}

// Offset 36 is where "data" starts in wav_bytes: 12 bytes of RIFF header plus 24 of the fmt chunk.
// The inserted chunk takes 12 bytes: 8 of header, 3 of content and 1 of padding, so a reader that
// skips just the stated 3 lands one byte early.
std::string with_list_chunk(std::string wav) {
    // A LIST chunk of odd size (padded) before "data", as some recorders write.
    wav.insert(36, std::string("LIST\x03\x00\x00\x00"
                               "abc\x00",
                               12));
    return wav;
}

// The length is the data bytes over 32000 bytes a second: 2.0 seconds gives 64000 bytes, half a
// second 16000. Cutting at 30 ends inside the fmt chunk, which runs to byte 36, so no length can
// be read.
INSTANTIATE_TEST_SUITE_P(Cases, WavSeconds,
                         ::testing::Values(WavCase{"TwoSeconds", test::wav_bytes(2.0), 2.0},
                                           WavCase{"ChunkBeforeData", with_list_chunk(test::wav_bytes(0.5)), 0.5},
                                           WavCase{"NotRiff", "ID3 an mp3", std::nullopt},
                                           WavCase{"CutHeader", test::wav_bytes(1.0).substr(0, 30), std::nullopt},
                                           WavCase{"Empty", "", std::nullopt}),
                         test::CaseName());

}  // namespace
}  // namespace vx
