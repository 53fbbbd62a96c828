// The remembered choices: where they live, round trips, files that cannot be used, and a write
// that is cut short.
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "environment_fixture.hpp"
#include "platform/process.hpp"
#include "settings.hpp"
#include "transcription/watch.hpp"
#include "transcription_fixture.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

// Each test gets a temporary directory of its own as the configuration root, so the user's real
// settings are not touched. Members are destroyed in reverse order: the app goes first, then the
// environment is put back, and the directory goes last.
class Settings : public ::testing::Test {
protected:
    // app is a member and already exists when this runs. The tests therefore rely on the
    // configuration root being looked up at each call, not when the app is made; some change it
    // again half way.
    void SetUp() override { env.set(config_root_variable, (tmp / "config").string()); }
    const std::string config_root_variable = test::per_system<std::string>("XDG_CONFIG_HOME", "APPDATA");
    fs::path file() const { return tmp / "config/com.voxtrell.desktop/settings.json"; }
    // Where a file that cannot be used as settings is moved to.
    fs::path bad() const { return tmp / "config/com.voxtrell.desktop/settings.json.bad"; }
    Result load() { return app.call("load_settings"); }
    Result save(const json& s) { return app.call("save_settings", {{"settings", s}}); }

    test::TempDir tmp;
    test::ScopedEnv env;
    test::RecordingApp app;
};

TEST_F(Settings, NothingStoredIsAnEmptyObject) {
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::object());
    // Loading must leave no trace: not even the folder is made until something is saved.
    EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(Settings, RoundTripThroughTheConfigurationDirectory) {
    // The page mixes what could get lost on the way: a list, a boolean, a null and text outside
    // ASCII.
    json page = {{"language", "es"},           {"model", "ggml-base.bin"}, {"formats", {"txt", "json"}},
                 {"prefer_gpu", false},         {"output_dir", nullptr},    {"task", "translate"},
                 {"note", "Grüße — ünïcode"}};
    ASSERT_TRUE(save(page));
    EXPECT_TRUE(fs::is_regular_file(file()));
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, page);
    // The file is also read directly, since a mistake made in saving and undone in loading would
    // pass the check above.
    EXPECT_EQ(json::parse(test::read_file(file())), page);
}

TEST_F(Settings, HomeConfigWhenXdgIsUnsetOrRelative) {
    env.set("HOME", (tmp / "home").string());
    const fs::path dir = test::config_root_fallback(tmp / "home") / "com.voxtrell.desktop";
    // First the variable is unset, then it holds a relative path. Both must give the fallback, as
    // a relative root would move with the current directory.
    for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
        env.set(config_root_variable, xdg);
        EXPECT_EQ(app.config_dir(), dir);
        if (test::kWindows) continue;  // there it is the user's own roaming folder
        ASSERT_TRUE(save({{"language", "de"}}));
        EXPECT_TRUE(fs::exists(dir / "settings.json"));
    }
    // The skip stands after the loop, so the paths have been compared on Windows too before the
    // test is marked as skipped.
    if (test::kWindows)
        GTEST_SKIP() << "nothing saved: without %APPDATA% the settings go to the user's real roaming folder, "
                        "which only the registry moves";
}

TEST_F(Settings, MembersNotSentAreKept) {
    // zoom and threads are sent by neither save below, so they can survive only if a save merges
    // into what is stored.
    tmp.write("config/com.voxtrell.desktop/settings.json", R"({"zoom": 1.25, "threads": 4, "language": "en"})");
    ASSERT_TRUE(save({{"language", "fr"}, {"output_dir", "/srv/out"}}));
    // A null is a value like any other: it replaces "/srv/out" and is stored, neither ignored nor
    // taken as a wish to remove the member.
    ASSERT_TRUE(save({{"output_dir", nullptr}}));
    auto r = load();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->dump()), (json{{"zoom", 1.25}, {"threads", 4}, {"language", "fr"}, {"output_dir", nullptr}}));
}

