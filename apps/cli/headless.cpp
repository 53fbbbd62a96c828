/*
 * Turns a command line into work on an application handle without a window, and its outcome into
 * text or JSON lines plus an exit status. run_headless parses the arguments into option structs
 * and hands them to one run function. For a batch that function checks its input, builds a
 * ProgressView and a HeadlessApp whose events draw on it, and sends a command through
 * call_stoppable. transcribe and watch share the option checks and the argument building;
 * transcribe and its --resume form share report_batch. Progress is drawn on standard error while
 * results go to standard output, where --json puts the events too. The view must be declared
 * before the app, because the app's event sink keeps a reference to it.
 */
#include "headless.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "contract.hpp"
#include "environment.hpp"
#include "export_command.hpp"
#include "headless_app.hpp"
#include "inputs.hpp"
#include "languages.hpp"
#include "platform/desktop_session.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "progress_view.hpp"
#include "selection.hpp"
#include "stop_signals.hpp"
#include "transcription/batch.hpp"
#include "transcription/engine_command.hpp"
#include "transcription/gpu_check.hpp"
#include "transcription/watch.hpp"

namespace vx::cli {

namespace {

constexpr int kUsageError = 2;
// 128 + 2, the status a shell reports for a program that SIGINT ended.
constexpr int kCancelledStatus = 130;
// How long a note still on screen is kept when the program is done (Windows only).
constexpr std::chrono::seconds kNoticeLinger{10};

// CLI11 writes into these members through references while it parses, so an instance has to
// outlive the parse; only afterwards may it be moved into a run function. The initial values are
// the defaults that --help shows. An optional member tells "not given" apart from a value:
// batch_args leaves threads, vad and prompt out when they are empty, and looks for a model itself.
struct TranscribeOptions {
    std::vector<std::string> paths;
    std::string language = "auto";
    std::optional<std::string> model;
    std::vector<std::string> formats = {"txt"};
    std::optional<std::string> output_dir;
    bool prefer_gpu = true;
    bool translate = false;
    bool skip_existing = false;
    // Still the text as typed, K/N; run_transcribe parses it and refuses a bad one as a usage
    // error.
    std::optional<std::string> shard;
    std::optional<int> threads;
    // Three states: true from --vad, false from --no-vad, and empty when neither was given, in
    // which case the key is not sent at all.
    std::optional<bool> vad;
    std::optional<std::string> prompt;
    int max_line = 0;
    bool loop_guard = true;
    std::string speakers = "none";
    bool json = false;
    bool quiet = false;
    bool resume = false;
    bool notify = false;
};

// A string member, or "" when it is missing or not a string (an absent error is null).
std::string text_of(const ojson& j, const char* key) {
    // find() gives end() for a value that is not an object too, so a null or an array ends in ""
    // here rather than in an exception.
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --quiet wins over the terminal test. Without a column count for standard error the plain mode is
// used, as when it is redirected into a file.
ViewMode view_mode(bool quiet) {
    if (quiet) return ViewMode::quiet;
    return platform::stderr_terminal_columns() ? ViewMode::terminal : ViewMode::plain;
}

std::size_t terminal_width() { return platform::stderr_terminal_columns().value_or(80); }

// Written by length, so nothing in the text is read as a format and a zero byte does not cut it
// short. The flush matters when standard output is a pipe: it is then block buffered, and a
// program reading the JSON lines would get them late and in clumps.
void print_out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Returns the status so that a check can refuse in one statement, `return usage_error(...)`. With
// sub named transcribe and the message "PATH is required", the first line reads "voxtrell
// transcribe: PATH is required".
int usage_error(const CLI::App& sub, const std::string& message) {
    std::cerr << "voxtrell " << sub.get_name() << ": " << message << "\n"
              << "Run 'voxtrell " << sub.get_name() << " --help' for the options.\n";
    return kUsageError;
}

// Printed as JSON lines with --json, else drawn.
EventSink event_sink(bool json, ProgressView& view, const std::string& download_name = {}) {
    // The view is held by reference and the other two by copy, so the sink may outlive this call
    // but not the view.
    return [json, &view, download_name](std::string_view event, const ojson& payload) {
        if (json) {
            ojson line;
            line["event"] = event;
            line["payload"] = payload;
            print_out(json_line(line));
            return;
        }
        // value() throws on JSON that is not an object, and this runs on the thread that emitted
        // the event, so the payload's shape is tested first. In text mode, events other than the
        // two kinds handled here are dropped.
        if (event == contract::kEventProgress && payload.is_object()) {
            // Stays empty when the estimate is missing or null, so the view can tell "unknown"
            // from zero seconds left.
            std::optional<double> eta;
            if (auto it = payload.find("eta_seconds"); it != payload.end() && it->is_number()) eta = it->get<double>();
            view.batch({payload.value("index", std::size_t{0}), payload.value("total", std::size_t{0}),
                        text_of(payload, "input"), payload.value("percent", 0.0), text_of(payload, "stage"), eta});
        } else if (event == contract::kEventModelProgress && payload.is_number()) {
            view.download(download_name, payload.get<double>());
        }
    };
}

// Picks the model for a run without --model: the catalogue default if it is installed, else the
// first one detect_env lists. With only a.bin and b.bin installed, and neither the default, the
// answer is a.bin.
std::string default_model(AppHandle& app) {
    const std::string preferred = model_file_name(std::string(contract::kDefaultModel));
    auto env = call_stoppable(app, contract::kCommandDetectEnv, json::object()).result;
    if (!env || !(*env).contains("models")) return preferred;
    std::vector<std::string> installed;
    for (const auto& m : (*env)["models"]) installed.push_back(text_of(m, "file"));
    // With nothing installed the preferred name is returned all the same, as it is when the
    // detection fails, so the caller must not take the name as proof that the file exists.
    if (installed.empty() || std::ranges::find(installed, preferred) != installed.end()) return preferred;
    return installed.front();
}

// Declared ahead because run_transcribe, which comes before both definitions, ends in one or the
// other.
int report_batch(const TranscribeOptions& o, ProgressView& view, std::optional<CallOutcome> outcome,
                 std::vector<SummaryRow> skipped);
int run_resume(const CLI::App& sub, const TranscribeOptions& o);

// Checked before any file is looked at: each would otherwise fail alike, one engine start each.
// Formats asked twice are kept once. 0, or the usage error's status.
int check_choices(const CLI::App& sub, TranscribeOptions& o) {
    if (auto known = check_language(o.language); !known) return usage_error(sub, known.error());
    std::vector<std::string> formats;
    for (const auto& f : o.formats) {
        if (!find_output_format(f)) return usage_error(sub, "Unknown output format: " + f);
        // The first mention keeps its place: txt,srt,txt becomes txt,srt.
        if (std::ranges::find(formats, f) == formats.end()) formats.push_back(f);
    }
    // Replaced only once each name has been found, so a refused call leaves the options as they
    // were.
    o.formats = std::move(formats);
    return 0;
}

// --output-dir made absolute and made like `mkdir -p` (a missing folder is what a user asking for
// one expects); nullopt without it.
std::expected<std::optional<std::filesystem::path>, std::string> output_folder(const TranscribeOptions& o) {
    // This is a success that holds an empty optional, not an error. Callers therefore test twice:
    // the expected for a refusal, then the optional inside it for whether a folder was given.
    if (!o.output_dir) return std::nullopt;
    std::error_code ec;
    auto dir = std::filesystem::absolute(platform::path_from_utf8(*o.output_dir), ec);
    // absolute() may turn an empty path into the current folder without reporting an error, so
    // emptiness is tested separately; otherwise `--output-dir ""` could write there.
    if (ec || o.output_dir->empty()) return std::unexpected(std::string("--output-dir needs a folder"));
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// The transcribe command's arguments for these options, without the files.
json batch_args(AppHandle& app, const TranscribeOptions& o, const std::optional<std::filesystem::path>& output_dir) {
    // default_model runs a detection command of its own, so it is called only when --model was not
    // given. The caller still has to add "files".
    json args = {{"language", o.language},
                 {"model", o.model ? model_file_name(*o.model) : default_model(app)},
                 {"formats", o.formats},
                 {"prefer_gpu", o.prefer_gpu}};
    // From here on, a key under an if is present only when its option was given; its absence
    // leaves the choice to the command.
    if (o.threads) args["threads"] = *o.threads;
    if (output_dir) args["output_dir"] = platform::path_to_utf8(*output_dir);
    if (o.translate) args["task"] = "translate";
    if (o.vad) args["vad"] = *o.vad;
    if (o.prompt) args["prompt"] = *o.prompt;
    args["max_line"] = o.max_line;
    args["loop_guard"] = o.loop_guard;
    args["speakers"] = o.speakers;
    return args;
}

// Takes the options by value because check_choices rewrites the format list. The order of the
// steps counts: cheap refusals first, then the files, their names and the shard, then what can be
// skipped, and the command last.
int run_transcribe(const CLI::App& sub, TranscribeOptions o) {
    // Has to come before the PATH test, as a resumed batch brings its own files. run_resume in
    // turn refuses a PATH.
    if (o.resume) return run_resume(sub, o);
    // Checked here, not by the parser: --resume needs none.
    if (o.paths.empty()) return usage_error(sub, "PATH is required");
    std::optional<Shard> shard;
    if (o.shard) {
        auto s = parse_shard(*o.shard);
        if (!s) return usage_error(sub, s.error());
        shard = *s;
    }
    if (int refused = check_choices(sub, o)) return refused;
    // With --json the view is silent and the sink prints each event as a line instead.
    const ViewMode mode = o.json ? ViewMode::quiet : view_mode(o.quiet);
    // Declared before the app so that it is destroyed after it: the app joins its tasks on
    // destruction, and until then they may still emit events that draw here.
    ProgressView view(mode, stderr, terminal_width());
    HeadlessApp app(AppOptions{}, event_sink(o.json, view));
    app.notify_when_done(o.notify);

    // Folders become their media files exactly as the window expands them.
    auto expanded = expand_paths(o.paths);
    // A path that cannot be expanded ends the run with 1, not with the usage status.
    if (!expanded) {
        if (o.json) print_out(json_line(ojson{{"error", expanded.error()}}));
        else std::cerr << "voxtrell transcribe: " << expanded.error() << "\n";
        return 1;
    }
    // Entries that could not be read are only reported; the run goes on with the files that were
    // found, and the exit status does not count them.
    if (!expanded->unreadable.empty()) {
        if (o.json) {
            for (const auto& u : expanded->unreadable)
                print_out(json_line(ojson{{"event", "vx-unreadable"}, {"payload", u}}));
        } else {
            std::string note = "voxtrell transcribe: " + unreadable_summary(expanded->unreadable.size()) + ":\n";
            for (const auto& u : expanded->unreadable)
                note += "  " + u.path + ": " + u.reason + "\n";
            std::cerr << note;
        }
    }
    std::vector<std::string> inputs = std::move(expanded->files);
    // Transcripts are named over the whole sorted list, so that every shard and every re-run of a
    // part of it gives a file the name the whole run gives it.
    std::vector<std::string> run_set = inputs;
    std::sort(run_set.begin(), run_set.end());
    // Must follow the copy into run_set: the shard narrows what is transcribed, while the names
    // still depend on the whole list.
    if (shard) inputs = shard_of(std::move(inputs), *shard);

    auto output_dir = output_folder(o);
    if (!output_dir) return usage_error(sub, output_dir.error());
    std::vector<SummaryRow> skipped;
    std::vector<std::string> todo;
    // Runs parallel to inputs: expected[i] belongs to inputs[i]. Without --skip-existing it is
    // empty, and the loop below stays within bounds because it tests the flag before it indexes.
    const auto expected = o.skip_existing ? expected_outputs(inputs, run_set, o.formats, *output_dir)
                                          : std::vector<std::vector<std::filesystem::path>>();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto& in = inputs[i];
        if (o.skip_existing && outputs_current(in, expected[i]))
            skipped.push_back({"skipped", std::nullopt, "", in, "transcripts are current"});
        else
            todo.push_back(std::move(in));
    }

    if (o.json)
        for (const auto& s : skipped) print_out(json_line(ojson{{"event", "vx-skipped"}, {"payload", s.input}}));

    // When everything was skipped no command is called, and no model is looked up either.
    if (!todo.empty()) {
        json args = batch_args(app, o, *output_dir);
        args["files"] = todo;
        // The full sorted list goes along with the files to do, so the command can name a shard's
        // transcripts as the whole run would.
        args["name_set"] = run_set;
        auto outcome = call_stoppable(app, contract::kCommandTranscribe, json{{"args", args}});
        return report_batch(o, view, std::move(outcome), std::move(skipped));
    }
    // A reader of the JSON lines gets a result line even when there was nothing to do, here an
    // empty array.
    if (o.json) print_out(json_line(ojson{{"result", ojson::array()}}));
    return report_batch(o, view, std::nullopt, std::move(skipped));
}

// What the batch gave (none when every file was skipped), printed; the exit status.
int report_batch(const TranscribeOptions& o, ProgressView& view, std::optional<CallOutcome> outcome,
                 std::vector<SummaryRow> skipped) {
    // Batch rows come first and skipped ones after them. Skipped rows do not touch the exit
    // status, so a run in which everything was current gives 0.
    std::vector<SummaryRow> rows;
    bool failed = false, cancelled = false;
    if (outcome) {
        auto& [result, interrupted] = *outcome;
        view.finish();
        // An interrupted batch can still carry a result; its rows are then printed as usual and
        // only the status differs.
        cancelled = interrupted;
        if (!result) {
            if (o.json) print_out(json_line(ojson{{"error", result.error()}}));
            else std::cerr << "voxtrell transcribe: " << result.error() << "\n";
            // The interruption outranks the error: 130 is returned though a message was printed.
            return cancelled ? kCancelledStatus : 1;
        }
        if (o.json) print_out(json_line(ojson{{"result", *result}}));
        for (const auto& r : *result) {
            const std::string status = text_of(r, "status");
            // Anything but done counts, so a cancelled file sets this too. Done, failed, done
            // gives 1; if the run itself was interrupted, the last line puts 130 before it.
            failed |= status != contract::kStatusDone;
            // Only a failure has a reason worth a column; a cancel is the run's, said once.
            rows.push_back({status, r.value("seconds", 0.0), text_of(r, "engine"), text_of(r, "input"),
                            status == contract::kStatusFailed ? text_of(r, "error") : std::string()});
        }
    }
    rows.insert(rows.end(), skipped.begin(), skipped.end());
    if (!o.json && !o.quiet) print_out(summary_table(rows, view.elapsed()));
    return cancelled ? kCancelledStatus : failed ? 1 : 0;
}

// A global because the command function below receives nothing but the app. run_watch has to fill
// it before it makes the call.
WatchSpec g_watch;  // what `voxtrell watch` watches, for its one command below

std::expected<ojson, std::string> watch_here(AppHandle& app) { return watch_until_ended(app, g_watch); }

// Media files that appear below a folder, transcribed as they settle, until Ctrl-C (130) or until
// the folder goes (1).
int run_watch(const CLI::App& sub, TranscribeOptions o, double settle_seconds) {
    if (int refused = check_choices(sub, o)) return refused;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(settle_seconds > 0 && settle_seconds <= 3600)) return usage_error(sub, "--settle takes 0 to 3600 seconds");
    std::error_code ec;
    // front() is valid because the parser demands exactly one DIR.
    const auto dir = std::filesystem::absolute(platform::path_from_utf8(o.paths.front()), ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return usage_error(sub, "Not a folder: " + o.paths.front());
    auto output_dir = output_folder(o);
    if (!output_dir) return usage_error(sub, output_dir.error());
    const ViewMode mode = o.json ? ViewMode::quiet : view_mode(o.quiet);
    ProgressView view(mode, stderr, terminal_width());
    // Kept in a variable of its own since the app's sink below calls it by reference; it has to be
    // declared before the app, just as the view is.
    auto drawn = event_sink(o.json, view);
    HeadlessApp app(AppOptions{}, [&](std::string_view event, const ojson& payload) {
        drawn(event, payload);
        if (o.json || event != contract::kEventWatch || !payload.is_object()) return;
        // A batch's progress and its tally are drawn as the other commands draw them.
        if (text_of(payload, "state") != "watching" && text_of(payload, "state") != "gone") return;
        // Ends the progress drawing before a line of text is written. For "gone" that is all that
        // happens here; the message comes from the command's error after the call returns.
        view.finish();
        if (text_of(payload, "state") == "watching" && text_of(payload, "error").empty())
            std::cerr << "Watching " << text_of(payload, "dir") << " (Ctrl+C stops)\n";
        else if (text_of(payload, "state") == "watching")  // the folder's going is the result's
            std::cerr << "voxtrell watch: " << text_of(payload, "error") << "\n";
    });
    // This setting and the batch handler below are stored without the app's lock, so both are set
    // before the command can start a batch.
    app.notify_when_done(o.notify);
    // The app calls this on the batch's thread while it holds the lock that events take, so it
    // cannot overlap with a drawing of the same view.
    app.on_batch_end([&](const BatchTally& tally) {
        if (o.json || o.quiet) return;
        view.finish();
        print_out(tally_text(tally) + "\n");
    });
    // Seconds become whole milliseconds: --settle 2.5 gives 2500. The argument member is filled in
    // just below.
    g_watch =
        WatchSpec{platform::path_to_utf8(dir), {}, std::chrono::milliseconds(std::llround(settle_seconds * 1000))};
    // No file is known yet, so the list goes in empty. get_to turns the JSON into typed arguments
    // and throws json::exception when a value does not fit, which is reported as a usage error
    // before the watch begins.
    try {
        json args = batch_args(app, o, *output_dir);
        args["files"] = json::array();
        args.get_to(g_watch.args);
    } catch (const json::exception& e) {
        return usage_error(sub, e.what());
    }
    // A table with this one command, passed to call_stoppable so that the watch stops on the same
    // signals as the other commands. Static, so the entry outlives the call.
    static const Command table[] = {command(kCommandWatchHere, Kind::async, {}, &watch_here)};
    auto [result, interrupted] = call_stoppable(table, app, kCommandWatchHere, json::object());
    view.finish();
    // Tested before the result: Ctrl+C is the ordinary way to end a watch, so it gives 130 without
    // an error message.
    if (interrupted) return kCancelledStatus;
    if (!result) {
        if (o.json) print_out(json_line(ojson{{"error", result.error()}}));
        else std::cerr << "voxtrell watch: " << result.error() << "\n";
        return 1;
    }
    return 0;
}

// The batch that a crash or a kill left, taken up with its own settings.
int run_resume(const CLI::App& sub, const TranscribeOptions& o) {
    // Of the options only --json, --quiet and --notify are used from here on; the language, model,
    // formats and so on come from the interrupted batch.
    if (!o.paths.empty()) return usage_error(sub, "--resume takes up the interrupted batch; give it no PATH");
    const ViewMode mode = o.json ? ViewMode::quiet : view_mode(o.quiet);
    ProgressView view(mode, stderr, terminal_width());
    HeadlessApp app(AppOptions{}, event_sink(o.json, view));
    app.notify_when_done(o.notify);
    return report_batch(o, view, call_stoppable(app, contract::kCommandResumeInterrupted, json::object()), {});
}

int run_models_list(bool as_json) {
    // An empty sink: emit() tests for it and drops the events.
    HeadlessApp app(AppOptions{}, {});
    auto env = call_stoppable(app, contract::kCommandDetectEnv, json::object()).result;
    if (!env) {
        std::cerr << "voxtrell models: " << env.error() << "\n";
        return 1;
    }
    // A reference into env, which must stay alive while the list is printed. Should the key be
    // missing, operator[] adds a null, for which empty() is true, and the text says "none".
    const ojson& models = (*env)["models"];
    if (as_json) {
        print_out(json_line(ojson{{"installed", models}}));
        return 0;
    }
    std::string out = "Installed models";
    out += models.empty() ? ": none\n" : ":\n";
    for (const auto& m : models) {
        // The list holds the size of the entry itself; for a link, the user means the model behind it.
        std::uint64_t size_mb = m.value("size_mb", std::uint64_t{0});
        // file_size() follows a link to the model itself. The shift by 20 divides by 1,048,576 and
        // rounds down: 148,000,000 bytes show as 141 MB. If the file is not found or its size
        // cannot be read, the listed size stays.
        if (auto path = find_model(app, text_of(m, "file"))) {
            std::error_code ec;
            if (auto bytes = std::filesystem::file_size(*path, ec); !ec) size_mb = bytes >> 20;
        }
        char line[512];
        std::snprintf(line, sizeof line, "  %-24s %8llu MB  %s\n", text_of(m, "label").c_str(),
                      static_cast<unsigned long long>(size_mb), text_of(m, "file").c_str());
        out += line;
    }
    out += "Models are stored in " + platform::path_to_utf8(user_models_dir(app)) + "\n";
    print_out(out);
    return 0;
}

// With --json the result or its error as one line; without it an error to standard error. The exit
// status when that was all there is to say, nullopt when the caller prints the result as text.
std::optional<int> report_json_or_error(const Result& result, bool as_json, std::string_view command) {
    if (as_json) {
        print_out(json_line(result ? ojson{{"result", *result}} : ojson{{"error", result.error()}}));
        return result ? 0 : 1;
    }
    if (!result) {
        std::cerr << command << ": " << result.error() << "\n";
        return 1;
    }
    return std::nullopt;
}

int run_models_download(const std::string& name, bool quiet, bool as_json) {
    ProgressView view(as_json ? ViewMode::quiet : view_mode(quiet), stderr, terminal_width());
    // The progress event for a download carries only a number, so the sink is given the file name
    // to show beside it.
    HeadlessApp app(AppOptions{}, event_sink(as_json, view, model_file_name(name)));
    auto [result, interrupted] = call_stoppable(app, contract::kCommandDownloadModel, json{{"name", name}});
    // Looked at before the result, so an interrupted download gives 130 with no error text and no
    // result line, even with --json.
    if (interrupted) {
        view.finish();
        return kCancelledStatus;
    }
    view.finish();
    if (auto status = report_json_or_error(result, as_json, "voxtrell models download")) return *status;
    if (!quiet) print_out("Installed " + result->get<std::string>() + "\n");
    return 0;
}

// Expects an absolute path; run_headless makes it so before the call.
int run_models_add(const std::string& file, bool as_json) {
    HeadlessApp app(AppOptions{}, {});
    auto result = call_stoppable(app, contract::kCommandAddModel, json{{"path", file}}).result;
    if (auto status = report_json_or_error(result, as_json, "voxtrell models add")) return *status;
    print_out("Added " + text_of(*result, "file") + " (" + std::to_string(result->value("size_mb", 0)) + " MB) to " +
              platform::path_to_utf8(user_models_dir(app)) + "\n");
    return 0;
}

std::string path_or_none(const std::optional<std::filesystem::path>& p) { return p ? platform::path_to_utf8(*p) : "not found"; }

// The check before trusting the GPU, run now on the first seconds of `file`.
int run_check_gpu(const std::string& file, const std::optional<std::string>& model, bool as_json) {
    HeadlessApp app(AppOptions{}, {});
    // An explicit --model is turned into a file name; without one the model is chosen just as for
    // transcribe, so the verdict concerns the model a batch would use.
    auto verdict = check_gpu_command(app, file, model ? model_file_name(*model) : default_model(app));
    if (!verdict) {
        if (as_json) print_out(json_line(ojson{{"error", verdict.error()}}));
        else std::cerr << "voxtrell env --check-gpu: " << verdict.error() << "\n";
        return 1;
    }
    if (as_json) print_out(json_line(ojson(*verdict)));
    else print_out("GPU checked      " + verdict_text(*verdict) + "\n");
    // A check that ran to its end but found the GPU build not working gives 1 too, so a script can
    // rely on the status alone.
    return verdict->working ? 0 : 1;
}

int run_env(bool as_json) {
    HeadlessApp app(AppOptions{}, {});
    auto env = call_stoppable(app, contract::kCommandDetectEnv, json::object()).result;
    if (!env) {
        std::cerr << "voxtrell env: " << env.error() << "\n";
        return 1;
    }
    if (as_json) {
        print_out(json_line(*env));
        return 0;
    }
    // A const reference, so operator[] below cannot add a missing key and looking one up would be
    // undefined: detect_env has to deliver gpu_devices, gpu_check and models. Strings read through
    // text_of may be absent.
    const ojson& e = *env;
    std::string out;
    out += "version          " + app.config().version + "\n";
    std::string devices;
    // Builds "name (kind), name (kind)"; the separator is put before each entry but the first, so
    // an empty list leaves an empty string, shown as "none".
    for (const auto& d : e["gpu_devices"])
        devices += (devices.empty() ? "" : ", ") + text_of(d, "name") + " (" + text_of(d, "kind") + ")";
    out += "GPU              " + (devices.empty() ? "none" : devices) + "\n";
    // The build detect_env chose: asked for first, it is the one found again.
    const std::string build = text_of(e, "gpu_build");
    // Anything but "vulkan", an empty string included, asks for CUDA first.
    const auto gpu_engine = find_gpu_engine(app, build == "vulkan" ? GpuApi::vulkan : GpuApi::cuda);
    out += "GPU engine       " + path_or_none(gpu_engine ? std::optional(gpu_engine->path) : std::nullopt) + "\n";
    if (!build.empty()) out += "GPU build        " + std::string(build == "vulkan" ? "Vulkan" : "CUDA") + "\n";
    // A verdict means something only with both an engine and a device, so the line is left out
    // otherwise. An object in gpu_check is a verdict already reached; without one the text tells a
    // check that is switched off from one still to come.
    if (gpu_engine && !devices.empty()) {
        const auto& check = e["gpu_check"];
        std::string checked = "not yet (the first GPU batch checks it)";
        if (check.is_object()) checked = text_of(check, "text");
        else if (!gpu_check_wanted(app)) checked = "off (\"gpu_check\": false in the settings)";
        out += "GPU checked      " + checked + "\n";
    }
    out += "CPU engine       " + path_or_none(find_engine(app, false)) + "\n";
    out += "ffmpeg           " + path_or_none(find_ffmpeg(app)) + "\n";
    out += "resource dir     " + path_or_none(app.resource_dir()) + "\n";
    out += "data dir         " + path_or_none(app.data_dir()) + "\n";
    out += "whisper.cpp tree " + platform::path_to_utf8(whisper_root()) + "\n";
    // One space shorter than the 17 columns of the other labels, because each folder is written
    // with a space before it.
    out += "model folders   ";
    for (const auto& d : model_dirs(app)) out += " " + platform::path_to_utf8(d);
    out += "\nmodels           ";
    if (e["models"].empty()) out += "none";
    for (const auto& m : e["models"]) out += text_of(m, "label") + " ";
    out += "\n";
    print_out(out);
    return 0;
}

// The options of a batch, shared by transcribe and watch.
void add_batch_options(CLI::App* sub, TranscribeOptions& o) {
    // Options are bound to the members of o by reference, so o must stay in place until parsing is
    // over. capture_default_str copies the value of this moment into the help text, so defaults
    // have to be set before this call.
    sub->add_option("--language", o.language, "Spoken language code, or auto")->capture_default_str();
    sub->add_option("--model", o.model, "A catalogue name (base.en), a model file name (ggml-base.en.bin)");
    // One value a time (comma separated): what follows is PATH, now that --resume needs none.
    sub->add_option("--format", o.formats, "Output formats, comma separated")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->capture_default_str();
    sub->add_option("--output-dir", o.output_dir, "Write transcripts here instead of beside each input");
    // In CLI11 a name after "!" sets the flag to false, so both spellings write the same member.
    sub->add_flag("--gpu,!--no-gpu", o.prefer_gpu, "Use the GPU when one and a GPU build are found (default)");
    sub->add_flag("--translate", o.translate, "Translate the speech into English (not with a turbo model)");
    sub->add_option("--threads", o.threads, "Engine threads")->check(CLI::Range(1, contract::kMaxThreads));
    sub->add_flag("--notify", o.notify, "A desktop notification when a batch ends");
    sub->add_flag("--vad,!--no-vad", o.vad, "Skip silence with the voice detector (default: when it is installed)");
    sub->add_option("--prompt", o.prompt, "Words to expect: names and terms, at most 1,000 characters");
    sub->add_option("--max-line", o.max_line, "Characters per subtitle line (srt, vtt); 0: the engine's segments")
        ->check(CLI::Range(0, contract::kMaxLineChars));
    // Only the negative spelling exists: the guard starts out on and can only be switched off
    // here.
    sub->add_flag("!--no-loop-guard", o.loop_guard, "Keep a transcript whose text repeats instead of running it again");
    sub->add_option("--speakers", o.speakers, "none, stereo (one speaker per channel) or turns (small.en-tdrz)")
        ->check(CLI::IsMember({"none", "stereo", "turns"}))
        ->capture_default_str();
    sub->add_flag("--json", o.json, "Events and results as JSON lines");
    sub->add_flag("--quiet,-q", o.quiet, "No progress line and no summary");
}

}  // namespace

// Only the first argument decides. The count is tested first, since without arguments there is no
// argv[1] to compare.
bool wants_headless(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], "--automation") != 0;
}

