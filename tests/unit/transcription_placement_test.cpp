// Where a file's transcripts land and what they must be first: never written through a link, and
// all of them whole or none at all, whatever the engine or the disk did.
#include <array>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "support/system.hpp"
#include "transcription/batch.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::kText;
using test::TranscribeBatch;

// ---- links where a transcript goes ----

struct LinkCase {
    const char* name;
    std::vector<std::string> formats;
    bool into_folder;    // --output-dir out, else beside the input in rec/
    std::string linked;  // the format whose name is a link
    bool target_exists;  // the link leads to a file, else to nothing yet
};

class LinkAtTarget : public TranscribeBatch, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkAtTarget, IsReplacedAndItsTargetUntouched) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    const fs::path input = silence("talk.wav");
    fs::create_directories(tmp / "out");
    const fs::path elsewhere = tmp / "elsewhere/file";
    fs::create_directories(elsewhere.parent_path());
    if (c.target_exists) tmp.write("elsewhere/file", "someone else's");
    const fs::path link = (c.into_folder ? tmp / "out/talk" : tmp / "rec/talk").string() + "." + c.linked;
    if (!test::make_symlink(elsewhere, link)) GTEST_SKIP() << test::why_not_here();
    json call = args({input.string()});
    call["args"]["formats"] = c.formats;
    if (c.into_folder) call["args"]["output_dir"] = (tmp / "out").string();

    auto results = transcribe_ok(call);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok) << results[0].error.value_or("");
    EXPECT_EQ(fs::exists(elsewhere), c.target_exists);
    if (c.target_exists) {
        EXPECT_EQ(test::read_file(elsewhere), "someone else's");
    }
    EXPECT_FALSE(fs::is_symlink(link));
    ASSERT_TRUE(fs::is_regular_file(link));
    if (c.linked == "txt") {
        EXPECT_EQ(test::read_file(link), kText);
    }
    // Nothing of ours is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.formats.size() + (c.into_folder ? 0 : 1)));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkAtTarget,
                         ::testing::Values(LinkCase{"BesideTheInput", {"txt", "srt"}, false, "txt", true},
                                           LinkCase{"JsonAskedBesideTheInput", {"txt", "json"}, false, "json", true},
                                           LinkCase{"InTheOutputFolder", {"txt", "srt"}, true, "srt", true},
                                           LinkCase{"ToNothingYet", {"txt"}, false, "txt", false}),
                         test::CaseName());

// ---- what the engine or the disk left ----

struct OutcomeCase {
    const char* name;
    json script;  // the engine stand-in's behaviour
    std::vector<std::string> formats;
    std::array<std::string, 2> errors;  // of a.wav and b.wav, as they begin; "" for done
};

class EngineOutcome : public TranscribeBatch, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(EngineOutcome, KeepsAFileWholeOrNotAtAll) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    stage->script(c.script);
    const std::array<std::string, 2> stems = {"a", "b"};
    std::vector<std::string> inputs;
    for (const auto& stem : stems) {
        inputs.push_back(silence(stem + ".wav").string());
        // Transcripts of an earlier run: a failed file leaves them as they were.
        for (const auto& f : c.formats)
            tmp.write("rec/" + stem + "." + f, "earlier " + stem + "\n");
    }
    json call = args(inputs);
    call["args"]["formats"] = c.formats;

    auto results = transcribe_ok(call);
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& r = results[i];
        const bool done = c.errors[i].empty();
        SCOPED_TRACE(stems[i]);
        EXPECT_EQ(r.ok, done) << r.error.value_or("");
        for (const auto& f : c.formats) {
            const std::string content = test::read_file(tmp / ("rec/" + stems[i] + "." + f));
            EXPECT_EQ(content == "earlier " + stems[i] + "\n", !done) << f;
        }
        if (done) continue;
        EXPECT_TRUE(r.error.value_or("").starts_with(c.errors[i])) << r.error.value_or("");
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_FALSE(r.history_id);
    }
    // Only the transcripts: no temporary of ours beside them, and the private folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "rec"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(2 + 2 * c.formats.size()));
    EXPECT_EQ(temp_entries(), 0u);
}