TEST_F(Settings, AFolderNamedOutsideAsciiWorksAlike) {
    const fs::path root = tmp / "Configuración ü 日本";
    env.set(config_root_variable, platform::path_to_utf8(root));
    const fs::path dir = root / "com.voxtrell.desktop";
    fs::create_directories(dir);
    // A lone brace is broken JSON, so the load has to move the file aside. That takes the renaming
    // through the non-ASCII path as well as the reading and writing.
    std::ofstream(dir / "settings.json") << "{";
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::object());
    EXPECT_EQ(test::read_file(dir / "settings.json.bad"), "{");
    ASSERT_TRUE(save({{"language", "ja"}}));
    EXPECT_EQ(*load(), (json{{"language", "ja"}}));
}

struct CorruptCase {
    const char* name;
    std::string content;
};

class CorruptSettings : public Settings, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptSettings, AreMovedAsideNotLost) {
    const std::string& content = GetParam().content;
    tmp.write("config/com.voxtrell.desktop/settings.json", content);
    // The name for bad files is already taken. The move must replace the older one, so that the
    // latest bad content is what is kept.
    tmp.write("config/com.voxtrell.desktop/settings.json.bad", "an older bad file");
    auto r = load();
    // Unusable settings are no error to the caller: the load succeeds with an empty object.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::object());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(test::read_file(bad()), content);
    // The next save starts from nothing and leaves the moved file alone.
    ASSERT_TRUE(save({{"language", "it"}}));
    EXPECT_EQ(*load(), (json{{"language", "it"}}));
    EXPECT_EQ(test::read_file(bad()), content);
}

// An array and a string are valid JSON but not settings, so parsing alone is not enough. The bytes
// \xff and \xfe occur in no UTF-8 text. "{} {}" starts with a whole object, so it is refused only
// if the parser goes on to the end of the file.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptSettings,
                         ::testing::Values(CorruptCase{"NotJson", "{\"language\": \"es\", "},
                                           CorruptCase{"Empty", ""},
                                           CorruptCase{"AnArray", "[\"es\"]"},
                                           CorruptCase{"AString", "\"es\""},
                                           CorruptCase{"InvalidUtf8", "{\"language\": \"\xff\xfe\"}"},
                                           CorruptCase{"TrailingGarbage", "{} {}"}),
                         test::CaseName());

TEST_F(Settings, AFolderInThePlaceOfTheFileIsMovedAside) {
    // A folder is moved as a whole: finding "inside" under the new name shows that its contents
    // went along and nothing was deleted.
    fs::create_directories(file() / "inside");
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::object());
    EXPECT_TRUE(fs::is_directory(bad() / "inside"));
}

TEST_F(Settings, RefusesWhatIsNotAnObjectAndTellsWhyItCannotWrite) {
    auto array = save(json::array({1}));
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "Settings must be a JSON object");

    tmp.write("blocker", "a regular file");
    // The configuration root is now a regular file. No folder can be made beneath it, so the save
    // has to fail and say so.
    env.set(config_root_variable, (tmp / "blocker").string());
    auto blocked = save({{"language", "es"}});
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Cannot save settings: ")) << blocked.error();
}

// Files nobody saved as settings: each must leave the defaults at once, be moved aside, and let the
// next save start afresh, instead of crashing, blocking or filling memory.
struct UnusableCase {
    const char* name;
    // Puts the thing at `file`; false (with the reason in `why`) where the system has none.
    std::function<bool(const fs::path& file, std::string& why)> make;
    // Tells whether the thing at the new name is the one that was made, and not a copy of it or of
    // what it points to.
    std::function<bool(const fs::path& moved)> moved_as_made;
};

// Valid JSON, 100000 arrays deep, which can exhaust the stack of a parser that recurses. At 200006
// bytes it stays below one mebibyte, so its depth is what makes it unusable, not its size.
std::string deep_object() { return "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"; }
// Valid and flat JSON whose note alone is 1048577 bytes, one more than a mebibyte, so size is the
// sole reason to refuse it.
std::string huge_object() { return "{\"note\":\"" + std::string((1u << 20) + 1, 'x') + "\"}"; }

