// Dropped and chosen paths turned into the files of a batch, and the folder chooser.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inputs.hpp"
#include "platform/process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription_fixture.hpp"
#include "support/system.hpp"

namespace vx {
namespace {

struct OrderCase {
    const char* name;
    std::string before, after;
};

class NaturalOrder : public ::testing::TestWithParam<OrderCase> {};

// Both directions are checked, so a comparison that called the two names equal, or was true for
// every pair, would fail.
TEST_P(NaturalOrder, PutsTheFirstBeforeTheSecond) {
    const auto& c = GetParam();
    EXPECT_TRUE(natural_less(c.before, c.after));
    EXPECT_FALSE(natural_less(c.after, c.before));
}

// Plain character order would put "track 10" before "track 2", since '1' sorts before '2'. Case
// and leading zeros matter only when all else is equal: "a01" goes before "a1", but "a002" before
// "a10" because 2 is less than 10. The longest numbers do not fit in 64 bits, so they cannot be
// compared by converting them to such an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalOrder,
    ::testing::Values(OrderCase{"NumbersByValue", "track 2.mp3", "track 10.mp3"},
                      OrderCase{"LettersWithoutCase", "apple.mp3", "Banana.mp3"},
                      OrderCase{"CaseOnlyBreaksATie", "Talk.mp3", "talk.mp3"},
                      OrderCase{"LeadingZerosBreakATie", "a01.mp3", "a1.mp3"},
                      OrderCase{"LeadingZerosDoNotChangeTheValue", "a002.mp3", "a10.mp3"},
                      OrderCase{"PrefixFirst", "talk", "talk 2"},
                      OrderCase{"NumbersLongerThanAnyInteger", "x 99999999999999999999999", "x 100000000000000000000000"},
                      OrderCase{"DigitsBeforeLetters", "01 intro", "deep"},
                      OrderCase{"SecondNumberDecides", "s1e2", "s1e10"}),
    test::CaseName());

TEST(MediaNames, TheDialogsExtensionsInAnyCase) {
    for (const char* yes : {"a.mp3", "a.MP3", "b.Flac", "c.webm", "talk.final.m4a", "x.AVI"})
        EXPECT_TRUE(is_media_name(yes)) << yes;
    // Only the last extension counts, which rules out "a.mp3.part", and it must match in full,
    // which rules out "a.mp". A name that is nothing but ".mp3" has no extension.
    for (const char* no : {"notes.txt", "mp3", "a.mp3.part", "a.", ".mp3", "a.mp"}) EXPECT_FALSE(is_media_name(no)) << no;
}

// Every test gets a fresh temporary directory and a fresh app, and asks through the command by
// name, so the decoding of the arguments is tested along with the walk.
class ExpandInputs : public ::testing::Test {
protected:
    // As this system's users write it: "/" in the tables, "\\" on Windows.
    std::string p(const std::string& rel) const { return platform::path_to_utf8((tmp / rel).make_preferred()); }
    // The command's files; what could not be read is checked where it is made.
    Result expand(std::vector<std::string> paths) {
        // On success the answer is replaced by its "files" list; an error passes through unchanged
        // for the tests to check.
        auto r = app.call("expand_inputs", {{"paths", paths}});
        if (r) r = r->at("files");
        return r;
    }

