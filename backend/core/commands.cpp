/*
 * Turns a command name plus JSON arguments into a call of the matching C++ body and hands the
 * outcome to the caller's reply. The table pairs each name with its argument keys and body;
 * dispatch finds the row, then runs it on the calling thread or as a task of the application,
 * depending on the row's kind. Either way the body goes through run_guarded, so an exception
 * becomes an error reply instead of escaping. The texts for bad arguments are built here too and
 * are used by the decoding templates in the header.
 */
#include "commands.hpp"

#include <memory>
#include <system_error>
#include <vector>

#include "contract.hpp"
#include "desktop_commands.hpp"
#include "environment.hpp"
#include "inputs.hpp"
#include "json_util.hpp"
#include "models.hpp"
#include "settings.hpp"
#include "transcript/transcript_commands.hpp"
#include "transcription/batch.hpp"
#include "transcription/journal.hpp"
#include "transcription/watch.hpp"
#include "updates.hpp"

namespace vx {

namespace detail {
// For a missing key, take_arg passes missing_key's text as the reason, so open_transcript without
// its id gives "invalid args `id` for command `open_transcript`: command open_transcript missing
// required key id".
std::string argument_error(std::string_view arg, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}
std::string missing_key(std::string_view command, std::string_view arg) {
    return "command " + std::string(command) + " missing required key " + std::string(arg);
}
}  // namespace detail

// Every command the page may call. Adding a command is one row here and one function.
std::span<const Command> command_table() {
    // Built on the first call and not changed afterwards, so the returned span and the row
    // pointers held by running tasks stay valid. The keys of a row are matched to the body's
    // parameters by position: one key too many does not compile, but one too few leaves an empty
    // key, and two swapped keys of the same type go unnoticed until the call.
    static const std::vector<Command> table = {
        // Probes outside programs, so it runs as a task: the window never waits on them.
        command(contract::kCommandDetectEnv, Kind::async, {}, &detect_env, ""),
        command(contract::kCommandPickFiles, Kind::sync, {"kind"}, &pick_files),
        command(contract::kCommandPickFolder, Kind::sync, {}, &pick_folder),
        command(contract::kCommandExpandInputs, Kind::async, {"paths"}, &expand_inputs),
        command(contract::kCommandLoadSettings, Kind::sync, {}, &load_settings),
        command(contract::kCommandSaveSettings, Kind::sync, {"settings"}, &save_settings),
        command(contract::kCommandReveal, Kind::sync, {"path"}, &reveal),
        command(contract::kCommandOpenUrl, Kind::sync, {"url"}, &open_url),
        command(contract::kCommandTranscribe, Kind::async, {"args"}, &transcribe, "transcription task failed: "),
        command(contract::kCommandCancelTranscribe, Kind::sync, {}, &cancel_transcribe),
        command(contract::kCommandDownloadModel, Kind::async, {"name"}, &download_model, "download task failed: "),
        command(contract::kCommandListCatalogue, Kind::sync, {}, &list_catalogue),
        command(contract::kCommandCancelDownload, Kind::sync, {}, &cancel_download),
        command(contract::kCommandDeleteModel, Kind::sync, {"file"}, &delete_model),
        command(contract::kCommandCheckUpdate, Kind::async, {}, &check_update),
        command(contract::kCommandInstallUpdate, Kind::async, {}, &install_update),
        // The history reads and writes whole transcripts (megabytes, flushed to disk): off the window's thread.
        command(contract::kCommandListHistory, Kind::async, {}, &list_history),
        command(contract::kCommandOpenTranscript, Kind::async, {"id"}, &open_transcript),
        command(contract::kCommandSaveTranscript, Kind::async, {"id", "document", "overwrite", "keep"},
                &save_transcript),
        command(contract::kCommandExportTranscript, Kind::async, {"id", "format", "path", "options", "document"},
                &export_transcript),
        command(contract::kCommandRemoveHistory, Kind::sync, {"id"}, &remove_history),
        command(contract::kCommandSaveRecovery, Kind::async, {"id", "document"}, &save_recovery),
        command(contract::kCommandDiscardRecovery, Kind::sync, {"id"}, &discard_recovery),
        command(contract::kCommandChooseSavePath, Kind::sync, {"name", "folder", "format"}, &choose_save_path),
        command(contract::kCommandAnswerClose, Kind::sync, {"close"}, &answer_close),
        // Reads journals and takes their locks: small files, but on disk.
        command(contract::kCommandInterruptedBatch, Kind::async, {}, &interrupted_batch),
        command(contract::kCommandResumeInterrupted, Kind::async, {}, &resume_interrupted,
                "transcription task failed: "),
        command(contract::kCommandDiscardInterrupted, Kind::async, {}, &discard_interrupted),
        // Starting walks the folders below and waits for a running batch of its own to stop.
        command(contract::kCommandWatchFolder, Kind::async, {"dir", "args"}, &watch_folder),
        command(contract::kCommandStopWatching, Kind::async, {}, &stop_watching),
        command(contract::kCommandWatchStatus, Kind::sync, {}, &watch_status),
        command(contract::kCommandAddModel, Kind::async, {"path"}, &add_model),
        command(contract::kCommandEnqueue, Kind::sync, {"files"}, &enqueue),
        command(contract::kCommandCancelFile, Kind::sync, {"index"}, &cancel_file),
        command(contract::kCommandPauseTranscribe, Kind::sync, {}, &pause_transcribe),
        command(contract::kCommandResumeTranscribe, Kind::sync, {}, &resume_transcribe),
    };
    return table;
}

std::string nesting_error(std::string_view command, const std::vector<std::string>& path) {
    // The first step of the path is the argument's own key, so {"document", "segments"} blames
    // `document`; an empty path or an empty first key blames the arguments as a whole, as `args`.
    const std::string arg = path.empty() || path[0].empty() ? "args" : path[0];
    return detail::argument_error(arg, command, "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
}

namespace {
// The prefix goes only before the text of an exception. An error that the body or the argument
// decoding returns passes through unchanged, so the caller can tell a refused call from one that
// broke off.
Result run_guarded(const Command& cmd, AppHandle& app, const json& args, std::string_view prefix) {
    try {
        return cmd.run(app, args);
    } catch (const std::exception& e) {
        // With download_model's prefix, an exception saying "disk full" is replied as "download
        // task failed: disk full".
        return std::unexpected(std::string(prefix) + e.what());
    } catch (...) {
        return std::unexpected(std::string(prefix) + "unknown failure");
    }
}
}  // namespace

void dispatch(AppHandle& app, std::string_view name, const json& args, Reply reply) {
    dispatch(command_table(), app, name, args, std::move(reply));
}

// The rows behind the span must outlive any asynchronous call started from them, because the task
// keeps a pointer to its row rather than a copy.
void dispatch(std::span<const Command> table, AppHandle& app, std::string_view name, const json& args,
              Reply reply) {
    const Command* cmd = nullptr;
    // The search runs to the end, so if two rows share a name the later one is used.
    for (const auto& c : table)
        if (c.name == name) cmd = &c;
    if (!cmd) {
        reply(std::unexpected("Command " + std::string(name) + " not found"));
        return;
    }
    if (cmd->kind == Kind::sync) {
        // Synchronous calls pass an empty prefix, so a prefix given in such a row has no effect.
        reply(run_guarded(*cmd, app, args, ""));
        return;
    }
    // The application owns the task and joins it before it goes away.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // Starting a thread can fail with std::system_error when the system has none left. The reply
    // is shared between the task and this handler, so that the caller still gets its answer when
    // the task could not start.
    try {
        // The arguments are copied, since the caller's object may be gone before the task runs;
        // the application is held by reference and must outlive the task.
        app.tasks().run([cmd, &app, args, shared_reply] {
            (*shared_reply)(run_guarded(*cmd, app, args, cmd->task_failure_prefix));
        });
    } catch (const std::system_error& e) {
        (*shared_reply)(std::unexpected(std::string(cmd->task_failure_prefix) + e.what()));
    }
}

}  // namespace vx