bool write_text(const fs::path& file, const std::string& text) {
    // Binary mode keeps the bytes as given on every system. The stream is a temporary, closed at
    // the end of the statement, so the text is in the file before anything reads it.
    std::ofstream(file, std::ios::binary) << text;
    return true;
}

const UnusableCase kUnusable[] = {
    {"NestedTooDeep", [](const fs::path& f, std::string&) { return write_text(f, deep_object()); },
     [](const fs::path& m) { return test::read_file(m) == deep_object(); }},
    {"LargerThanOneMebibyte", [](const fs::path& f, std::string&) { return write_text(f, huge_object()); },
     [](const fs::path& m) { return fs::file_size(m) == huge_object().size(); }},
    {"NamedPipe",
     [](const fs::path& f, std::string& why) {
         // A plain open for reading would wait for a writer, and none ever comes here.
         if (test::make_fifo(f)) return true;
         why = "no named pipes here";
         return false;
     },
     [](const fs::path& m) { return fs::is_fifo(fs::symlink_status(m)); }},
    {"LinkToEndlessDevice",
     [](const fs::path& f, std::string& why) {
         // Reading through the link would not come to an end. The check below asks for the link
         // itself at the new name, so the device it points to must be left where it is.
         auto device = test::device_file();
         if (device && test::make_symlink(*device, f)) return true;
         why = "no endless device or no symbolic links here";
         return false;
     },
     [](const fs::path& m) { return fs::is_symlink(fs::symlink_status(m)); }},
};

class UnusableSettings : public Settings, public ::testing::WithParamInterface<UnusableCase> {
protected:
    bool make(std::string& why) {
        // The folder has to exist before anything can be put in it, and the name has to be free:
        // pipes and links cannot be made over an existing file.
        fs::create_directories(file().parent_path());
        fs::remove(file());
        return GetParam().make(file(), why);
    }
};

TEST_P(UnusableSettings, LeaveTheDefaultsAndAreMovedAside) {
    std::string why;
    if (!make(why)) GTEST_SKIP() << why;
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::object());
    // symlink_status looks at the name itself. A plain exists() would follow a link and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    EXPECT_TRUE(GetParam().moved_as_made(bad()));
}

// No load comes before the save here, so the save has to notice the unusable thing by itself and
// move it aside before it writes.
TEST_P(UnusableSettings, ASaveStartsAfresh) {
    std::string why;
    if (!make(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(save({{"language", "it"}}));
    EXPECT_EQ(*load(), (json{{"language", "it"}}));
    EXPECT_TRUE(GetParam().moved_as_made(bad()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableSettings, ::testing::ValuesIn(kUnusable), test::CaseName());

// Each save reads, merges and writes the whole file: without a lock between processes, members
// another one saved meanwhile are lost.
TEST_F(Settings, SavesAtTheSameTimeKeepEveryMember) {
    // 8 writers with 25 saves each make 200 members, w0k0 to w7k24, all with different names. One
    // save overwritten by another process's older copy leaves 199 or fewer.
    constexpr int kWriters = 8, kEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            test::RecordingApp own;  // as another process would: nothing shared but the file
            for (int k = 0; k < kEach; ++k)
                EXPECT_TRUE(own.call("save_settings",
                                     {{"settings", {{"w" + std::to_string(w) + "k" + std::to_string(k), k}}}}));
        });
    // All writers must have ended before the load below counts the members.
    for (auto& t : writers)
        t.join();
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), std::size_t{kWriters * kEach});
}

struct CutCase {
    const char* name;
    std::optional<int> file_size_limit;  // in blocks of 512 bytes for the writing process; nullopt lets it finish
    bool finished;
};

class InterruptedSave : public Settings, public ::testing::WithParamInterface<CutCase> {};