    test::TempDir tmp;
    test::RecordingApp app;
};

TEST_F(ExpandInputs, FolderTreeBecomesItsMediaFilesInOrder) {
    for (const char* f : {"media/track 10.mp3", "media/track 2.MP3", "media/Track 3.wav", "media/notes.txt",
                          "media/.hidden.mp3", "media/.secret/x.mp3", "media/b/inner.Flac", "media/a/01 intro.m4a",
                          "media/a/deep/x/y/z.ogg", "elsewhere/real.opus", "loose/notes.txt", "media/empty/.keep"})
        tmp.write(f, "x");
    // The links are made in turn and the first failure stops the rest, so `links` is true only
    // when all four exist.
    const bool links = test::make_symlink("..", tmp / "media/b/up") &&            // a loop back to the top
                       test::make_symlink(tmp / "media/a", tmp / "media/alias") &&  // a second way into a
                       test::make_symlink(tmp / "nowhere", tmp / "media/broken.mp3") &&
                       test::make_symlink(tmp / "elsewhere/real.opus", tmp / "media/link.opus");
    const bool fifo = test::make_fifo(p("media/pipe.mp3"));  // left out as a file that is no medium
    (void)fifo;  // where there are none, the listing is the same

    auto r = expand({p("media"), p("loose/notes.txt"), p("missing.mp3")});
    ASSERT_TRUE(r) << r.error();
    // Files and folders are sorted together by name: a, b, link.opus, track 2, Track 3, track 10.
    // The loop and the second way into a add nothing, hidden entries and the broken link are left
    // out, and the link to a file appears under its own name, not its target's.
    json want = {p("media/a/01 intro.m4a"), p("media/a/deep/x/y/z.ogg"), p("media/b/inner.Flac")};
    if (links) want.push_back(p("media/link.opus"));
    for (const char* f : {"media/track 2.MP3", "media/Track 3.wav", "media/track 10.mp3",
                          // given directly: kept as they are, whatever they are
                          "loose/notes.txt", "missing.mp3"})
        want.push_back(p(f));
    EXPECT_EQ(*r, want);
    // The skip comes after the comparison, so the rest of the tree has been checked even where
    // links cannot be made.
    if (!links) GTEST_SKIP() << "the tree was walked without its links: " << test::why_not_here();
}

struct GivenCase {
    const char* name;
    std::vector<std::string> given;  // relative to the temporary directory
    std::vector<std::string> result;
    // Set for the cases whose input goes through link-to-y. Only these are skipped where links
    // cannot be made; the others still run.
    bool through_a_link = false;
};

class ExpandGiven : public ExpandInputs, public ::testing::WithParamInterface<GivenCase> {};

TEST_P(ExpandGiven, KeepsTheOrderOfWhatWasGiven) {
    tmp.write("x/b.mp3");
    tmp.write("x/a.mp3");
    tmp.write("x/sub/c.ogg");
    tmp.write("y/z.wav");
    tmp.write(".hidden/h.mp3");
    tmp.write("Música ü 日本/Grabación.mp3");
    fs::create_directories(tmp / "empty");
    const bool link = test::make_symlink(tmp / "y", tmp / "link-to-y");
    if (!link && GetParam().through_a_link)
        GTEST_SKIP() << "no link to follow: " << test::why_not_here();
    // Both lists go through p(), so they are compared in the spelling of this system. p() does not
    // normalize, and "./gone.mp3" therefore stays different from "gone.mp3".
    std::vector<std::string> given, want;
    for (const auto& g : GetParam().given) given.push_back(p(g));
    for (const auto& w : GetParam().result) want.push_back(p(w));
    auto r = expand(given);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json(want));
}

// A file keeps the place of its first mention and later ones are dropped: with "x/sub" before "x",
// c.ogg comes first and x adds only a.mp3 and b.mp3. Existing files count as the same even through
// ".." or a link. A missing path has no file to compare, so only its spelling decides. Hidden
// folders are skipped inside a walk, not when given directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandGiven,
    ::testing::Values(GivenCase{"FilesBeforeAndAfterAFolder",
                                {"y/z.wav", "x", "y/z.wav"},
                                {"y/z.wav", "x/a.mp3", "x/b.mp3", "x/sub/c.ogg"}},
                      GivenCase{"AFileInAGivenFolderCountsOnce",
                                {"x", "x/sub/../a.mp3", "x/sub/c.ogg"},
                                {"x/a.mp3", "x/b.mp3", "x/sub/c.ogg"}},
                      GivenCase{"ALinkToAFileTakenCountsOnce", {"y", "link-to-y/z.wav"}, {"y/z.wav"}, true},
                      GivenCase{"WhatIsNotThereCountsOncePerSpelling",
                                {"gone.mp3", "gone.mp3", "./gone.mp3"},
                                {"gone.mp3", "./gone.mp3"}},
                      GivenCase{"AFolderGivenTwiceCountsOnce", {"x/sub", "x"}, {"x/sub/c.ogg", "x/a.mp3", "x/b.mp3"}},
                      GivenCase{"ALinkGivenDirectlyIsFollowed", {"link-to-y"}, {"link-to-y/z.wav"}, true},
                      GivenCase{"AHiddenFolderChosenDirectlyIsWalked", {".hidden"}, {".hidden/h.mp3"}},
                      GivenCase{"TrailingSlash", {"y/"}, {"y/z.wav"}},
                      GivenCase{"EmptyFolderGivesNothing", {"empty"}, {}},
                      GivenCase{"NamesOutsideAscii", {"Música ü 日本"}, {"Música ü 日本/Grabación.mp3"}}),
    test::CaseName());

