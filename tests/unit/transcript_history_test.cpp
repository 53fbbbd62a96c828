// The history and its commands, called through the dispatcher: listing past broken files,
// opening, saving every format at once, outside changes, export, removal and recovery copies.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "environment_fixture.hpp"
#include "platform/paths.hpp"
#include "support/recording_app.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"
#include "transcript/history.hpp"
#include "transcript/writers.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using transcript::Document;

// Builds a two-segment document with times in milliseconds. `first` is spliced into the JSON text
// unescaped, so a quote or backslash in it would make the parse throw. The leading spaces belong
// to the stored text, while the plain-text transcript and the preview drop them.
ojson sample_document(const std::string& first = " Hello there.") {
    return ojson::parse(R"({"version": 1, "language": "en", "segments": [
      {"start": 0, "end": 2000, "text": ")" +
                        first + R"(", "speaker": null, "words": []},
      {"start": 2000, "end": 4000, "text": " Second one.", "speaker": null, "words": []}], "engine": null})");
}

class History : public ::testing::Test {
protected:
    // Points the application's data folder into the temporary directory before any command runs,
    // so tests neither see nor touch the user's real history.
    void SetUp() override { env.set(data_root_variable, platform::path_to_utf8(tmp / "data")); }
    const std::string data_root_variable = test::per_system<std::string>("XDG_DATA_HOME", "APPDATA");
    // Must name the same folder the application derives from the variable above, because several
    // tests place or look for files here directly.
    fs::path dir() const { return tmp / "data/com.voxtrell.desktop/history"; }

    // A finished transcript of media/talk.mp3 in `formats`, as the batch leaves it.
    std::string add(const std::vector<std::string>& formats, const std::string& first = " Hello there.") {
        // Plain EXPECT is used because ASSERT returns without a value and cannot stand in a
        // function that returns one. If adding fails, the helper returns an empty id, which the
        // later commands refuse as unknown.
        auto doc = transcript::document_from_json(sample_document(first));
        EXPECT_TRUE(doc);
        transcript::HistoryEntry e;
        // Each call writes the same media file again, so two entries added in one test share their
        // input and differ only in their outputs.
        e.input = platform::path_to_utf8(tmp.write("media/talk.mp3", "not really audio"));
        for (const auto& f : formats) {
            const fs::path p = tmp / ("media/talk." + f);
            // Outputs are written with the same renderer that a save is compared with, and before
            // the entry is added, so an untouched file counts as unchanged afterwards.
            std::ofstream(p, std::ios::binary) << *transcript::render(*doc, f);
            e.outputs.push_back({platform::path_to_utf8(p), f, std::nullopt});
        }
        e.formats = formats;
        e.model = "ggml-base.bin";
        e.language = "auto";
        e.duration = 4.0;
        e.document = *doc;
        auto id = transcript::add_to_history(app, e);
        EXPECT_TRUE(id) << id.error();
        return id ? *id : std::string();
    }
    fs::path media(const std::string& name) const { return tmp / ("media/" + name); }

    // Declared before the other two, so the directory is destroyed last and still exists while the
    // application goes away.
    test::TempDir tmp;
    test::ScopedEnv env;
    test::RecordingApp app;
};

TEST_F(History, ListsNewestFirstWithoutDocuments) {
    const std::string first = add({"txt"});
    // A short pause keeps the two creation times apart; if they were equal, newest first would not
    // settle the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string second = add({"srt"});
    auto r = app.call("list_history");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["entries"].size(), 2u);
    EXPECT_EQ((*r)["entries"][0]["id"], second);
    EXPECT_EQ((*r)["entries"][1]["id"], first);
    const auto& e = (*r)["entries"][0];
    // The list carries a preview in place of the whole document, which open_transcript delivers.
    EXPECT_FALSE(e.contains("document"));
    EXPECT_EQ(e["input"], platform::path_to_utf8(media("talk.mp3")));
    EXPECT_EQ(e["outputs"], ojson::array({platform::path_to_utf8(media("talk.srt"))}));
    EXPECT_EQ(e["preview"], "Hello there. Second one.");
    // The entry was added with the language "auto"; "en" comes from the document, so the list
    // shows what was recognised and not what was asked for.
    EXPECT_EQ(e["detected_language"], "en");
    EXPECT_EQ(e["recovery"], false);
    EXPECT_TRUE(fs::is_regular_file(dir() / (second + ".json")));
}

