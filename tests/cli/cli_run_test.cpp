// The `voxtrell` executable's subcommands, run for real without a display: exit statuses, usage
// errors, --skip-existing, --shard, plain lines off a terminal and the progress line on one.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_voxtrell.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 16 kHz mono 16-bit silence: the engine stand-in takes it without conversion.
std::string wav_bytes() {
    // 3200 bytes at 32000 bytes per second are 0.1 s of sound, or 1600 samples of two bytes.
    const std::uint32_t data = 3200;
    std::string out = "RIFF";
    // Both helpers copy the number's bytes as they lie in memory. WAV fields are little-endian, so
    // this gives a right header on a little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size leaves out its own first 8 bytes: 36 bytes of header remain, then the samples,
    // so 3236 for a file of 3244.
    u32(36 + data);
    out += "WAVEfmt ";
    // In order: a format block of 16 bytes, PCM, one channel, 16000 samples per second, 16000 * 2
    // = 32000 bytes per second, 2 bytes per sample frame, 16 bits. The comma operator runs the
    // calls from left to right, which the layout depends on.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    out += "data";
    u32(data);
    out.append(data, '\0');
    return out;
}

// An application home with the engine stand-in as its CPU build and one model, a data folder,
// and inputs.
class CliStage : public ::testing::Test {
protected:
    // Builds the home that env() points the program at. Tests that need something missing or
    // broken change it after this has run.
    void SetUp() override {
        fs::path bin = dir / "home/whisper.cpp/build-cpu/bin";
        fs::create_directories(bin);
        fs::create_symlink(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", bin / "whisper-cli");
        // The file that "base.en" in transcribe() stands for: the program turns a model name into
        // ggml-NAME.bin, as the model_missing case shows for "tiny".
        dir.write("home/whisper.cpp/models/ggml-base.en.bin", "lmgg-stand-in-model");
        fs::create_directories(dir / "data");
        // Written up front, so the script file named in env() is there for tests that script
        // nothing.
        script(json::object());
    }
    // Writes the same short silence under any name, subfolders included ("a/talk.wav"), and gives
    // back its full path.
    fs::path input(const std::string& name) { return dir.write("in/" + name, wav_bytes()); }
    // Replaces the earlier script whole. The stream is a temporary, closed at the end of the
    // statement, so the file is complete before the next program starts.
    void script(const json& j) { std::ofstream(dir / "engine.json") << j.dump(); }
    std::vector<json> engine_runs() const {
        std::vector<json> out;
        std::ifstream in(dir / "engine.log");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // The home, the data folder and the engine's script and log all lie in the test's own folder,
    // so history and models are not shared between tests. There is no session bus address here;
    // SessionNotes adds one.
    std::map<std::string, std::string> env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", (dir / "user").string()},
                {"VOXTRELL_HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"VOXTRELL_FAKE_ENGINE_SCRIPT", (dir / "engine.json").string()},
                {"VOXTRELL_FAKE_ENGINE_LOG", (dir / "engine.log").string()}};
    }
    // Runs the program to its own end: the empty signal means nothing interrupts it. Tests that
    // need a signal fill in a RunSpec themselves.
    Outcome run(std::vector<std::string> args, ErrTo err_to = ErrTo::pipe) {
        return run_voxtrell({std::move(args), env(), err_to, std::nullopt, {}, {}, VOXTRELL_EXE, {}});
    }
    // Puts the subcommand and the model that SetUp made before the caller's words, so `rest` holds
    // just further options and inputs.
    std::vector<std::string> transcribe(std::vector<std::string> rest) {
        std::vector<std::string> a = {"transcribe", "--model", "base.en"};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }

    // GoogleTest makes a new fixture object for each test, so each test starts with a folder of
    // its own.
    TempDir dir;
};

// ---- exit statuses and usage errors ----

struct StatusCase {
    // Also the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // "IN/x" is an input made by the test, "MISSING" one that is not there
    bool break_engine;              // the CPU build is removed
    // 0 when all went well, 1 when the work failed, 2 when the arguments were refused. The test
    // checks more for 2: no engine start, and a hint on usage.
    int status;
    // Looked for as a part of the text, so the wording around it may change.
    const char* err_has;            // on stderr
    const char* out_has;            // on stdout
};

// Where a message is expected matters as much as its words: a missing input is one file's result
// and goes to stdout, while a missing model or engine stops the whole run and goes to stderr.
const StatusCase kStatus[] = {
    {"all_done", {"transcribe", "--model", "base.en", "IN/a.wav", "IN/b.wav"}, false, 0, "", "2 done, 0 failed"},
    {"one_failed", {"transcribe", "--model", "base.en", "IN/a.wav", "MISSING"}, false, 1, "", "File not found"},
    {"no_engine",
     {"transcribe", "--model", "base.en", "IN/a.wav"},
     true,
     1,
     "No transcription engine found (whisper-cli missing).",
     ""},
    {"model_missing", {"transcribe", "--model", "tiny", "IN/a.wav"}, false, 1, "Model not found: ggml-tiny.bin", ""},
    {"no_path", {"transcribe"}, false, 2, "PATH is required", ""},
    {"unknown_option", {"transcribe", "--bogus", "IN/a.wav"}, false, 2, "--bogus", ""},
    {"unknown_subcommand", {"frobnicate"}, false, 2, "frobnicate", ""},
    {"shard_zero", {"transcribe", "--shard", "0/3", "IN/a.wav"}, false, 2, "1 <= K <= N", ""},
    {"shard_past_end", {"transcribe", "--shard", "4/3", "IN/a.wav"}, false, 2, "1 <= K <= N", ""},
    {"shard_not_numbers", {"transcribe", "--shard", "a/b", "IN/a.wav"}, false, 2, "whole numbers", ""},
    {"shard_no_slash", {"transcribe", "--shard", "2", "IN/a.wav"}, false, 2, "K/N", ""},
    {"threads_zero", {"transcribe", "--threads", "0", "IN/a.wav"}, false, 2, "--threads", ""},
    {"speakers_unknown", {"transcribe", "--speakers", "all", "IN/a.wav"}, false, 2, "--speakers", ""},
    {"vad_without_detector", {"transcribe", "--vad", "IN/a.wav"}, false, 1, "voice detector", ""},
    {"format_unknown",
     {"transcribe", "--format", "txt,bogus", "IN/a.wav"},
     false,
     2,
     "Unknown output format: bogus",
     ""},
    {"language_unknown", {"transcribe", "--language", "xx", "IN/a.wav"}, false, 2, "Unknown language: xx", ""},
    // The engine's own limit, not a wider one that the core then refuses with a library's text.
    {"threads_past_the_limit", {"transcribe", "--threads", "257", "IN/a.wav"}, false, 2, "not in range 1 to 256", ""},
    {"download_without_name", {"models", "download"}, false, 2, "NAME is required", ""},
    {"add_what_is_no_model", {"models", "add", "IN/a.wav"}, false, 1, "a.wav is not a ggml model file", ""},
    {"help", {"--help"}, false, 0, "", "transcribe"},
    {"transcribe_help", {"transcribe", "--help"}, false, 0, "", "--skip-existing"},
    {"version", {"--version"}, false, 0, "", "voxtrell 1.0.0"},
    {"env", {"env"}, false, 0, "", "whisper.cpp/build-cpu/bin/whisper-cli"},
    {"models", {"models"}, false, 0, "", "ggml-base.en.bin"},
};

// GoogleTest finds this by the argument's type and uses it to show a case in its messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public CliStage, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, MatchesTheOutcome) {
    const auto& c = GetParam();
    // Done after SetUp, so all but the engine is in place and the missing engine is the one cause
    // of failure.
    if (c.break_engine) fs::remove(dir / "home/whisper.cpp/build-cpu/bin/whisper-cli");
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        // The table is built before any temporary folder exists, so paths are filled in here:
        // "IN/a.wav" loses its first 3 characters, and in/a.wav is created and passed by its full
        // path.
        if (a.starts_with("IN/")) args.push_back(input(a.substr(3)).string());
        else if (a == "MISSING") args.push_back((dir / "in/missing.wav").string());
        else args.push_back(a);
    }
    Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Arguments that cannot work are refused before any engine starts.
    if (c.status == 2) {
        EXPECT_TRUE(engine_runs().empty());
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // A usage error says how to use the command.
    if (c.status == 2) {
        // Either form will do: the usage line itself, or a pointer to --help.
        EXPECT_TRUE(r.err.find("Usage: voxtrell") != std::string::npos || r.err.find("--help") != std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, ExitStatus, ::testing::ValuesIn(kStatus),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- --skip-existing ----

struct SkipCase {
    const char* name;
    std::vector<std::string> existing;  // formats written before the run
    bool input_newer;                   // the input is touched after the transcripts
    // Whether the engine is started; if not, the file must be counted as skipped.
    bool runs;
};

// The run asks for txt and srt, so a file is current only with both there and neither older than
// the input.
const SkipCase kSkip[] = {
    {"nothing_there_runs", {}, false, true},
    {"all_current_is_skipped", {"txt", "srt"}, false, false},
    {"one_format_missing_runs", {"txt"}, false, true},
    {"input_newer_runs", {"txt", "srt"}, true, true},
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipExisting : public CliStage, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipExisting, RunsOnlyWhatIsNotCurrent) {
    const auto& c = GetParam();
    fs::path in = input("talk.wav");
    for (const auto& f : c.existing) dir.write("in/talk." + f, "earlier\n");
    // The times are set by hand, as files written one right after the other may get times too
    // close to tell apart. Transcripts are put at t + 5 s; an input touched later goes to t + 10
    // s, 5 s newer than they are.
    auto t = fs::last_write_time(in);
    for (const auto& f : c.existing) fs::last_write_time(dir / ("in/talk." + f), t + std::chrono::seconds(5));
    if (c.input_newer) fs::last_write_time(in, t + std::chrono::seconds(10));

    // Status 0 is expected for a skipped file as well: having nothing to do is not a failure.
    Outcome r = run(transcribe({"--skip-existing", "--format", "txt,srt", in.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_runs().size(), c.runs ? 1u : 0u);
    EXPECT_NE(r.out.find(c.runs ? "1 done" : "1 skipped"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cli, SkipExisting, ::testing::ValuesIn(kSkip),
                         [](const auto& i) { return std::string(i.param.name); });

// A file whose transcripts were not all written whole keeps none of them, so the next
// --skip-existing run does it again (and only it).
struct RedoCase {
    const char* name;
    json script;                    // the engine's first run
    // By stem, without the extension: "a" stands for a.wav, and means that both its transcripts
    // stay.
    std::vector<std::string> kept;  // inputs the first run finished
};

// In the first row the script names b.wav, so a.wav is finished before the trouble; in the second
// no input gets through.
const RedoCase kRedo[] = {
    {"killed_while_writing", {{"file_limit", 100}, {"file_limit_on", "b.wav"}}, {"a"}},
    {"disk_full", {{"disk_room", 0}}, {}},
};

void PrintTo(const RedoCase& c, std::ostream* os) { *os << c.name; }

class FailedWriting : public CliStage, public ::testing::WithParamInterface<RedoCase> {};

// Runs twice on the same inputs. The first run fails and must leave both transcripts of a file or
// neither; the second, with a healthy engine, must start it for just the files that kept none.
TEST_P(FailedWriting, IsDoneAgainBySkipExisting) {
    const auto& c = GetParam();
    const std::vector<std::string> inputs = {input("a.wav").string(), input("b.wav").string()};
    script(c.script);
    // Takes the options by value and puts the inputs before them, so both runs get the same files
    // in the same order.
    auto args = [&](std::vector<std::string> rest) {
        // The inputs first: a list option takes the words after it.
        rest.insert(rest.begin(), inputs.begin(), inputs.end());
        return transcribe(std::move(rest));
    };
    // One failed file is enough for status 1, even where a.wav was finished.
    EXPECT_EQ(run(args({"--format", "txt,json"})).status, 1);
    for (const char* stem : {"a", "b"})
        for (const char* f : {".txt", ".json"})
            EXPECT_EQ(fs::exists(dir / "in" / (std::string(stem) + f)), std::ranges::count(c.kept, stem) > 0)
                << stem << f;

    script(json::object());
    // The log grows over runs; with it gone, engine_runs() below shows the second run alone.
    fs::remove(dir / "engine.log");
    Outcome again = run(args({"--skip-existing", "--format", "txt,json"}));
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<std::string> ran;
    // The word after "-f" is an input. One start may be given several, so the whole argument list
    // is walked; stopping one short of its end keeps i + 1 in range.
    for (const auto& r : engine_runs())
        for (std::size_t i = 0; i + 1 < r["argv"].size(); ++i)
            if (r["argv"][i] == "-f") ran.push_back(fs::path(r["argv"][i + 1].get<std::string>()).stem().string());
    // With "a" kept, one input is left to run (2 - 1); with none kept, both are.
    EXPECT_EQ(ran.size(), 2 - c.kept.size());
    for (const auto& k : c.kept)
        EXPECT_EQ(std::ranges::count(ran, k), 0) << k;
    // a.json may come from the first run and b.json from the second; after both, neither is
    // missing.
    for (const char* f : {"in/a.json", "in/b.json"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Cli, FailedWriting, ::testing::ValuesIn(kRedo),
                         [](const auto& i) { return std::string(i.param.name); });

// "txt" comes first and again last in the list; the engine must still get one flag for each
// format.
TEST_F(CliStage, AFormatAskedTwiceIsWrittenAndListedOnce) {
    fs::path in = input("talk.wav");
    Outcome r = run(transcribe({"--json", "--format", "txt,srt,txt", in.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto runs = engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    // Refers into `runs`, which has to be a named variable that lives as long as this reference.
    const json& argv = runs[0]["argv"];
    EXPECT_EQ(std::count(argv.begin(), argv.end(), json("-otxt")), 1);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), json("-osrt")), 1);
}

TEST_F(CliStage, ModelsShowTheSizeOfTheFileBehindALink) {
    const fs::path target = dir / "elsewhere/ggml-big.bin";
    fs::create_directories(target.parent_path());
    std::ofstream(target).close();
    // 3 << 20 is 3,145,728 bytes, shown as "3 MB". The size is set without writing any content.
    fs::resize_file(target, 3u << 20);
    // The link's own size is just the length of the path it holds, so "3 MB" can come only from
    // following it.
    fs::create_symlink(target, dir / "home/whisper.cpp/models/ggml-linked.bin");
    Outcome r = run({"models"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 MB  ggml-linked.bin"), std::string::npos) << r.out;
}

TEST_F(CliStage, WhatAFolderHoldsThatCannotBeReadIsNamed) {
    input("talk.wav");
    fs::create_symlink("loop", dir / "in/loop");  // a link to itself: neither a file nor a folder
    Outcome r = run(transcribe({(dir / "in").string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The text stops after the colon, since the reason that follows is the system's own wording.
    EXPECT_NE(r.err.find("1 item could not be read:\n  " + (dir / "in/loop").string() + ": "), std::string::npos)
        << r.err;
    // The item that cannot be read neither stops the run nor changes its status; the sound file
    // beside it is still transcribed.
    EXPECT_NE(r.out.find("1 done"), std::string::npos) << r.out;
}

// ---- --shard through the executable: the slices of one corpus cover it once ----

TEST_F(CliStage, ShardsOfOneCorpusWriteEveryTranscriptOnce) {
    // Seven inputs do not divide evenly by three, so the slices differ in size and a wrong
    // boundary would lose or repeat a file.
    std::vector<std::string> inputs;
    for (const char* n : {"e.wav", "a.wav", "g.wav", "c.wav", "b.wav", "f.wav", "d.wav"})
        inputs.push_back(input(n).string());
    // K counts from 1, as the shard_zero case in kStatus also requires.
    for (int k = 1; k <= 3; ++k) {
        std::vector<std::string> args = transcribe({"--shard", std::to_string(k) + "/3", "-q"});
        args.insert(args.end(), inputs.begin(), inputs.end());
        EXPECT_EQ(run(args).status, 0);
    }
    // A multiset, so an input given to two shards shows up twice; a set would hide it.
    std::multiset<std::string> engine_inputs;
    for (const auto& r : engine_runs())
        for (std::size_t i = 0; i + 1 < r["argv"].size(); ++i)
            if (r["argv"][i] == "-f") engine_inputs.insert(r["argv"][i + 1].get<std::string>());
    EXPECT_EQ(engine_inputs, std::multiset<std::string>(inputs.begin(), inputs.end()));
    for (const auto& in : inputs) EXPECT_TRUE(fs::exists(fs::path(in).replace_extension(".txt"))) << in;
}

// A part of a run (one shard, or what --skip-existing leaves) names its transcripts as the whole
// run does, so it never writes over a transcript that another input of the run owns.
TEST_F(CliStage, APartOfARunNamesTranscriptsAsTheWholeRun) {
    // Where each run placed its transcripts, from the result it printed.
    std::vector<std::string> placed;
    // Runs the command for txt alone and appends the path of each transcript in its result to
    // `placed`. Runs add up until bases() is called, so two shards can be compared as one list.
    auto transcribe_json = [&](std::vector<std::string> rest) {
        rest.insert(rest.end(), {"--json", "--format", "txt"});
        Outcome r = run(transcribe(std::move(rest)));
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Asked not to throw: a line that is not JSON comes back as a discarded value, which
            // is no object and is passed over, as are the event lines without "result".
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("result"))
                for (const auto& file : j["result"])
                    placed.push_back(file["outputs"].at(0).get<std::string>());
        }
        return r.status;
    };
    // Takes ".txt" off each path, so "out/talk (2).txt" becomes "out/talk (2)", and empties
    // `placed` so that the next check sees just the runs after this one.
    auto bases = [&] {
        std::vector<std::string> out;
        for (const auto& p : placed)
            out.push_back(p.substr(0, p.size() - std::string(".txt").size()));
        placed.clear();
        return out;
    };
    // Two shards meeting in one output folder.
    const std::string a = input("a/talk.wav").string(), b = input("b/talk.wav").string();
    // Both inputs would be "talk" in the output folder. Each shard transcribes one of them, and
    // going by its own file alone both would write talk.txt; the second must know its place in the
    // full list to take "talk (2)".
    for (const char* k : {"1/2", "2/2"})
        ASSERT_EQ(transcribe_json({"--shard", k, "--output-dir", (dir / "out").string(), b, a}), 0);
    EXPECT_EQ(bases(), (std::vector<std::string>{(dir / "out/talk").string(), (dir / "out/talk (2)").string()}));
    // A re-run of the one that changed keeps its numbered name.
    const std::string upper = input("talk.WAV").string(), lower = input("talk.wav").string();
    ASSERT_EQ(transcribe_json({upper, lower}), 0);
    EXPECT_EQ(bases(), (std::vector<std::string>{(dir / "in/talk").string(), (dir / "in/talk (2)").string()}));
    // Now 30 s later, this input is newer than its transcript, while the one for talk.WAV stays
    // current and is skipped. Named by itself the file would get "talk" and overwrite the other's
    // transcript.
    fs::last_write_time(lower, fs::last_write_time(lower) + std::chrono::seconds(30));
    ASSERT_EQ(transcribe_json({"--skip-existing", upper, lower}), 0);
    EXPECT_EQ(bases(), std::vector<std::string>{(dir / "in/talk (2)").string()});
}

// ---- Ctrl-C and the options handed to the engine ----

TEST_F(CliStage, InterruptStopsTheEngineReportsAndExits130) {
    // a.wav finishes, b.wav hangs, and c.wav is still waiting when the signal comes.
    script({{"hang_on", "b.wav"}, {"term_note", true}});
    // The signal goes out once this progress text has been printed, not after a fixed time, so a
    // slow machine does not change what is interrupted.
    RunSpec spec{transcribe({input("a.wav").string(), input("b.wav").string(), input("c.wav").string()}),
                 env(),
                 ErrTo::pipe,
                 SIGINT,
                 "[2/3] b.wav: transcribing",
                 {},
                 VOXTRELL_EXE,
                 {}};
    Outcome r = run_voxtrell(spec);
    // 130 is 128 + 2, the number of SIGINT: the shell's way of telling of a program ended by
    // Ctrl-C.
    EXPECT_EQ(r.status, 130) << r.err;
    // The file being worked on and the one not yet begun both count as cancelled, hence 2, and
    // neither counts as failed.
    EXPECT_NE(r.out.find("1 done, 0 failed, 0 skipped, 2 cancelled"), std::string::npos) << r.out << r.err;
    // Nothing half-written stays.
    EXPECT_TRUE(fs::exists(dir / "in/a.txt"));
    EXPECT_FALSE(fs::exists(dir / "in/b.txt"));
    EXPECT_FALSE(fs::exists(dir / "in/c.txt"));
}

// ---- a batch killed midway ----

// How the batch that a kill left is dealt with next.
struct AfterKillCase {
    const char* name;
    std::vector<std::string> args;  // of voxtrell ("invoke" first: of voxtrell-invoke)
    bool resumes;                   // the files left are transcribed; else only the journal goes
};

// Two ways to take the batch up and one to drop it. The first word picks the executable and is
// removed before the run.
const AfterKillCase kAfterKill[] = {
    {"invoke_resume", {"invoke", "resume_interrupted"}, true},
    {"command_line_resume", {"transcribe", "--resume", "--json"}, true},
    {"discard", {"invoke", "discard_interrupted"}, false},
};

void PrintTo(const AfterKillCase& c, std::ostream* os) { *os << c.name; }

class AfterKill : public CliStage, public ::testing::WithParamInterface<AfterKillCase> {
protected:
    // Runs voxtrell-invoke. Given `kill_if`, it asks that function as the program runs and sends
    // SIGKILL once it says true, which leaves the program no chance to tidy up.
    Outcome invoke(std::vector<std::string> args, std::function<bool(const Outcome&)> kill_if = {}) {
        RunSpec spec{std::move(args), env(), ErrTo::pipe, std::nullopt, {}, {}, VOXTRELL_INVOKE, {}};
        if (kill_if) {
            spec.signal_after_text = SIGKILL;
            spec.signal_if = std::move(kill_if);
        }
        return run_voxtrell(spec);
    }
    // Finds the last line that starts with "{". If the output has just one line there is no match,
    // and npos + 1 wraps to 0, so the whole text is parsed.
    json last_line(const Outcome& r) { return json::parse(r.out.substr(r.out.rfind("\n{") + 1)); }
    // True once the log has a "hung" line, so a kill tied to it comes while the engine is in the
    // middle of a file.
    bool engine_hung() {
        for (const auto& run : engine_runs())
            if (run.contains("hung")) return true;
        return false;
    }
    // The inputs that the engine starts from `first` on were given.
    std::set<std::string> engine_inputs(std::size_t first) {
        // `first` is the number of log lines to leave out, so a test can look at one run without
        // deleting the log. A set, because what matters is which files were taken, not how often.
        std::set<std::string> out;
        auto runs = engine_runs();
        for (std::size_t i = first; i < runs.size(); ++i)
            if (runs[i].contains("argv"))
                for (const auto& a : runs[i]["argv"])
                    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
                        if (a.get<std::string>().ends_with(name)) out.insert(name);
        return out;
    }
};

// Kills a batch of four at its third file, checks what the journal lists, then resumes or discards
// it and checks that the finished files are left alone and nothing remains to resume.
TEST_P(AfterKill, TheFilesLeftAreListedAndOnlyTheyAreDoneAgain) {
    const auto& c = GetParam();
    // One engine start per file, so that each file ends before the next begins; c.wav never ends.
    script({{"refuse_several", true}, {"hang_on", "c.wav"}});
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
        files.push_back(input(name).string());
    // The whole request travels as one JSON argument; what was asked has to come back from the
    // journal later, as the check on "model" shows.
    json args = {{"files", files},
                 {"language", "en"},
                 {"model", "ggml-base.en.bin"},
                 {"formats", {"txt"}},
                 {"prefer_gpu", false}};
    // Filled in from inside the kill check. It stays empty if the engine never hung, so it is
    // asserted before it is read.
    std::optional<Outcome> while_running;
    // The second program is run and finishes before this returns true, so it asks about the batch
    // while the first process is still alive.
    Outcome killed = invoke({"transcribe", json{{"args", args}}.dump()}, [&](const Outcome&) {
        if (!engine_hung()) return false;
        // A batch whose process lives is not interrupted.
        while_running = invoke({"interrupted_batch"});
        return true;
    });
    // 128 + 9 = 137: it ended by the kill and not by itself.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(while_running);
    EXPECT_EQ(last_line(*while_running)["result"], nullptr) << while_running->out;
    // Kept to show later that the finished transcript was not written again; its being there would
    // not prove that.
    const auto a_written = fs::last_write_time(dir / "in/a.txt");
    ASSERT_TRUE(fs::exists(dir / "in/b.txt"));

    // c.wav was begun but not finished, so it is listed with d.wav: 2 left of 4.
    json left = last_line(invoke({"interrupted_batch"}))["result"];
    EXPECT_EQ(left["total"], 4) << left.dump();
    EXPECT_EQ(left["left"], json({files[2], files[3]})) << left.dump();
    EXPECT_EQ(left["args"]["model"], "ggml-base.en.bin");

    // Without this c.wav would hang again when it is resumed.
    script(json::object());
    // The log is kept this time, so the starts of the next run are those from this index on.
    const std::size_t runs_before = engine_runs().size();
    std::vector<std::string> after(c.args.begin() + (c.args[0] == "invoke" ? 1 : 0), c.args.end());
    Outcome next = c.args[0] == "invoke" ? invoke(after) : run(after);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    // After a discard neither file may appear: dropping the journal must not start any work.
    EXPECT_EQ(fs::exists(dir / "in/c.txt"), c.resumes);
    EXPECT_EQ(fs::exists(dir / "in/d.txt"), c.resumes);
    EXPECT_EQ(fs::last_write_time(dir / "in/a.txt"), a_written);
    const std::set<std::string> redone = c.resumes ? std::set<std::string>{"c.wav", "d.wav"} : std::set<std::string>();
    EXPECT_EQ(engine_inputs(runs_before), redone);
    // Nothing is left to take up.
    EXPECT_EQ(last_line(invoke({"interrupted_batch"}))["result"], nullptr);
    // Resuming also uses the journal up, so a second attempt has to say that there is nothing.
    EXPECT_NE(invoke({"resume_interrupted"}).out.find("No interrupted transcription to resume."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cli, AfterKill, ::testing::ValuesIn(kAfterKill),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- staying awake and the note at the end, on a session bus of the test's own ----

// A private session bus (no service is started on demand) with the stand-in portal and
// notification server on it; both are ended with the test.
class SessionBus {
public:
    // Starts the bus, then the services on it. The order is fixed: the services need the address
    // that the daemon prints. A failure is told through an empty `address`, which the test must
    // check.
    explicit SessionBus(const fs::path& dir) {
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir.string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
        log = dir / "session.log";
        // With --nofork the process started here is the daemon itself, so the destructor's kill
        // reaches it; --print-address=1 puts the address on stdout, where start() reads it as the
        // first line.
        daemon_ = start({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()},
                        {}, address);
        if (address.empty()) return;
        std::string ready;
        services_ = start({(fs::path(VOXTRELL_FAKES_DIR) / "desktop-services").string(), log.string()},
                          {"DBUS_SESSION_BUS_ADDRESS=" + address}, ready);
        // Waiting for "ready" means the services have reported in before the program under test
        // makes its first call.
        if (ready != "ready") address.clear();
    }
    ~SessionBus() {
        // The services go before the bus they are connected to. Both are also waited for, so no
        // dead child is left behind.
        for (pid_t pid : {services_, daemon_}) {
            // A program that did not start has -1 here, and kill(-1, ...) would signal all
            // processes this user may signal.
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
    // One JSON object per line, in the order the log has them; the test relies on that to tell
    // what came first.
    std::vector<json> calls() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    std::string address;  // empty when the bus or the services did not come up
    fs::path log;

private:
    // Starts a program and reads its first line (at most 20 s).
    static pid_t start(std::vector<std::string> argv_s, std::vector<std::string> env_s, std::string& first_line) {
        int out[2];
        // Both ends close by themselves in a program started later. The copy that dup2 puts on
        // stdout does not have that mark, so it stays open in the child.
        if (::pipe2(out, O_CLOEXEC) != 0) return -1;
        // The child gets this and the caller's entries as its whole environment; nothing is
        // inherited from the test.
        env_s.push_back("PATH=/usr/bin:/bin");
        // These hold pointers into the strings of argv_s and env_s, so both vectors must be
        // complete by now and stay unchanged until the child has started.
        std::vector<char*> argv, envp;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        for (auto& e : env_s)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        // The child makes plain system calls only; the lists were built before the fork, as
        // allocating here could block if another thread held the allocator's lock.
        if (pid == 0) {
            ::dup2(out[1], 1);
            // The daemon's notes (an fd limit it may not raise) are no part of the test.
            ::dup2(::open("/dev/null", O_WRONLY), 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The steady clock does not jump when the system's time is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (first_line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // Waits at most 200 ms at a time, so the deadline is looked at even when the program
            // prints nothing. A timeout and an interrupted wait both lead back to the loop's test.
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            // Zero bytes mean that the program closed its output, usually by ending, so there is
            // no use in waiting out the 20 s.
            if (n <= 0) break;
            first_line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // Text after the first line is dropped. A line without its end is cleared altogether, so
        // half an address is not taken for a whole one.
        if (auto nl = first_line.find('\n'); nl != std::string::npos) first_line.resize(nl);
        else first_line.clear();
        return pid;
    }
    pid_t daemon_ = -1;
    pid_t services_ = -1;
};

// Keeps the order of the log and copies the entries, so the result does not depend on the list it
// came from.
std::vector<json> calls_named(const std::vector<json>& calls, const char* name) {
    std::vector<json> out;
    for (const auto& c : calls)
        if (c["call"] == name) out.push_back(c);
    return out;
}

struct SessionCase {
    const char* name;
    std::vector<std::string> inputs;  // "MISSING" is a file that is not there
    bool notify;                      // --notify
    bool interrupt;                   // Ctrl-C once the engine hangs on b.wav
    const char* body;                 // of the notification; "" for none
};

// In the first row b.wav hangs and c.wav is not begun, so 2 are cancelled. The last row gives no
// --notify: sleep must still be held, but no note may come.
const SessionCase kSession[] = {
    {"cancelled", {"a.wav", "b.wav", "c.wav"}, true, true, "1 file transcribed, 2 cancelled"},
    {"one_failed", {"a.wav", "MISSING"}, true, false, "1 file transcribed, 1 failed"},
    {"all_done", {"a.wav", "c.wav"}, true, false, "2 files transcribed"},
    {"not_asked", {"a.wav"}, false, false, ""},
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionNotes : public CliStage, public ::testing::WithParamInterface<SessionCase> {};

// Runs a batch on a private bus, then reads from the services' log that sleep was held once,
// released once and, if asked for, followed by one note with the right text.
TEST_P(SessionNotes, SleepIsHeldWhileTheBatchRunsAndItsEndIsTold) {
    const auto& c = GetParam();
    SessionBus bus(dir.path());
    ASSERT_FALSE(bus.address.empty()) << "no session bus";
    // The same script serves all rows; only the one that lists b.wav hangs.
    script({{"hang_on", "b.wav"}, {"term_note", true}});
    std::vector<std::string> args = {"transcribe", "--model", "base.en"};
    if (c.notify) args.push_back("--notify");
    for (const auto& in : c.inputs)
        args.push_back(in == "MISSING" ? (dir / "in/missing.wav").string() : input(in).string());
    auto environment = env();
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    // Three states: not asked, no, and yes. If the engine never hung it stays empty, and the check
    // below fails just as it does for false.
    std::optional<bool> held_while_running;
    RunSpec spec{args, environment, ErrTo::pipe, std::nullopt, {}, {}, VOXTRELL_EXE, {}};
    if (c.interrupt) {
        spec.signal_after_text = SIGINT;
        spec.signal_if = [&](const Outcome&) {
            // The newest log line must be the hang itself: by then the batch is surely under way.
            // An empty log is ruled out first, since back() needs an entry.
            if (engine_runs().empty() || !engine_runs().back().contains("hung")) return false;
            const auto calls = bus.calls();
            // Held means one request made and none released yet.
            held_while_running = calls_named(calls, "Inhibit").size() == 1 && calls_named(calls, "Close").empty();
            return true;
        };
    }
    Outcome r = run_voxtrell(spec);
    // An interrupt gives 130; otherwise the expected note tells the status: a body with "failed"
    // means 1, any other 0.
    EXPECT_EQ(r.status, c.interrupt ? 130 : std::string(c.body).find("failed") != std::string::npos ? 1 : 0) << r.err;
    if (c.interrupt) {
        EXPECT_EQ(held_while_running, true);
    }

    const auto calls = bus.calls();
    const auto inhibits = calls_named(calls, "Inhibit");
    // One request for the whole batch, not one per file.
    ASSERT_EQ(inhibits.size(), 1u) << r.err;
    EXPECT_EQ(inhibits[0]["flags"], 4 + 8);  // suspend and idle
    const auto closes = calls_named(calls, "Close");
    ASSERT_EQ(closes.size(), 1u);
    // What is released must be the very request that was made, not just any.
    EXPECT_EQ(closes[0]["handle"], inhibits[0]["handle"]);
    const auto notes = calls_named(calls, "Notify");
    if (std::string(c.body).empty()) {
        EXPECT_TRUE(notes.empty());
    } else {
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0]["summary"], "Transcription finished");
        EXPECT_EQ(notes[0]["body"], c.body);
        // Released before the batch is told to be over.
        EXPECT_LT(std::ranges::find(calls, closes[0]) - calls.begin(),
                  std::ranges::find(calls, notes[0]) - calls.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, SessionNotes, ::testing::ValuesIn(kSession),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- a watched folder ----

// `voxtrell watch` on in/ with a short settle time, driven by `step` (asked a few times a second
// with the seconds since the watching began) until it returns true: then Ctrl-C.
class WatchStage : public CliStage {
protected:
    // Runs the watcher until `step` is content, then sends Ctrl-C and returns the outcome. If the
    // program ends by itself, `step` need not ever return true.
    Outcome watch(const std::vector<std::string>& extra, const std::function<bool(double)>& step) {
        fs::create_directories(dir / "in");
        std::vector<std::string> args = {"watch", (dir / "in").string(), "--model", "base.en", "--settle", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        // No text is set to wait for, so signal_if alone decides when Ctrl-C is sent.
        RunSpec spec{args, env(), ErrTo::pipe, SIGINT, {}, {}, VOXTRELL_EXE, {}};
        std::optional<std::chrono::steady_clock::time_point> began;
        spec.signal_if = [&](const Outcome& r) {
            // Copied before `step` is called, so that it sees the newest output.
            out_so_far = r.out;
            // The start is told on stderr in plain mode and as an event on stdout with --json;
            // either sets the clock going.
            if (!began && (r.err.find("Watching ") != std::string::npos ||
                           r.out.find(R"("state":"watching")") != std::string::npos))
                began = std::chrono::steady_clock::now();
            // `step` is not called until watching has begun, so files it makes arrive in a folder
            // already watched, and its seconds count from then.
            return began && step(std::chrono::duration<double>(std::chrono::steady_clock::now() - *began).count());
        };
        return run_voxtrell(spec);
    }
    std::string out_so_far;  // what the program has printed, for `step`
    // How often the engine was given each input, by file name.
    std::map<std::string, int> engine_inputs() const {
        std::map<std::string, int> out;
        for (const auto& run : engine_runs())
            if (run.contains("argv"))
                for (const auto& a : run["argv"]) {
                    const std::string s = a.get<std::string>();
                    // Counts instead of collecting names, so a file taken twice shows as 2.
                    if (s.ends_with(".wav")) ++out[fs::path(s).filename().string()];
                }
        return out;
    }
};

TEST_F(WatchStage, AFileCopiedSlowlyIsTranscribedOnceAfterTheCopyEnds) {
    // 3244 bytes of sound file and 64000 zeros make 67244, enough to be copied in pieces.
    const std::string whole = wav_bytes() + std::string(64000, '\0');
    const std::size_t pieces = 8;  // one every 0.4 s: each gap shorter than the settle time
    std::size_t written = 0;
    bool early = false;
    Outcome r = watch({}, [&](double t) {
        // Pieces are due at 0, 0.4 and so on up to 2.8 s. A loop and not a single test, so a late
        // call catches up on the pieces it missed.
        while (written < pieces && t >= 0.4 * double(written)) {
            // Looked at before each piece is added: an engine start seen here came while the copy
            // was unfinished.
            early |= !engine_runs().empty();
            // Appends from one cut to the next, each cut worked out from the full size so that
            // rounding loses nothing: 67244 / 8 is 8405.5, so the first piece is bytes 0 to 8404
            // and the second starts at 8405 and is one byte longer.
            std::ofstream(dir / "in/slow.wav", std::ios::binary | std::ios::app)
                << whole.substr(written * whole.size() / pieces,
                                (written + 1) * whole.size() / pieces - written * whole.size() / pieces);
            ++written;
        }
        return written == pieces && fs::exists(dir / "in/slow.txt");
    });
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_FALSE(early) << "taken before the copy ended";
    // Said once, not again after each batch, whose tally is printed as the transcribe command's.
    std::size_t said = 0;
    for (auto at = r.err.find("Watching "); at != std::string::npos; at = r.err.find("Watching ", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << r.err;
    EXPECT_NE(r.out.find("1 file transcribed"), std::string::npos) << r.out;
    // The whole map is compared, so a second start for the same file fails the test too.
    EXPECT_EQ(engine_inputs(), (std::map<std::string, int>{{"slow.wav", 1}}));
    EXPECT_EQ(fs::file_size(dir / "in/slow.wav"), whole.size());
}

// The window shows what the watcher took and how it went from these.
TEST_F(WatchStage, WhatTheWatcherTakesAndHowItWentAreTold) {
    script({{"fail_on", "bad.wav"}});
    bool made = false;
    Outcome r = watch({"--json"}, [&](double t) {
        // Made once watching has begun, so the "watching" event comes before those about this
        // file.
        if (!made) input("bad.wav");
        made = true;
        // The 20 s limit ends the run when the event does not come; the checks below then fail
        // with the output shown.
        return out_so_far.find(R"("state":"transcribed")") != std::string::npos || t > 20;
    });
    EXPECT_EQ(r.status, 130) << r.err;
    std::vector<json> watch_events;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Lines that are not JSON, and events of other names, are passed over; value() gives a
        // default where "event" is missing.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "vx-watch") watch_events.push_back(j["payload"]);
    }
    const std::string in = (dir / "in").string();
    // Stops the test here if there are fewer, as the next checks index the first three.
    ASSERT_GE(watch_events.size(), 3u) << r.out;
    // Objects are compared whole, so an extra key fails as well: "files" belongs to the second
    // event alone and "text" to the third.
    EXPECT_EQ(watch_events[0], json({{"dir", in}, {"state", "watching"}, {"error", nullptr}}));
    EXPECT_EQ(watch_events[1], json({{"dir", in}, {"state", "transcribing"}, {"error", nullptr}, {"files", 1}}));
    // The state is "transcribed" even though the one file failed; the failure is told in the text.
    EXPECT_EQ(
        watch_events[2],
        json({{"dir", in}, {"state", "transcribed"}, {"error", nullptr}, {"text", "0 files transcribed, 1 failed"}}));
}

TEST_F(WatchStage, ABurstOfFilesIsTakenInOrderWithoutLoss) {
    constexpr int kFiles = 200;
    auto name = [](int i) {
        char buf[16];
        // Padded to three digits, so the order of the names is the order of the numbers: f002
        // comes before f010, while f2 would sort after f10.
        std::snprintf(buf, sizeof buf, "f%03d", i);
        return std::string(buf);
    };
    bool made = false;
    Outcome r = watch({"--quiet"}, [&](double) {
        if (!made) {
            // All 200 are made within one call, so they reach the watcher as a burst and not one
            // at a time.
            for (int i = 0; i < kFiles; ++i)
                input(name(i) + ".wav");
            made = true;
        }
        // Done when the last transcript is there; the first one missing ends the check for this
        // round.
        for (int i = 0; i < kFiles; ++i)
            if (!fs::exists(dir / ("in/" + name(i) + ".txt"))) return false;
        return true;
    });
    EXPECT_EQ(r.status, 130) << r.err;
    std::vector<std::string> order;
    // Inputs are gathered across starts and in argument order, so it makes no difference how many
    // files each batch took.
    for (const auto& run : engine_runs())
        if (run.contains("argv"))
            for (const auto& a : run["argv"])
                if (a.get<std::string>().ends_with(".wav"))
                    order.push_back(fs::path(a.get<std::string>()).stem().string());
    std::vector<std::string> want;
    for (int i = 0; i < kFiles; ++i)
        want.push_back(name(i));
    // One comparison covers three faults: a lost file, a repeated one and a wrong order.
    EXPECT_EQ(order, want);
}

// Moves through stages, each waiting for the effect of the one before: a file fails, another is
// done, the failed one changes, and it is taken again.
TEST_F(WatchStage, CurrentTranscriptsAreSkippedAndAFailedFileWaitsUntilItChanges) {
    script({{"fail_on", "bad.wav"}});
    const fs::path old = input("old.wav");
    dir.write("in/old.txt", "earlier\n");
    // 5 s newer than its input, so this transcript is current from the start.
    fs::last_write_time(dir / "in/old.txt", fs::last_write_time(old) + std::chrono::seconds(5));
    int stage = 0;
    Outcome r = watch({}, [&](double) {
        const auto seen = engine_inputs();
        switch (stage) {
            case 0:  // a file that fails
                input("bad.wav");
                ++stage;
                return false;
            case 1:  // it failed; another file comes
                if (!seen.contains("bad.wav")) return false;
                // Brings on another batch while bad.wav is unchanged; that batch must not take the
                // failed file along.
                input("good.wav");
                ++stage;
                return false;
            case 2:  // that one is done; the failed one changes
                if (!fs::exists(dir / "in/good.txt")) return false;
                // Appending changes both the size and the time of the file.
                std::ofstream(dir / "in/bad.wav", std::ios::binary | std::ios::app) << std::string(2, '\0');
                ++stage;
                return false;
            default:
                // contains() is asked first because at() throws on a missing key.
                return seen.contains("bad.wav") && seen.at("bad.wav") == 2;
        }
    });
    EXPECT_EQ(r.status, 130) << r.err;
    // Exactly 2 for bad.wav shows that it was not tried again in between, and old.wav is absent
    // because it was never started.
    EXPECT_EQ(engine_inputs(), (std::map<std::string, int>{{"bad.wav", 2}, {"good.wav", 1}}));
}

TEST_F(WatchStage, AFolderThatGoesIsReportedAndWatchingStops) {
    bool removed = false;
    Outcome r = watch({}, [&](double) {
        // Removed once, after watching has begun; the later calls only wait.
        if (!removed) fs::remove_all(dir / "in");
        removed = true;
        return false;  // it ends on its own
    });
    // 1 and not 130: the program stopped by itself, without the signal.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("in is gone; watching stopped"), std::string::npos) << r.err;
}

TEST_F(CliStage, AFolderIsExpandedAndTranscriptsGoToTheOutputFolder) {
    input("talks/b.wav");
    input("talks/a.wav");
    dir.write("in/talks/notes.txt", "not media");
    Outcome r = run(transcribe({"--output-dir", (dir / "out").string(), "--translate", (dir / "in/talks").string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    // notes.txt is not counted: a folder gives only its media files, here 2.
    EXPECT_NE(r.out.find("2 files: 2 done"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "out/a.txt"));
    EXPECT_TRUE(fs::exists(dir / "out/b.txt"));
    // With an output folder set, nothing is written beside the inputs.
    EXPECT_FALSE(fs::exists(dir / "in/talks/a.txt"));
    const auto runs = engine_runs();
    ASSERT_FALSE(runs.empty());
    const auto& argv = runs[0]["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-tr"), argv.end()) << argv.dump();
}

TEST_F(CliStage, ThreadsReachTheEngine) {
    ASSERT_EQ(run(transcribe({"--threads", "3", input("a.wav").string()})).status, 0);
    auto runs = engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& argv = runs[0]["argv"];
    auto t = std::find(argv.begin(), argv.end(), "-t");
    // Must stop the test on failure, because the next line reads the word after "-t".
    ASSERT_NE(t, argv.end()) << argv.dump();
    EXPECT_EQ(*(t + 1), "3");
}

TEST_F(CliStage, TranscriptOptionsReachTheEngine) {
    ASSERT_EQ(
        run(transcribe({"--no-vad", "--prompt", "Zoë, O'Brien", "--max-line", "40", input("a.wav").string()})).status,
        0);
    auto runs = engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& argv = runs[0]["argv"];
    auto p = std::find(argv.begin(), argv.end(), "--prompt");
    ASSERT_NE(p, argv.end()) << argv.dump();
    // The accent, comma, blank and apostrophe arrive unchanged and in one word, so the prompt is
    // neither split nor quoted on its way.
    EXPECT_EQ(*(p + 1), "Zoë, O'Brien");
    auto ml = std::find(argv.begin(), argv.end(), "-ml");
    ASSERT_NE(ml, argv.end()) << argv.dump();
    EXPECT_EQ(*(ml + 1), "40");
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--vad"), argv.end()) << argv.dump();
}

// ---- what a person sees ----

TEST_F(CliStage, OffATerminalProgressIsPlainLines) {
    script({{"progress", {25, 50, 75}}});
    Outcome r = run(transcribe({input("a.wav").string(), input("b.wav").string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    // No carriage return or escape may reach a log file. The cast matters: bytes of UTF-8 text are
    // negative where char is signed, and would count as below 0x20.
    for (char c : r.err + r.out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);
    // 54 is none of the scripted figures: the engine's percent is fitted into its share of the
    // whole bar.
    EXPECT_NE(r.err.find("[1/2] a.wav: transcribing  54%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2/2] b.wav: done 100%"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 files: 2 done, 0 failed, 0 skipped"), std::string::npos) << r.out;
}

TEST_F(CliStage, OnATerminalOneLineIsRedrawnInPlace) {
    script({{"progress", {25, 50, 75}}});
    // Only stderr needs the terminal: the progress line is drawn there, while the summary still
    // goes to stdout.
    Outcome r = run(transcribe({input("a.wav").string(), input("b.wav").string()}), ErrTo::pty);
    ASSERT_EQ(r.status, 0) << r.err;
    // Every drawing starts by going back to the start of the line and clearing it; none ends one.
    const std::string redraw = "\r\033[K";
    std::size_t draws = 0;
    for (auto p = r.err.find(redraw); p != std::string::npos; p = r.err.find(redraw, p + 1)) ++draws;
    EXPECT_GE(draws, 8u) << r.err;
    // A line feed would leave the old drawing behind and start a new line below it.
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(redraw + "[1/2] a.wav · transcribing  54% · "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left"), std::string::npos);
    // The line is cleared at the end, so the summary starts on a clean line.
    EXPECT_TRUE(r.err.ends_with(redraw)) << r.err;
    EXPECT_NE(r.out.find("2 files: 2 done"), std::string::npos) << r.out;
}

TEST_F(CliStage, JsonPrintsEventsAndTheResultAsLines) {
    Outcome r = run(transcribe({"--json", input("a.wav").string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> lines;
    std::istringstream in(r.out);
    // Parsed in the throwing way on purpose of the check: with --json a single line that is not
    // JSON fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["event"], "vx-progress");
    // The result comes after all events, so a reader can take the last line for it.
    EXPECT_EQ(lines.back()["result"][0]["ok"], true);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(CliStage, TranscribeKeepsHistoryThatExportReads) {
    fs::path in = input("a.wav");
    Outcome r = run(transcribe({"--json", "--format", "srt", in.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Searches from the end, past the event lines; the line feed after the object is blank space
    // to the parser.
    json result = json::parse(r.out.substr(r.out.rfind("{\"result\"")))["result"][0];
    // Has to hold before going on, since the id is passed to the export command below.
    ASSERT_TRUE(result["history_id"].is_string()) << result.dump();
    EXPECT_FALSE(fs::exists(dir / "in/a.json"));  // asked for srt only
    const fs::path copy = dir / "copy.srt";
    Outcome exported = run({"export", result["history_id"], "--format", "srt", "-o", copy.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The text is the same byte for byte, so what history gives back matches the transcript
    // written at the time.
    EXPECT_EQ(read_file(copy), read_file(dir / "in/a.srt"));
}

}  // namespace
}  // namespace vx::test
