// The shell's pure parts: page file types, dropped URI lists, dialog patterns, the window operations.
#include <gtest/gtest.h>

#include "shell/gtk/file_dialog.hpp"
#include "shell/gtk/file_drop.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/window_ops.hpp"

namespace vx::shell {
namespace {

// Query and fragment are cut off before the lookup, so main.js?x=1 still finds main.js, while the
// rest must match exactly. INDEX.HTML and ./index.html give 404, although ignoring case or
// normalising the path would lead both to the page.
TEST(PageScheme, AnswersEmbeddedFilesByPathAndNothingElse) {
    struct Case {
        const char* name;
        const char* uri;
        int status;
        const char* mime;
    };
    const Case cases[] = {
        {"RootIsThePage", "voxtrell://app/", 200, "text/html"},
        {"PageByName", "voxtrell://app/index.html", 200, "text/html"},
        {"FragmentIgnored", "voxtrell://app/index.html#top", 200, "text/html"},
        {"Styles", "voxtrell://app/styles.css", 200, "text/css"},
        {"Script", "voxtrell://app/main.js?x=1", 200, "text/javascript"},
        {"UnknownFile", "voxtrell://app/secret.txt", 404, "text/plain"},
        {"CaseMatters", "voxtrell://app/INDEX.HTML", 404, "text/plain"},
        {"OtherHost", "voxtrell://elsewhere/index.html", 404, "text/plain"},
        {"NoPathTricks", "voxtrell://app/./index.html", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_page_request(c.uri);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.mime, c.mime);
        // The body is empty exactly when the status is not 200: a refusal carries no text, and an
        // embedded file that turned out empty would fail here too.
        EXPECT_EQ(r.body.empty(), c.status != 200);
    }
}

// The extension is looked for in the last path component: the dot in /dir.v2/file belongs to the
// directory, so that path falls back to application/octet-stream as /noext does.
TEST(PageScheme, TypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.html", "text/html"},   {"/a.css", "text/css"},     {"/a.js", "text/javascript"},
        {"/logo.svg", "image/svg+xml"}, {"/icon.png", "image/png"}, {"/dir.v2/file", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

// Both line endings are accepted and order is kept. Escapes decode to bytes, so %C3%A9 becomes the
// two UTF-8 bytes of é and %20 a space. A line that yields no local path is passed over without
// spoiling the rest of the list.
TEST(FileDrop, UriListsBecomeLocalPaths) {
    struct Case {
        const char* name;
        const char* list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"CrLfLines", "file:///tmp/a.mp3\r\nfile:///tmp/b.wav\r\n", {"/tmp/a.mp3", "/tmp/b.wav"}},
        {"EscapesDecoded", "file:///home/u/My%20Talk%C3%A9.mp4\n", {"/home/u/My Talké.mp4"}},
        {"CommentsAndBlanksSkipped", "# from a file manager\n\nfile:///x\n", {"/x"}},
        {"NonFileUrisSkipped", "https://example.com/a.mp3\nfile:///y\n", {"/y"}},
        {"LastLineWithoutNewline", "file:///z", {"/z"}},
        {"Empty", "", {}},
        {"Garbage", "not a uri\n%%%\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.name;
}

// A letter becomes a two-case bracket and a digit stays as it is. The star in a*b is bracketed as
// well, giving [*], so that it matches a literal star instead of anything.
TEST(FileDialog, ExtensionsMatchWithoutRegardToCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"mp3", "*.[mM][pP]3"}, {"webm", "*.[wW][eE][bB][mM]"}, {"m4a", "*.[mM]4[aA]"}, {"a*b", "*.[aA][*][bB]"},
    };
    for (const auto& [ext, glob] : cases) EXPECT_EQ(case_insensitive_glob(ext), glob) << ext;
}

TEST(WindowOps, OnlyWhatTheFrameUsesIsListed) {
    struct Case {
        const char* op;
        bool listed;
    };
    const Case cases[] = {
        {"minimize", true},       {"toggleMaximize", true}, {"close", true},  {"startDragging", true},
        {"isMaximized", true},    {"setZoom", true},        {"setTitle", false}, {"hide", false},
        {"title", false},         {"theme", true},          {"launchMissiles", false}, {"Minimize", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(find_window_op(c.op) != nullptr, c.listed) << c.op;
    // Compares addresses, not names: find_window_op must return a pointer into the list that
    // window_ops() hands out. A returned copy fails here, and so does a second entry with the same
    // name.
    for (const auto& op : window_ops()) EXPECT_EQ(find_window_op(op.name), &op) << op.name;
    EXPECT_EQ(refusal_text("window", "setTitle"), "window.setTitle not allowed: it is outside the page's permission set");
}

}  // namespace
}  // namespace vx::shell