// Nothing was added, so this test has made no history folder. That must give two empty lists and
// not an error.
TEST_F(History, NothingYetIsAnEmptyList) {
    auto r = app.call("list_history");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ojson({{"entries", ojson::array()}, {"skipped", ojson::array()}}));
}

TEST_F(History, BadOrForeignFilesAreSkippedWithAReason) {
    // Adding a good entry first creates the folder and supplies valid content for other-id.json,
    // whose only fault is that the id inside differs from its file name.
    const std::string good = add({"txt"});
    struct Bad {
        std::string name, content, reason;
    };
    // The names and contents fail at different stages. The 100000 open brackets must end as an
    // ordinary parse error, where a parser that recursed without limit could exhaust the stack.
    const std::vector<Bad> bad = {
        {"broken.json", "{\"version\": 1, ", "it is not JSON"},
        {"foreign.json", "{\"hello\": \"world\"}", "it is not a Voxtrell history entry"},
        {"deep.json", std::string(100000, '['), "it is not JSON"},
        {"other-id.json", test::read_file(dir() / (good + ".json")), "it names another id"},
        {"bad name!.json", "{}", "its name is no history id"},
    };
    for (const auto& b : bad)
        std::ofstream(dir() / b.name, std::ios::binary) << b.content;
    // A folder with a matching extension has to be reported as skipped. The text file beside it is
    // covered only by the entry count staying at one.
    fs::create_directories(dir() / "folder.json");
    std::ofstream(dir() / "notes.txt") << "not an entry";
    auto r = app.call("list_history");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["entries"].size(), 1u);
    EXPECT_EQ((*r)["entries"][0]["id"], good);
    // Collected by name so that the order of the skipped list does not matter. A file missing from
    // it reads as an empty reason and fails the comparison.
    std::map<std::string, std::string> skipped;
    for (const auto& s : (*r)["skipped"])
        skipped[s["file"].get<std::string>()] = s["reason"].get<std::string>();
    for (const auto& b : bad)
        EXPECT_EQ(skipped[b.name], b.reason) << b.name;
    EXPECT_TRUE(skipped.contains("folder.json"));
}

TEST_F(History, OpenGivesTheDocumentAndEachOutputsState) {
    const std::string id = add({"txt", "srt"});
    auto r = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["document"]["segments"][1]["text"], " Second one.");
    EXPECT_EQ((*r)["document"]["segments"][1]["words"].size(), 2u) << "words were spread over the segment";
    EXPECT_EQ((*r)["recovery"], nullptr);
    ASSERT_EQ((*r)["outputs"].size(), 2u);
    EXPECT_EQ((*r)["outputs"][1]["format"], "srt");
    EXPECT_EQ((*r)["outputs"][1]["changed"], false);
    EXPECT_TRUE((*r)["outputs"][1]["stamp"].is_string());

    // Only the srt file is appended to, so its flag must turn true while the txt file, first in
    // the order the formats were given, stays false.
    std::ofstream(media("talk.srt"), std::ios::app) << "their line\n";
    r = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["outputs"][0]["changed"], false);
    EXPECT_EQ((*r)["outputs"][1]["changed"], true);
}