int run_headless(int raw_argc, char** raw_argv) {
    platform::prepare_standard_streams();
    // Done before an app and its tasks exist: on POSIX a new thread inherits the signal mask of
    // the one that starts it, so a thread started earlier would still take the signals itself.
    block_stop_signals();
    // UTF-8 whatever the system hands main(): paths with any characters reach the commands intact.
    std::vector<std::string> arguments = platform::utf8_arguments(raw_argc, raw_argv);
    std::vector<char*> pointers;
    // The pointers lead into the strings of arguments, which therefore must not be changed or
    // resized while argv is in use.
    for (auto& a : arguments) pointers.push_back(a.data());
    const int argc = static_cast<int>(pointers.size());
    char** argv = pointers.data();
    CLI::App app{"Voxtrell transcribes audio and video files on this machine with whisper.cpp.\n"
                 "Without arguments it opens its window.",
                 "voxtrell"};
    app.set_version_flag("--version", std::string("voxtrell ") + shipped_config().version);
    app.require_subcommand(1, 1);
    app.failure_message(CLI::FailureMessage::help);

    // transcribe and watch each get a set of their own, as both subcommands bind the same option
    // names.
    TranscribeOptions t;
    auto* tr = app.add_subcommand("transcribe", "Transcribe files (and folders) to txt, srt, vtt ...");
    // Not marked as required, because --resume goes without it; run_transcribe tests for it
    // instead.
    tr->add_option("PATH", t.paths, "Audio or video files");
    add_batch_options(tr, t);
    tr->add_flag("--skip-existing", t.skip_existing,
                 "Skip an input whose every requested transcript exists and is newer than it");
    tr->add_option("--shard", t.shard, "Keep the K-th of N slices of the sorted inputs (K/N)");
    tr->add_flag("--resume", t.resume, "Take up the batch that a crash or a kill interrupted, with its own settings");

    TranscribeOptions w;
    // The inverse of the conversion in run_watch, so the default shown in the help is in seconds
    // like the value a user types.
    double settle_seconds = double(kWatchSettle.count()) / 1000;
    auto* wa = app.add_subcommand("watch", "Transcribe media files as they appear below a folder, until Ctrl+C");
    // Bound to the same list as PATH but limited to one value, which run_watch relies on when it
    // takes the first.
    wa->add_option("DIR", w.paths, "The folder to watch")->required()->expected(1);
    add_batch_options(wa, w);
    wa->add_option("--settle", settle_seconds, "Take a file once it has not changed for this many seconds")
        ->capture_default_str();

    bool models_json = false, quiet = false;
    auto* models = app.add_subcommand("models", "List installed models");
    models->add_flag("--json", models_json, "As one JSON line");
    // Zero is allowed so that a plain `voxtrell models` prints the list.
    models->require_subcommand(0, 1);
    std::string download_name;
    bool download_json = false;
    auto* download = models->add_subcommand("download", "Download a model into the per-user models folder");
    download->add_option("NAME", download_name, "Catalogue name, e.g. base.en or large-v3-turbo")->required();
    download->add_flag("--json", download_json, "Events and the result as JSON lines");
    download->add_flag("--quiet,-q", quiet, "No progress line");

    std::string add_file;
    bool add_json = false;
    auto* add = models->add_subcommand("add", "Copy a model file of your own into the per-user models folder");
    add->add_option("FILE", add_file, "A whisper.cpp model file (ggml .bin)")->required();
    add->add_flag("--json", add_json, "The result as one JSON line");

    bool env_json = false;
    auto* env = app.add_subcommand("env", "Show what was found: engines, GPU, ffmpeg, models, folders");
    env->add_flag("--json", env_json, "As one JSON line");
    // Empty means that --check-gpu was not given; the dispatch below tells the two uses of env
    // apart by this.
    std::string check_file;
    std::optional<std::string> check_model;
    env->add_option("--check-gpu", check_file,
                    "Check the GPU build on the first seconds of this audio or video file (with speech), against "
                    "the CPU build, and keep the verdict");
    env->add_option("--model", check_model, "The model for --check-gpu (default: as transcribe)");

    ExportRequest x;
    auto* ex = app.add_subcommand("export", "Write a transcript of the history (or a document file) in another format");
    ex->add_option("SOURCE", x.source, "A history id (voxtrell-invoke list_history), or a document or engine JSON file")
        ->required();
    ex->add_option("--format", x.format, "docx, html, txt, srt, vtt, json, lrc or csv")->required();
    ex->add_option("-o,--output", x.output, "The file to write; default: standard output (not for docx)");
    ex->add_flag("!--no-timestamps", x.timestamps, "docx and html: no start times");
    ex->add_flag("!--no-speakers", x.speakers, "docx and html: no speaker names");

    // CLI11 would only say that a subcommand is required; name the word it did not know.
    auto known = [&](const char* name) {
        // get_subcommand throws for a name it does not know instead of returning null, so the
        // exception is the "no".
        try {
            return app.get_subcommand(name) != nullptr;
        } catch (const CLI::OptionNotFound&) {
            return false;
        }
    };
    // A first word that starts with "-" is left to the parser, so --help and --version get
    // through.
    if (argc >= 2 && argv[1][0] != '-' && !known(argv[1])) {
        std::cerr << "voxtrell: unknown command '" << argv[1] << "'\n" << app.help();
        return kUsageError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also leaves parse() by exception for --help and --version, with exit code 0. Its
        // various error codes are folded into the one usage status.
        const int code = app.exit(e, std::cout, std::cerr);
        return code == 0 ? 0 : kUsageError;
    }
    // Placed after the parse, so that --help or a mistyped option returns before this, and ahead
    // of whichever subcommand runs. The temporary app is gone again when the statement ends.
    HeadlessApp(AppOptions{}, {}).remove_leftovers();
    // A subcommand converts to true when it was given. The order matters: `models download` sets
    // both download and models, so the inner ones are asked first, and likewise env with a file to
    // check goes before plain env.
    const int code = [&] {
        if (*tr) return run_transcribe(*tr, std::move(t));
        if (*wa) return run_watch(*wa, std::move(w), settle_seconds);
        if (*download) return run_models_download(download_name, quiet, download_json);
        if (*add)
            return run_models_add(platform::path_to_utf8(std::filesystem::absolute(platform::path_from_utf8(add_file))),
                                  add_json);
        if (*models) return run_models_list(models_json);
        if (*env && !check_file.empty()) return run_check_gpu(check_file, check_model, env_json);
        if (*env) return run_env(env_json);
        if (*ex) return run_export(x);
        // The parser has already insisted on one subcommand; this gives the lambda a value on its
        // last path.
        return kUsageError;
    }();
    // A note of --notify that is still up (Windows takes it away with the program) gets a moment.
    platform::settle_notices(kNoticeLinger);
    return code;
}

}  // namespace vx::cli