// What a folder holds that cannot be taken is named with the reason, never dropped without a word.
struct ReportCase {
    const char* name;
    // Makes the tree below `root`; returns the reason the case cannot be made here, or "".
    std::function<std::string(const fs::path& root)> make;
    std::size_t files;       // taken
    std::size_t unreadable;  // reported
    // An empty string is found in any reason, which suits a case that expects no reports.
    const char* reason;      // part of every reported reason
};

// A folder whose path is longer than the system takes: made one level at a time from inside.
std::string make_too_deep(const fs::path& root) {
    // The current directory belongs to the whole process, so it is remembered here and restored
    // before returning; otherwise later tests would run from inside the deep tree.
    const fs::path back = fs::current_path();
    fs::create_directories(root / "deep");
    fs::current_path(root / "deep");
    // A name of 200 characters is within the usual limit of 255 for one name, but 25 of them with
    // separators make 5025, more than the 4096 Linux takes for a path. Each step uses only the
    // short relative name, which is why the tree can be made at all.
    const std::string level(200, 'd');
    for (int i = 0; i < 25; ++i) {
        fs::create_directory(level);
        fs::current_path(level);
    }
    std::ofstream("lost.mp3") << "x";
    fs::current_path(back);
    std::ofstream(root / "near.mp3") << "x";
    return "";
}

// Each case leaves exactly one file that can be taken, so the test also shows that an unreadable
// folder does not stop the rest of the walk. The reason "ermission denied" leaves out its first
// letter to match either case.
const ReportCase kReports[] = {
    {"NamesThatAreNotTextAreTaken",
     [](const fs::path& root) -> std::string {
         std::error_code ec;
         fs::create_directories(root, ec);
         std::ofstream(root / test::file_name_not_text("talk ", ".mp3")) << "x";
         if (test::kWindows) return "a name that is not text cannot be made here";
         return "";
     },
     1, 0, ""},
    {"AFolderWithoutPermission",
     [](const fs::path& root) -> std::string {
         fs::create_directories(root / "locked");
         std::ofstream(root / "locked/x.mp3") << "x";
         std::ofstream(root / "open.mp3") << "x";
         // A process with root's rights reads the folder in spite of its permissions, and then
         // there would be nothing to report.
         if (!test::permission_bits_stop_reading()) return "permission bits do not stop this process";
         // The permissions go last, because x.mp3 could not be written into the folder afterwards.
         fs::permissions(root / "locked", fs::perms::none);
         return "";
     },
     1, 1, "ermission denied"},
    {"PathsPastTheSystemsLimit",
     [](const fs::path& root) -> std::string {
         if (test::kWindows) return "paths this long need the long-path prefix there";
         return make_too_deep(root);
     },
     1, 1, "too long"},
};