TEST_F(History, SaveRewritesEveryFormatFromTheDocument) {
    const std::vector<std::string> formats = {"txt", "srt", "vtt", "json", "lrc", "csv"};
    const std::string id = add(formats);
    const ojson edited = sample_document(" Hallo, schöne Welt.");
    auto r = app.call("save_transcript", {{"id", id}, {"document", edited}});
    ASSERT_TRUE(r) << r.error();
    // The result of a save lists the paths it wrote, here one for each of the six formats.
    EXPECT_EQ(r->size(), formats.size());
    auto doc = transcript::document_from_json(edited);
    for (const auto& f : formats)
        EXPECT_EQ(test::read_file(media("talk." + f)), *transcript::render(*doc, f)) << f;
    // A literal text as well, because the loop above compares the renderer with itself and would
    // not notice a fault common to both sides.
    EXPECT_EQ(test::read_file(media("talk.txt")), "Hallo, schöne Welt.\nSecond one.\n");
    auto opened = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["document"]["segments"][0]["text"], " Hallo, schöne Welt.");
    // A save has to renew what it compares the files with; otherwise the application's own writing
    // would count as an outside change and block the next save.
    for (const auto& o : (*opened)["outputs"])
        EXPECT_EQ(o["changed"], false) << o["path"];
    // Saved again without outside changes: no question asked.
    EXPECT_TRUE(app.call("save_transcript", {{"id", id}, {"document", sample_document()}}));
}

