// Folders and remembered choices in the real window: a folder dropped from a file manager becomes
// its media files, and the choices made are there again after the program starts anew.
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class InputsPageTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this helper only, so each test checks IsSkipped() right after the
    // call. A second call keeps the X session and replaces only the program, which then finds the
    // same directory and models.
    void start() {
        if (auto why = XSession::missing_tools()) GTEST_SKIP() << "window tests need " << *why;
        if (!x_) x_ = std::make_unique<XSession>(false);
        app_ = std::make_unique<PageApp>(dir_.path(), machine_);
    }
    WebDriver& page() { return app_->driver(); }
    json eval(const std::string& body) { return page().execute(body); }

    Machine machine_{.models = {{"ggml-tiny.bin", 64}, {"ggml-base.bin", 64}}};
    // Members are destroyed in reverse order: the program ends first, then its display, then the
    // directory it works in.
    TempDir dir_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<PageApp> app_;
};

TEST_F(InputsPageTest, ADroppedFolderListsItsMediaFilesInOrder) {
    start();
    if (IsSkipped()) return;
    const fs::path folder = dir_ / "Lectures";
    // Seven files for five rows: notes.txt and .hidden.mp3 must be left out, while the upper-case
    // .MP3 counts as media. "week 2" and "week 10" tell number order from plain text order, which
    // would put 10 first.
    for (const char* f : {"week 10.mp3", "week 2.MP3", "Week 1.wav", "notes.txt", ".hidden.mp3", "extra/b.ogg",
                          "extra/a.flac"})
        dir_.write("Lectures/" + std::string(f), "x");
    // Following this link would list the same files again or never finish.
    fs::create_directory_symlink(folder, folder / "extra/again");  // a loop back to the top

    // With the window at 400,0, a page point becomes a screen point by adding 400 to x and nothing
    // to y: a zone centre at 300,200 is dropped on at 700,200.
    run_output({"xdotool", "windowmove", "--sync", app_->window(), "400", "0"});
    json zone = eval("const r = document.getElementById('dropzone').getBoundingClientRect();"
                     "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    {
        // The source stays in scope until rows appear, because GTK asks it for the URIs during the
        // drop.
        Child source = drop_files({folder.string()}, 400 + zone[0].get<int>(), zone[1].get<int>());
        ASSERT_TRUE(page().wait_for("document.querySelectorAll('#file-list li').length > 0"));
    }
    const std::string f = folder.string() + "/";
    EXPECT_EQ(eval("return [...document.querySelectorAll('#file-list .fname')].map((e) => e.title);"),
              json({f + "extra/a.flac", f + "extra/b.ogg", f + "Week 1.wav", f + "week 2.MP3", f + "week 10.mp3"}));
    EXPECT_EQ(eval("return document.getElementById('file-count').textContent;"), "(5)");
}

TEST_F(InputsPageTest, ChoicesSurviveARestart) {
    start();
    if (IsSkipped()) return;
    // A select takes only a value it has an option for, so both models must be listed before one
    // is chosen.
    ASSERT_TRUE(page().wait_for("document.getElementById('model').options.length === 2"));
    // As a user makes them: each change is saved at once.
    const char* choose =
        "const $ = (id) => document.getElementById(id);"
        "const set = (id, v) => { const e = $(id); if (e.type === 'checkbox') e.checked = v; else e.value = v;"
        " e.dispatchEvent(new Event('change')); };"
        "set('lang', 'de'); set('model', 'ggml-base.bin'); set('fmt-txt', false); set('fmt-json', true);"
        "set('fmt-csv', true); set('translate', true);"
        "__voxtrell_page.settings.setOutputDir(arguments[0]); return __voxtrell_page.settings.saveSettings().then(() => null);";
    const std::string out = (dir_ / "Transcripts").string();
    page().execute(choose, {out});
    const fs::path stored = dir_ / "config/com.voxtrell.desktop/settings.json";
    // An earlier save may already have created the file, so its existence is not enough; the
    // folder name shows that the last choice has reached the disk.
    ASSERT_TRUE(wait_until([&] { return fs::exists(stored) && read_file(stored).find("Transcripts") != std::string::npos; }));
    const std::string read_back =
        "const $ = (id) => document.getElementById(id);"
        "return {lang: $('lang').value, model: $('model').value, formats: __voxtrell_page.settings.chosenFormats(),"
        " output: [$('output-mode').value, $('output-dir').textContent], translate: $('translate').checked};";
    const json chosen = eval(read_back);

    // Without this reset, start() would construct the new program before the assignment destroyed
    // the old one.
    app_.reset();  // the program ends
    start();
    ASSERT_TRUE(page().wait_for("document.getElementById('lang').value === 'de'"))
        << read_file(stored);
    EXPECT_EQ(eval(read_back), chosen);
    // The literal values catch what the comparison above cannot: choices that never took hold and
    // so read the same both times.
    EXPECT_EQ(chosen, json({{"lang", "de"},
                            {"model", "ggml-base.bin"},
                            {"formats", {"json", "csv"}},
                            {"output", {"folder", out}},
                            {"translate", true}}));
}

}  // namespace
}  // namespace vx::test
