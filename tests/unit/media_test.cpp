// The media the page may play: which history inputs an id reaches, what it refuses, and the byte
// ranges answered.
#include <gtest/gtest.h>

#include "environment_fixture.hpp"
#include "platform/paths.hpp"
#include "support/recording_app.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"
#include "transcript/history.hpp"
#include "transcript/media.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

// header is an optional because no Range header at all, which asks for the whole file, is a
// different input from a malformed one.
struct RangeCase {
    const char* name;
    std::optional<std::string> header;
    std::uint64_t size;
    int status;
    std::uint64_t first;
    std::uint64_t length;
    std::string content_range;
};

class MediaRange : public ::testing::TestWithParam<RangeCase> {};

// answer_range works from the header text and the size alone, so these rules are tested with no
// file or socket. The server tests send a few of the same ranges over a connection.
TEST_P(MediaRange, Answer) {
    const auto& c = GetParam();
    const auto a = media::answer_range(c.header, c.size);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.first, c.first);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.content_range, c.content_range);
}

// Three outcomes. A range that starts inside the file gives 206, its end cut to the last byte: 10
// to a number beyond 64 bits yields 10-999, 990 bytes. A range that covers no byte gives 416 with
// length 0, also when the start overflows. Text that is no single forward range is ignored and the
// whole file is sent with 200. A suffix counts from the end and stops at 0, so -5000 of 1000 bytes
// is 0-999.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaRange,
    ::testing::Values(RangeCase{"NoHeaderWholeFile", std::nullopt, 1000, 200, 0, 1000, ""},
                      RangeCase{"FirstHundred", "bytes=0-99", 1000, 206, 0, 100, "bytes 0-99/1000"},
                      RangeCase{"OpenEnded", "bytes=500-", 1000, 206, 500, 500, "bytes 500-999/1000"},
                      RangeCase{"Suffix", "bytes=-100", 1000, 206, 900, 100, "bytes 900-999/1000"},
                      RangeCase{"SuffixLongerThanFile", "bytes=-5000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
                      RangeCase{"EndPastTheFileIsCut", "bytes=990-2000", 1000, 206, 990, 10, "bytes 990-999/1000"},
                      RangeCase{"LastByte", "bytes=999-999", 1000, 206, 999, 1, "bytes 999-999/1000"},
                      RangeCase{"UnitInAnyCase", " Bytes=1-2 ", 1000, 206, 1, 2, "bytes 1-2/1000"},
                      RangeCase{"StartAtTheEnd", "bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
                      RangeCase{"StartPastTheEnd", "bytes=1000-1001", 1000, 416, 0, 0, "bytes */1000"},
                      RangeCase{"EmptySuffix", "bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
                      RangeCase{"HugeStart", "bytes=99999999999999999999999-", 1000, 416, 0, 0, "bytes */1000"},
                      RangeCase{"HugeEnd", "bytes=10-99999999999999999999999", 1000, 206, 10, 990, "bytes 10-999/1000"},
                      RangeCase{"EmptyFile", "bytes=0-", 0, 416, 0, 0, "bytes */0"},
                      RangeCase{"EmptyFileNoRange", std::nullopt, 0, 200, 0, 0, ""},
                      RangeCase{"BackwardsIgnored", "bytes=5-3", 1000, 200, 0, 1000, ""},
                      RangeCase{"SeveralIgnored", "bytes=0-1,5-6", 1000, 200, 0, 1000, ""},
                      RangeCase{"OtherUnitIgnored", "items=0-1", 1000, 200, 0, 1000, ""},
                      RangeCase{"NoNumbersIgnored", "bytes=abc", 1000, 200, 0, 1000, ""},
                      RangeCase{"SignIgnored", "bytes=+5-9", 1000, 200, 0, 1000, ""},
                      RangeCase{"DashAloneIgnored", "bytes=-", 1000, 200, 0, 1000, ""}),
    test::CaseName());

class MediaAccess : public ::testing::Test {
protected:
    // app is a member and so already built when this runs, which means the app has to look the
    // variable up when it is called.
    void SetUp() override { env.set(data_root_variable, platform::path_to_utf8(tmp / "data")); }
    // Must be the folder the app itself uses under that data root: one test adds an entry here and
    // removes it through the app.
    fs::path dir() const { return tmp / "data/com.voxtrell.desktop/history"; }

    // An entry whose input is `input`.
    void add(const std::string& id, const fs::path& input) const {
        transcript::HistoryEntry e;
        e.id = id;
        e.input = platform::path_to_utf8(input);
        e.date = "2026-12-15T08:00:00Z";
        ASSERT_TRUE(transcript::write_entry(dir(), e));
    }
    std::expected<media::MediaFile, media::Refusal> resolve(const std::string& id) const {
        return media::resolve(dir(), id);
    }

    const std::string data_root_variable = test::per_system<std::string>("XDG_DATA_HOME", "APPDATA");
    test::TempDir tmp;
    test::ScopedEnv env;
    test::RecordingApp app;
};

TEST_F(MediaAccess, AnEntryNamesItsInput) {
    // The upper-case extension must still give the mp3 type, while the path comes back with its
    // own letter case.
    const fs::path input = tmp.write("rec/Talk.MP3", std::string(4096, 'x'));
    add("e1", input);
    auto file = resolve("e1");
    ASSERT_TRUE(file) << file.error().reason;
    EXPECT_EQ(file->path, input);
    EXPECT_EQ(file->size, 4096u);
    EXPECT_EQ(file->mime, "audio/mpeg");
}

TEST_F(MediaAccess, OpenTranscriptHasNoMediaWithoutAWindow) {
    add("e1", tmp.write("rec/talk.mp3", "x"));
    auto opened = app.call("open_transcript", {{"id", "e1"}});
    ASSERT_TRUE(opened) << opened.error();
    // The entry and its file are both good, so the call succeeds and just the address is null.
    EXPECT_EQ((*opened)["media_url"], nullptr);
}

TEST_F(MediaAccess, OnlyHistoryInputsAreReached) {
    const fs::path secret = tmp.write("secret.txt", "keep out");
    fs::create_directories(tmp / "rec/folder.mp4");
    // Both are real entries, so they get past the id and are refused for what their input is.
    add("folder", tmp / "rec/folder.mp4");
    add("gone", tmp / "rec/gone.wav");
    const std::string secret_path = platform::path_to_utf8(secret);
    struct Refused {
        std::string id;
        int status;
    };
    // e1/../folder would tidy up to folder, which is an entry and gives 403, so its 404 shows that
    // ids are not resolved as paths. The last path-like id is absolute and names a file that
    // exists; appended to a folder with operator/, it would replace the folder.
    const std::vector<Refused> refused = {
        {"nobody", 404},
        {"", 404},
        {"../../secret.txt", 404},
        {"..%2F..%2Fsecret.txt", 404},
        {"e1/../folder", 404},
        {secret_path, 404},
        {"gone", 404},    // the entry's input is no longer there
        {"folder", 403},  // a folder is no media
    };
    for (const auto& r : refused) {
        auto file = resolve(r.id);
        ASSERT_FALSE(file) << r.id;
        EXPECT_EQ(file.error().status, r.status) << r.id << ": " << file.error().reason;
    }
}

TEST_F(MediaAccess, FollowsTheEntryAsItChangesAndGoes) {
    const fs::path first = tmp.write("rec/a.ogg", "aa"), second = tmp.write("rec/b.webm", "bbbb");
    add("e1", first);
    auto file = resolve("e1");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, first);
    // Writing the same id again replaces the entry, and the next resolve must read it anew: path
    // and type both change while the old file is still there.
    add("e1", second);
    file = resolve("e1");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, second);
    EXPECT_EQ(file->mime, "video/webm");
    ASSERT_TRUE(app.call("remove_history", {{"id", "e1"}}));
    file = resolve("e1");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().status, 404);
}

TEST(MediaType, ByExtension) {
    // The files do not exist: the type follows from the name alone, with letter case ignored. An
    // unknown or absent extension gives the general binary type instead of a refusal, and opus
    // shares the ogg type.
    const std::vector<std::pair<std::string, std::string>> cases = {{"a.mp3", "audio/mpeg"},
                                                                    {"A.WAV", "audio/wav"},
                                                                    {"b.ogg", "audio/ogg"},
                                                                    {"c.opus", "audio/ogg"},
                                                                    {"d.flac", "audio/flac"},
                                                                    {"e.m4a", "audio/mp4"},
                                                                    {"f.mp4", "video/mp4"},
                                                                    {"g.mkv", "video/x-matroska"},
                                                                    {"h.webm", "video/webm"},
                                                                    {"i.mov", "video/quicktime"},
                                                                    {"noext", "application/octet-stream"},
                                                                    {"j.exe", "application/octet-stream"}};
    for (const auto& [name, mime] : cases)
        EXPECT_EQ(media::mime_type_for(name), mime) << name;
}

}  // namespace
}  // namespace vx
