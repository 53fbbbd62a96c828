/*
 * Resolves one source, a history id or a file, to a document with a title, then writes it in the
 * requested format to a file or to standard output. The format rules are checked before the app is
 * built or the source is read. A history entry with an output path goes through the export command
 * under its id; the rest is rendered here, and nothing is written until rendering has succeeded.
 * Messages go to standard error, so standard output carries transcript bytes alone.
 */
#include "export_command.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "headless_app.hpp"
#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "transcript/history.hpp"
#include "transcript/transcript_commands.hpp"
#include "transcript/writers.hpp"

namespace vx::cli {

namespace {

constexpr int kUsageError = 2;

// history_id is set only when the transcript came from the history; run_export uses it to choose
// between the export command and rendering by itself.
struct Source {
    transcript::Document document;
    std::string title;
    std::optional<std::string> history_id;
};

std::expected<Source, std::string> from_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected(platform::path_to_utf8(p) + " cannot be read");
    // Kept as raw text, because the engine reader at the end takes the text and not the parsed
    // JSON.
    const std::string text(std::istreambuf_iterator<char>(in), {});
    Source s;
    s.title = platform::path_to_utf8(p.stem());
    auto parsed = parse_bounded<ojson>(text);
    const ojson& j = parsed.value;
    // Text that is nested too deeply or is no JSON object drops through to the engine reader. Once
    // the keys below match, the choice is final: a bad entry or document returns its own error and
    // is not tried as engine JSON.
    if (!parsed.too_deep && j.is_object()) {
        // A history entry file, or a document of our own.
        if (j.contains("document") && j.contains("input")) {
            auto e = transcript::entry_from_json(j);
            if (!e) return std::unexpected(platform::path_to_utf8(p) + " is " + e.error());
            s.document = std::move(e->document);
            // The title names the media, not the entry file, and keeps its extension: an input of
            // talks/intro.mp3 gives "intro.mp3", while a plain document intro.json keeps the stem
            // "intro".
            s.title = platform::path_to_utf8(platform::path_from_utf8(e->input).filename());
            return s;
        }
        if (j.contains("segments")) {
            auto d = transcript::document_from_json(j);
            if (!d) return std::unexpected(d.error());
            s.document = std::move(*d);
            return s;
        }
    }
    // The engine's own JSON (-ojf), which is not always strict JSON.
    auto d = transcript::document_from_engine_json(text);
    if (!d) return std::unexpected(platform::path_to_utf8(p) + " is no transcript: " + d.error());
    s.document = std::move(*d);
    return s;
}

}  // namespace

int run_export(const ExportRequest& r) {
    if (!transcript::is_export_format(r.format)) {
        std::cerr << "voxtrell export: unknown format '" << r.format
                  << "' (docx, html, txt, srt, vtt, json, lrc or csv)\n";
        return kUsageError;
    }
    if (r.format == "docx" && !r.output) {
        std::cerr << "voxtrell export: a Word document needs -o FILE\n";
        return kUsageError;
    }
    HeadlessApp app(AppOptions{}, {});
    Source source;
    const fs::path as_path = platform::path_from_utf8(r.source);
    std::error_code ec;
    auto dir = transcript::history_dir(app);
    // The id is validated before entry_path builds a path from it, and dir is tested before it is
    // dereferenced. An existing file whose path equals the id wins over the history entry. The
    // error_code overloads turn a failed lookup into false instead of an exception.
    if (transcript::is_valid_history_id(r.source) && dir &&
        fs::is_regular_file(transcript::entry_path(*dir, r.source), ec) && !fs::exists(as_path, ec)) {
        auto e = transcript::read_entry(*dir, r.source);
        if (!e) {
            std::cerr << "voxtrell export: " << e.error() << "\n";
            return 1;
        }
        source.document = std::move(e->document);
        source.title = platform::path_to_utf8(platform::path_from_utf8(e->input).filename());
        source.history_id = r.source;
    } else if (fs::exists(as_path, ec)) {
        auto s = from_file(as_path);
        if (!s) {
            std::cerr << "voxtrell export: " << s.error() << "\n";
            return 1;
        }
        source = std::move(*s);
    } else {
        std::cerr << "voxtrell export: '" << r.source << "' is neither a history id nor a file\n";
        return 1;
    }

    if (r.output && source.history_id) {
        // The command refuses a folder or the media itself as the target.
        ojson options{{"timestamps", r.timestamps}, {"speakers", r.speakers}};
        // The target is made absolute before it is handed over. Dumping and parsing again converts
        // the ordered JSON type into the plain one the command takes.
        auto w = export_transcript(app, *source.history_id, r.format,
                                   platform::path_to_utf8(fs::absolute(platform::path_from_utf8(*r.output), ec)),
                                   json::parse(options.dump()), std::nullopt);
        if (!w) {
            std::cerr << "voxtrell export: " << w.error() << "\n";
            return 1;
        }
        return 0;
    }
    // Filled by position: the two flags are both bool, so swapping them would still compile.
    transcript::ExportOptions options{r.timestamps, r.speakers, source.title};
    auto bytes = transcript::render(source.document, r.format, options);
    if (!bytes) {
        std::cerr << "voxtrell export: " << bytes.error() << "\n";
        return 1;
    }
    if (r.output) {
        const fs::path out = platform::path_from_utf8(*r.output);
        if (fs::is_directory(out, ec)) {
            std::cerr << "voxtrell export: " << *r.output << " is a folder\n";
            return 1;
        }
        if (auto w = platform::replace_file_durably(out, *bytes); !w) {
            std::cerr << "voxtrell export: cannot write " << *r.output << ": " << w.error() << "\n";
            return 1;
        }
        return 0;
    }
    // A short count catches a failed write, and the flush catches errors that show only when
    // buffered bytes leave the process, such as a full disk.
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0) {
        std::cerr << "voxtrell export: cannot write to standard output\n";
        return 1;
    }
    return 0;
}

}  // namespace vx::cli