TEST_F(History, AFileChangedOutsideIsNotOverwrittenUnasked) {
    const std::string id = add({"txt", "srt"});
    std::ofstream(media("talk.srt"), std::ios::binary) << "1\n00:00:00,000 --> 00:00:02,000\n Theirs.\n\n";
    // Both files are read before the attempt, to show afterwards that the refusal left each of
    // them byte for byte as it was.
    const std::string theirs = test::read_file(media("talk.srt"));
    const std::string txt_before = test::read_file(media("talk.txt"));
    const ojson edited = sample_document(" Ours.");

    // Neither "keep" nor "overwrite" is given, so one changed file refuses the whole save. All
    // outputs must be checked before the first is written, or the txt file would already hold the
    // new text.
    auto r = app.call("save_transcript", {{"id", id}, {"document", edited}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "talk.srt was changed outside Voxtrell");
    EXPECT_EQ(test::read_file(media("talk.srt")), theirs);
    EXPECT_EQ(test::read_file(media("talk.txt")), txt_before) << "nothing is written before the question";

    // Keep theirs: the other formats are saved, theirs stays, and is asked about again next time.
    r = app.call("save_transcript",
                 {{"id", id}, {"document", edited}, {"keep", {platform::path_to_utf8(media("talk.srt"))}}});
    ASSERT_TRUE(r) << r.error();
    // Only the txt path is returned, since a kept file is not written.
    EXPECT_EQ(*r, ojson::array({platform::path_to_utf8(media("talk.txt"))}));
    EXPECT_EQ(test::read_file(media("talk.srt")), theirs);
    EXPECT_EQ(test::read_file(media("talk.txt")), "Ours.\nSecond one.\n");
    // "keep" holds for one call and does not accept the outside version as the new baseline.
    EXPECT_FALSE(app.call("save_transcript", {{"id", id}, {"document", edited}}));

    // Overwrite: ours replaces theirs, and later saves go through.
    r = app.call("save_transcript",
                 {{"id", id}, {"document", edited}, {"overwrite", {platform::path_to_utf8(media("talk.srt"))}}});
    ASSERT_TRUE(r) << r.error();
    // Both files are written this time: the txt file, which had no conflict, and the srt file
    // named in "overwrite".
    EXPECT_EQ(r->size(), 2u);
    EXPECT_NE(test::read_file(media("talk.srt")).find(" Ours."), std::string::npos);
    EXPECT_TRUE(app.call("save_transcript", {{"id", id}, {"document", edited}}));
}

TEST_F(History, ARemovedTranscriptCountsAsChangedOutside) {
    const std::string id = add({"txt", "vtt"});
    // A missing file gets the same refusal as an edited one, so a save does not quietly bring back
    // something the user deleted.
    fs::remove(media("talk.vtt"));
    auto r = app.call("save_transcript", {{"id", id}, {"document", sample_document()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "talk.vtt was changed outside Voxtrell");
}

TEST_F(History, ABadDocumentIsRefusedAndWritesNothing) {
    const std::string id = add({"txt"});
    const std::string before = test::read_file(media("talk.txt"));
    ojson bad = sample_document();
    // The second segment starts at 2000, so an end of 5 lies before it. The error counts segments
    // from one, which is why index 1 is reported as segment 2.
    bad["segments"][1]["end"] = 5;
    auto r = app.call("save_transcript", {{"id", id}, {"document", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The transcript's segment 2 ends before it starts");
    EXPECT_EQ(test::read_file(media("talk.txt")), before);
}

TEST_F(History, IdsThatAreNoFileNamesAreUnknown) {
    add({"txt"});
    // Placed one level above the history folder, exactly where "../secret" plus ".json" would
    // lead. The refusal therefore has to come from checking the id and cannot be explained by a
    // missing file.
    std::ofstream(tmp / "data/com.voxtrell.desktop/secret.json") << sample_document().dump();
    // The list mixes ids that could leave the folder, an empty one, and "nope", which is well
    // formed but has no entry. All of them get the same message, and removal must refuse them too.
    for (const std::string id : {"../secret", "..", "", "a/b", "nope"}) {
        auto r = app.call("open_transcript", {{"id", id}});
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "No transcript with the id " + id);
        EXPECT_FALSE(app.call("remove_history", {{"id", id}})) << id;
    }
}

TEST_F(History, RemovingAnEntryLeavesTheTranscripts) {
    const std::string id = add({"txt", "srt"});
    // Leaves a second file in the history folder, so the check that the folder is empty proves
    // that removal takes the recovery copy along with the entry.
    ASSERT_TRUE(app.call("save_recovery", {{"id", id}, {"document", sample_document(" Unsaved.")}}));
    auto r = app.call("remove_history", {{"id", id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(media("talk.txt")));
    EXPECT_TRUE(fs::exists(media("talk.srt")));
    EXPECT_TRUE(fs::exists(media("talk.mp3")));
    EXPECT_TRUE(fs::is_empty(dir()));
    EXPECT_EQ((*app.call("list_history"))["entries"].size(), 0u);
}

TEST_F(History, RecoveryCopyIsOfferedUntilSavedOrDiscarded) {
    const std::string id = add({"txt"});
    const ojson unsaved = sample_document(" Not saved yet.");
    ASSERT_TRUE(app.call("save_recovery", {{"id", id}, {"document", unsaved}}));
    EXPECT_EQ((*app.call("list_history"))["entries"][0]["recovery"], true);
    auto opened = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["recovery"]["segments"][0]["text"], " Not saved yet.");
    // The recovery copy is delivered beside the saved document and does not replace it; the caller
    // can still choose between the two.
    EXPECT_EQ((*opened)["document"]["segments"][0]["text"], " Hello there.");

    ASSERT_TRUE(app.call("discard_recovery", {{"id", id}}));
    EXPECT_EQ((*app.call("list_history"))["entries"][0]["recovery"], false);
    EXPECT_TRUE(app.call("discard_recovery", {{"id", id}})) << "nothing to discard is no error";

    // Stored anew because the discard above removed the first copy. This time a save has to end
    // it.
    ASSERT_TRUE(app.call("save_recovery", {{"id", id}, {"document", unsaved}}));
    ASSERT_TRUE(app.call("save_transcript", {{"id", id}, {"document", unsaved}}));
    EXPECT_EQ((*app.call("list_history"))["entries"][0]["recovery"], false) << "a save ends the recovery copy";
}

TEST_F(History, ASaveThatCannotRemoveTheRecoveryCopySaysSo) {
    const std::string id = add({"txt"});
    // Something in the copy's place that is no file to remove.
    fs::create_directories(transcript::recovery_path(dir(), id) / "held");
    // The copy's place is taken by a folder that is not empty, which a plain remove refuses. The
    // transcript is written before the cleanup fails, so the command reports an error although the
    // new text is on disk. The fixed start of that error lets a caller tell this from a save that
    // did not happen.
    auto r = app.call("save_transcript", {{"id", id}, {"document", sample_document(" Saved anyway.")}});
    ASSERT_FALSE(r) << "not a plain success";
    EXPECT_TRUE(r.error().starts_with(contract::kSavedButRecoveryLeft)) << r.error();
    EXPECT_EQ(test::read_file(media("talk.txt")), "Saved anyway.\nSecond one.\n") << "the save itself stands";
    auto opened = app.call("open_transcript", {{"id", id}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["document"]["segments"][0]["text"], " Saved anyway.");
}

TEST_F(History, ExportAsksWhereToSave) {
    // The folder has to exist, because a folder that is not there is left out of the question to
    // the dialog, as a later case checks.
    fs::create_directories(tmp / "media");
    const std::string folder = platform::path_to_utf8(tmp / "media");
    const std::string chosen = platform::path_to_utf8(tmp / "out/talk.docx");
    struct Case {
        const char* name;
        json args;
        // Three answers are possible: a path, an empty optional when the user cancels, and an
        // error when the dialog itself fails.
        std::expected<std::optional<std::string>, std::string> dialog_says;
        json result;  // or the error text
        bool ok;
        // Left empty when the request must be refused before the dialog opens.
        std::string asked_name;
        std::optional<std::string> asked_folder;
    };
    // The suggested name and folder are cleaned before they reach the dialog.
    // "../../elsewhere/talk.vtt" is offered as "talk.vtt", and a folder that is relative or does
    // not exist is dropped without failing the command. A cancelled dialog is a success with a
    // null result.
    const std::vector<Case> cases = {
        {"Chosen",
         {{"name", "talk.docx"}, {"folder", folder}, {"format", "docx"}},
         chosen,
         chosen,
         true,
         "talk.docx",
         folder},
        {"Cancelled",
         {{"name", "talk.html"}, {"folder", folder}, {"format", "html"}},
         std::nullopt,
         nullptr,
         true,
         "talk.html",
         folder},
        {"NoFolder", {{"name", "talk.srt"}, {"format", "srt"}}, std::nullopt, nullptr, true, "talk.srt", std::nullopt},
        {"OnlyTheNameOfAPath",
         {{"name", "../../elsewhere/talk.vtt"}, {"folder", nullptr}, {"format", "vtt"}},
         std::nullopt,
         nullptr,
         true,
         "talk.vtt",
         std::nullopt},
        {"AFolderThatIsNoneIsLeftOut",
         {{"name", "t.txt"}, {"folder", platform::path_to_utf8(tmp / "nowhere")}, {"format", "txt"}},
         std::nullopt,
         nullptr,
         true,
         "t.txt",
         std::nullopt},
        {"ARelativeFolderIsLeftOut",
         {{"name", "t.txt"}, {"folder", "media"}, {"format", "txt"}},
         std::nullopt,
         nullptr,
         true,
         "t.txt",
         std::nullopt},
        {"TheDialogFails",
         {{"name", "t.csv"}, {"format", "csv"}},
         std::unexpected(std::string("no portal")),
         "no portal",
         false,
         "t.csv",
         std::nullopt},
        {"UnknownFormat",
         {{"name", "t.exe"}, {"format", "exe"}},
         chosen,
         "Unknown transcript format: exe",
         false,
         "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh application for each case, so its record of questions starts empty and exactly
        // one can be expected.
        test::RecordingApp one;
        one.dialog.save_answer = c.dialog_says;
        auto r = one.call("choose_save_path", c.args);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        // Both sides are compared as JSON text, which lets one column hold a path, null or an
        // error message.
        EXPECT_EQ(c.ok ? r->dump() : json(r.error()).dump(), c.result.dump()) << c.name;
        if (c.asked_name.empty()) {
            EXPECT_TRUE(one.dialog.saves_asked.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(one.dialog.saves_asked.size(), 1u) << c.name;
        const auto& asked = one.dialog.saves_asked[0];
        EXPECT_EQ(asked.name, c.asked_name) << c.name;
        EXPECT_EQ(asked.folder, c.asked_folder) << c.name;
        ASSERT_EQ(asked.filters.size(), 2u) << c.name;
        // The first filter offers the requested format's extension alone, the second accepts every
        // file.
        EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{c.args["format"].get<std::string>()}) << c.name;
        EXPECT_EQ(asked.filters[1].patterns, std::vector<std::string>{"*"}) << c.name;
    }
    EXPECT_EQ(app.dialog.saves_asked.size(), 0u);
    // Without a dialog the command must return an error that says so, since nobody could answer
    // the question.
    app.has_dialog = false;
    auto headless = app.call("choose_save_path", {{"name", "t.txt"}, {"format", "txt"}});
    ASSERT_FALSE(headless);
    EXPECT_EQ(headless.error(), "choose_save_path needs the application window; no file dialog here");
}

TEST_F(History, ExportWritesTheChosenFormat) {
    const std::string id = add({"txt"});
    // Only the start of each file is compared, enough to tell the formats apart. A docx file is a
    // zip archive and therefore begins with the letters PK and the bytes 3 and 4.
    struct Case {
        std::string format, expected_start;
    };
    for (const auto& c : std::vector<Case>{{"srt", "1\n00:00:00,000"},
                                           {"html", "<!DOCTYPE html>"},
                                           {"docx", "PK\x03\x04"},
                                           {"csv", "start,end,text\n"}}) {
        const fs::path out = tmp / ("out/export." + c.format);
        fs::create_directories(out.parent_path());
        auto r =
            app.call("export_transcript", {{"id", id}, {"format", c.format}, {"path", platform::path_to_utf8(out)}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, platform::path_to_utf8(out));
        EXPECT_TRUE(test::read_file(out).starts_with(c.expected_start)) << c.format;
    }
    // The editor's unsaved state, without timestamps.
    const fs::path html = tmp / "out/unsaved.html";
    // A document passed with the call is exported in place of the stored one, so unsaved edits can
    // be exported without saving them first.
    auto r = app.call("export_transcript", {{"id", id},
                                            {"format", "html"},
                                            {"path", platform::path_to_utf8(html)},
                                            {"options", {{"timestamps", false}}},
                                            {"document", sample_document(" Edited <b>here</b>.")}});
    ASSERT_TRUE(r) << r.error();
    // The text must be escaped, or the typed tags would become real markup. With timestamps off,
    // the paragraph starts directly with the text, its leading space removed.
    EXPECT_NE(test::read_file(html).find("<p>Edited &lt;b&gt;here&lt;/b&gt;.</p>"), std::string::npos);
    // The title comes from the entry's input file, not from the name of the exported file.
    EXPECT_NE(test::read_file(html).find("<title>talk.mp3</title>"), std::string::npos);
}

TEST_F(History, ExportRefusesWhatWouldDoHarm) {
    const std::string id = add({"txt"});
    struct Case {
        std::string format, path, error;
    };
    // The entry's own input is tried as a target, since exporting there would replace the
    // recording with text.
    const std::string media_file = platform::path_to_utf8(media("talk.mp3"));
    for (const auto& c : std::vector<Case>{
             {"pdf", platform::path_to_utf8(tmp / "x.pdf"), "Unknown transcript format: pdf"},
             {"txt", "relative.txt", "Export needs a full path to write to"},
             {"txt", media_file, "talk.mp3 is the media file itself"},
             {"txt", platform::path_to_utf8(tmp / "media"), "media is a folder"},
         }) {
        auto r = app.call("export_transcript", {{"id", id}, {"format", c.format}, {"path", c.path}});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // The error text alone would not show whether the file had been opened and emptied before the
    // refusal, so its content is read back.
    EXPECT_EQ(test::read_file(media("talk.mp3")), "not really audio");
}

}  // namespace
}  // namespace vx