const std::string kIncompleteJson = "Engine wrote an incomplete json transcript";

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineOutcome,
    ::testing::Values(
        OutcomeCase{"WrittenWhole", json::object(), {"txt", "srt"}, {"", ""}},
        // Silence has no words: empty transcripts are all it can have.
        OutcomeCase{"SilenceGivesEmptyTranscripts", {{"segments", json::array()}}, {"txt"}, {"", ""}},
        // The engine writes every file on a full disk and ends well.
        OutcomeCase{"DiskFullFromTheStart", {{"disk_room", 0}}, {"txt", "json"}, {kIncompleteJson, kIncompleteJson}},
        OutcomeCase{"DiskFullInTheFullJson", {{"disk_room", 200}}, {"txt"}, {kIncompleteJson, kIncompleteJson}},
        OutcomeCase{"FullJsonCutShort", {{"broken_json", true}}, {"txt"}, {kIncompleteJson, kIncompleteJson}},
        OutcomeCase{"AskedFormatNotWritten",
                    {{"write", {"txt", "json"}}},
                    {"txt", "srt"},
                    {"Engine wrote no srt transcript", "Engine wrote no srt transcript"}},
        // Killed by the system at the size limit, half-way through b's transcripts.
        OutcomeCase{"KilledWhileWriting",
                    {{"file_limit", 100}, {"file_limit_on", "b.wav"}},
                    {"txt", "json"},
                    {"", "Engine exited with an error"}}),
    test::CaseName());

// A full disk where the transcripts go, or under the engine's private folder; for real, where a
// small file system can be mounted.
struct DiskCase {
    const char* name;
    bool temp_folder;  // the full disk holds the private folder, else the output folder
    std::string error;
};

class FullDisk : public TranscribeBatch, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(FullDisk, FailsTheFileWithTheReason) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    const fs::path input = silence("talk.wav");
    const fs::path disk_dir = c.temp_folder ? tmp / "tmp" : tmp / "out";
    fs::create_directories(disk_dir);
    test::SmallDisk disk(disk_dir);
    if (!disk.ok()) GTEST_SKIP() << "no file system can be mounted here: " << test::why_not_here();
    const fs::path out = c.temp_folder ? tmp / "rec" : tmp / "out";
    tmp.write(platform::path_to_utf8(fs::relative(out / "talk.txt", tmp.path())), "earlier\n");
    disk.fill();
    json call = args({input.string()});
    call["args"]["formats"] = {"txt", "srt"};
    if (!c.temp_folder) call["args"]["output_dir"] = out.string();

    auto results = transcribe_ok(call);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    const std::string named = c.error + (c.temp_folder ? (tmp / "tmp").string() : out.string());
    EXPECT_TRUE(results[0].error.value_or("").starts_with(named)) << results[0].error.value_or("");
    EXPECT_EQ(test::read_file(out / "talk.txt"), "earlier\n");
    EXPECT_FALSE(fs::exists(out / "talk.srt"));
    if (!c.temp_folder) {
        EXPECT_EQ(temp_entries(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         ::testing::Values(DiskCase{"WhereTheTranscriptsGo", false, "Cannot write transcripts to "},
                                           DiskCase{"UnderThePrivateFolder", true,
                                                    "Engine wrote an incomplete json transcript (the disk holding "}),
                         test::CaseName());

// ---- the file written beside its name ----

struct StageCase {
    const char* name;
    std::string before;  // "": nothing, "file", "link", "folder"
    bool commit;
    std::optional<std::string> error;  // of write()
};

class Staged : public ::testing::TestWithParam<StageCase> {};

TEST_P(Staged, ChangesTheNameOnlyOnCommit) {
    const auto& c = GetParam();
    test::TempDir tmp;
    const fs::path target = tmp / "talk.txt";
    const fs::path elsewhere = tmp.write("elsewhere", "theirs");
    if (c.before == "file") tmp.write("talk.txt", "old");
    if (c.before == "folder") fs::create_directories(target);
    if (c.before == "link" && !test::make_symlink(elsewhere, target)) GTEST_SKIP() << test::why_not_here();

    {
        auto staged = platform::StagedFile::write(target, "new", platform::NewFileAccess::shared);
        if (c.error) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), *c.error);
        } else {
            ASSERT_TRUE(staged) << staged.error();
            if (c.commit) {
                ASSERT_TRUE(staged->commit());
            }
        }
    }  // dropped here
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (c.before.empty() && !c.commit ? std::vector<std::string>{"elsewhere"}
                                                    : std::vector<std::string>{"elsewhere", "talk.txt"}));
    EXPECT_EQ(test::read_file(elsewhere), "theirs");
    if (c.before == "folder") return;
    if (c.commit || c.before == "file") {
        EXPECT_EQ(test::read_file(target), c.commit ? "new" : "old");
    }
    EXPECT_EQ(fs::is_symlink(target), c.before == "link" && !c.commit);
}

INSTANTIATE_TEST_SUITE_P(Cases, Staged,
                         ::testing::Values(StageCase{"NewName", "", true, std::nullopt},
                                           StageCase{"DroppedLeavesNothing", "", false, std::nullopt},
                                           StageCase{"ReplacesAFile", "file", true, std::nullopt},
                                           StageCase{"DroppedKeepsTheFile", "file", false, std::nullopt},
                                           StageCase{"ReplacesALink", "link", true, std::nullopt},
                                           StageCase{"RefusesAFolder", "folder", false, platform::error_text(EISDIR)}),
                         test::CaseName());

}  // namespace
}  // namespace vx