// The writing process is stopped by the system in the middle of writing (file size limit, the
// same signal a full quota gives): the file under the real name must stay whole.
TEST_P(InterruptedSave, LeavesTheOldFileWhole) {
    const auto& c = GetParam();
    const std::string old = R"({"language": "es", "zoom": 1.5})";
    tmp.write("config/com.voxtrell.desktop/settings.json", old);
    const std::string big(20000, 'x');  // far beyond the limit, within one command line on every system
    json args = {{"settings", {{"language", "de"}, {"note", big}}}};
    // The save runs in a process of its own, so the limit stops that process and not the test.
    auto spec = test::with_file_size_limit(VOXTRELL_INVOKE, {"save_settings", args.dump()}, c.file_size_limit);
    if (!spec) GTEST_SKIP() << "the writer cannot be stopped part way: " << test::why_not_here();
    spec->capture_stdout = true;
    spec->merge_stderr = true;
    auto proc = platform::spawn(*spec);
    ASSERT_TRUE(proc) << proc.error();
    auto code = proc->wait();
    // An unlimited writer must report success, and a stopped one must not.
    EXPECT_EQ(code == 0, c.finished);
    // Parsing comes before the two cases part: a file cut in the middle would throw here and fail
    // the test.
    json stored = json::parse(test::read_file(file()));
    if (c.finished) {
        EXPECT_EQ(stored["note"], big);
        // zoom was not sent, so it can only come from the old file: the finished save merged and
        // did not just replace.
        EXPECT_EQ(stored["zoom"], 1.5);
    } else {
        // After the cut the old file must be there byte for byte, not merely as JSON that means
        // the same.
        EXPECT_EQ(test::read_file(file()), old);
    }
}

// 8 blocks of 512 bytes are 4096 bytes, while the note alone has 20000, so that write cannot
// finish. The case without a limit shows that the same command does succeed when it is left alone.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptedSave,
                         ::testing::Values(CutCase{"Finished", std::nullopt, true}, CutCase{"CutShort", 8, false}),
                         test::CaseName());

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// The watched folder is remembered with its options, forgotten by stop_watching, and taken up again
// by a later start.
TEST_F(Settings, AWatchedFolderIsRememberedForgottenAndTakenUpAgain) {
    const json args = {{"files", json::array()},
                       {"language", "en"},
                       {"model", "ggml-base.en.bin"},
                       {"formats", {"srt"}},
                       {"prefer_gpu", false}};
    fs::create_directories(tmp / "in");
    const std::string folder = (tmp / "in").string();

    auto missing = app.call("watch_folder", {{"dir", (tmp / "nowhere").string()}, {"args", args}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Not a folder: " + (tmp / "nowhere").string());
    // A refused folder leaves nothing being watched, which the status tells with null.
    EXPECT_EQ(*app.call("watch_status"), nullptr);

    auto watched = app.call("watch_folder", {{"dir", folder}, {"args", args}});
    ASSERT_TRUE(watched) << watched.error();
    EXPECT_EQ((*watched)["dir"], folder);
    EXPECT_EQ((*app.call("watch_status"))["args"]["formats"], json({"srt"}));
    // The folder is kept as the member "watch" of the same settings file, and that is all a later
    // start has to go by.
    EXPECT_EQ((*load())["watch"]["dir"], folder);

    // A later start takes it up from the settings.
    test::RecordingApp later;
    resume_watching(later);
    EXPECT_EQ((*later.call("watch_status"))["dir"], folder);
    EXPECT_EQ(*later.call("stop_watching"), true);

    // The first app is still watching although the later one has stopped, so its stop returns
    // true. The next call finds nothing to stop and returns false.
    EXPECT_EQ(*app.call("stop_watching"), true);
    EXPECT_EQ(*app.call("stop_watching"), false);
    EXPECT_EQ(*app.call("watch_status"), nullptr);
    // A missing member and a stored null both compare equal here, so the test leaves open which of
    // them forgetting leaves behind.
    EXPECT_EQ((*load())["watch"], nullptr);
    test::RecordingApp after;
    // With no folder remembered, taking up again must start nothing and raise no error.
    resume_watching(after);
    EXPECT_EQ(*after.call("watch_status"), nullptr);
}

}  // namespace
}  // namespace vx