class ExpandReport : public ExpandInputs, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ExpandReport, SaysWhatCouldNotBeRead) {
    const auto& c = GetParam();
    if (auto why = c.make(tmp / "tree"); !why.empty()) GTEST_SKIP() << why;
    // The function and the command are both asked while the tree is still in its unreadable state;
    // the lines below undo that state.
    auto r = expand_paths({p("tree")});
    auto answered = app.call("expand_inputs", {{"paths", {p("tree")}}});
    if (r) {
        for (const auto& f : r->files) {
            // The path handed out is text, yet it must lead back to the file, even for a name that
            // is not text itself. This has to be checked before the tree is removed.
            EXPECT_TRUE(fs::exists(platform::path_from_utf8(f))) << f;
        }
    }
    std::error_code ec;
    // The rights are given back so that the folder can be emptied. The error code swallows the
    // failure in the cases that have no "locked" folder.
    fs::permissions(tmp / "tree/locked", fs::perms::owner_all, ec);
    // A tree deeper than a path may name is removed by a program that walks it from inside.
    if (!test::kWindows) (void)platform::run_capture("rm", {"-rf", (tmp / "tree").string()});
    // The fatal assertions wait until the cleanup is done, since a failing one leaves the test at
    // once and the tree would stay behind.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files.size(), c.files);
    ASSERT_EQ(r->unreadable.size(), c.unreadable);
    // The page hears the same.
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->at("unreadable").size(), c.unreadable);
    EXPECT_EQ(answered->at("files").size(), c.files);
    for (const auto& u : r->unreadable) {
        EXPECT_TRUE(u.path.starts_with(p("tree"))) << u.path;
        EXPECT_NE(u.reason.find(c.reason), std::string::npos) << u.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandReport, ::testing::ValuesIn(kReports), test::CaseName());

TEST(ExpandReport, CountsItemsInWords) {
    EXPECT_EQ(unreadable_summary(1), "1 item could not be read");
    EXPECT_EQ(unreadable_summary(2), "2 items could not be read");
}

struct LimitCase {
    const char* name;
    // Each folder alone stays below the limit, so only a count carried across the whole tree can
    // refuse 6000 + 4001 = 10,001 files, while 6000 + 4000 is just allowed.
    std::size_t first, second;  // files in two sub-folders
    bool ok;
};

class ExpandLimit : public ExpandInputs, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ExpandLimit, StopsBeyondTenThousand) {
    const auto& c = GetParam();
    for (auto [dir, n] : {std::pair{"big/one", c.first}, std::pair{"big/two", c.second}}) {
        fs::create_directories(tmp / dir);
        // Opening the stream creates an empty file, which is enough because these files are told
        // apart from others by name.
        for (std::size_t i = 0; i < n; ++i) std::ofstream(tmp / dir / ("f" + std::to_string(i) + ".mp3"));
    }
    auto r = expand({p("big")});
    if (c.ok) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), c.first + c.second);
    } else {
        // Beyond the limit the whole request fails; no shortened list is returned.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "This folder holds more than 10,000 media files.");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandLimit,
                         ::testing::Values(LimitCase{"ExactlyTenThousand", 6000, 4000, true},
                                           LimitCase{"OneMoreAcrossTheTree", 6000, 4001, false}),
                         test::CaseName());

TEST_F(ExpandInputs, ArgumentsMustBeAListOfStrings) {
    // A single string is not taken as a list of one, numbers are not turned into strings, and null
    // does not count as an empty list.
    for (const json& bad : {json(p("x")), json({1, 2}), json(nullptr)}) {
        auto r = app.call("expand_inputs", {{"paths", bad}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `paths` for command `expand_inputs`")) << r.error();
    }
}

TEST(PickFolder, AnswersTheChosenFolderOrNothing) {
    test::RecordingApp app;
    auto cancelled = app.call("pick_folder");
    ASSERT_TRUE(cancelled);
    // A cancelled dialog is a success with an empty list, so the caller can tell it from the error
    // given without a window.
    EXPECT_EQ(*cancelled, json::array());
    app.dialog.folder_answer = {"/home/me/Lectures"};
    auto chosen = app.call("pick_folder");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, json({"/home/me/Lectures"}));
    // The folder chooser has a counter of its own. Both calls reached it, the cancelled one
    // included, and the other dialog was not opened.
    EXPECT_EQ(app.dialog.folders_shown, 2);
    EXPECT_EQ(app.dialog.shown, 0);

    app.has_dialog = false;
    auto headless = app.call("pick_folder");
    ASSERT_FALSE(headless);
    EXPECT_EQ(headless.error(), "pick_folder needs the application window; no file dialog here");
}

TEST(AnswerClose, NeedsTheWindow) {
    test::RecordingApp app;
    auto r = app.call("answer_close", {{"close", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "answer_close needs the application window");
    // Arguments are decoded before the command runs, so a wrong type is reported as such and not
    // as the missing window.
    auto bad = app.call("answer_close", {{"close", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `close` for command `answer_close`")) << bad.error();
}

}  // namespace
}  // namespace vx
