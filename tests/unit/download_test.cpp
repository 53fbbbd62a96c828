// Model download against a real HTTP server on loopback, and the JSON helpers for its progress.
#include <cmath>
#include <fstream>

#include "environment.hpp"
#include "json_util.hpp"
#include "model_fixture.hpp"
#include "platform/process.hpp"
#include "transcription/engine_command.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Each expected text is the shortest one that reads back as the same float. Widening to double
// first would expose the rounding: 50.05f is stored as 50.0499992..., which a double prints in
// full. Whole values keep their ".0", so 100 stays a floating-point number in the JSON.
TEST(JsonUtil, FloatsAreWrittenShortest) {
    struct Case {
        float value;
        const char* json;
    } const cases[] = {{50.05f, "50.05"}, {100.0f, "100.0"}, {0.0f, "0.0"}, {40.3125f, "40.3125"},
                       {static_cast<float>(4.0 / 10.0 * 100.0), "40.0"}, {1.0f / 3.0f, "0.33333334"}};
    for (const auto& c : cases) EXPECT_EQ(float_json(c.value).dump(), c.json);
}

// One replacement stands for the longest run that could still begin a valid sequence. E2 82 is a
// proper start of three bytes, so it yields one. ED may not be followed by A0, so the surrogate ED
// A0 80 falls apart into three, and the overlong C0 AF into two.
TEST(JsonUtil, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string in, out;
    } const cases[] = {
        {"ASCII", "abc", "abc"},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4"},
        {"stray continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"truncated sequence is one replacement", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
        {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut at the end", "ab\xF0\x9F", "ab\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
        // Ties the two helpers together: text is valid exactly when the lossy conversion leaves it
        // unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
    }
}

// Blanks are matched as whole UTF-8 sequences at both ends, and inner ones stay. In the last case
// the lone E2 is no blank, so trimming stops there and the space before it survives too.
TEST(JsonUtil, TrimRemovesUnicodeBlanksOnly) {
    struct Case {
        const char* name;
        std::string in, out;
    } const cases[] = {
        {"ASCII blanks", " \t x y \r\n", "x y"},
        {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\x83", "x"},
        {"only blanks", " \xC2\xA0 ", ""},
        {"sequence cut at the end is kept", "x \xE2", "x \xE2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.name;
}

// ---- downloads of names outside the catalogue: fetched as served, checked only for being a model ----

TEST_F(ModelDownload, CompletedBodiesReportStepsThenHundred) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool content_length;
        // Steps come at multiples of 4 MiB: 4 and 8 of 10 MiB give 40 and 80, and 3 MiB never
        // reaches one. The upper bounds leave 0.7 % of 10 MiB, about 72 KiB, because a step is
        // reported after the chunk that crosses the mark. Without a length there is no percentage
        // to work out, hence 0.
        std::vector<std::pair<double, double>> steps;  // allowed range of each event before the final 100
    } const cases[] = {
        {"3 MiB: only the final event", 3 * MiB, true, {}},
        {"10 MiB: steps near 40 and 80", 10 * MiB, true, {{40.0, 40.7}, {80.0, 80.7}}},
        {"no Content-Length: steps carry 0", 10 * MiB, false, {{0, 0}, {0, 0}}},
        {"the smallest model file: its magic alone", 4, true, {}},
    };
    for (const auto& c : cases) {
        // Every case downloads the same name, so a file left by the previous one must not be there
        // to answer for it.
        fs::remove_all(data());
        make_model_file(tmp / "body.bin", c.size);
        HttpRoute r;
        r.body_file = tmp / "body.bin";
        r.send_content_length = c.content_length;
        server.route("/models/ggml-custom.bin", r);
        auto app = app_for();
        auto result = app.call("download_model", {{"name", "custom"}});
        // Must stay an ASSERT: the next line dereferences the result. The error text is only
        // evaluated when the check fails, so reading it here is fine on success.
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, final_file("custom").string()) << c.name;
        EXPECT_EQ(fs::file_size(final_file("custom")), c.size) << c.name;
        EXPECT_FALSE(fs::exists(part("custom"))) << c.name;
        auto got = progress(app);
        // The count is settled before the loop indexes into the events; with fewer of them, got[i]
        // would read past the end.
        ASSERT_EQ(got.size(), c.steps.size() + 1) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_GE(got[i], c.steps[i].first) << c.name << " event " << i;
            EXPECT_LE(got[i], c.steps[i].second) << c.name << " event " << i;
        }
        EXPECT_EQ(got.back(), 100.0) << c.name;
    }
}

TEST_F(ModelDownload, FailuresKeepInstalledFilesAndReportTheirCause) {
    struct Case {
        const char* name;
        HttpRoute route;
        bool part_left;          // whether a .part file remains
        std::string error;       // the message, or its start when it ends in a space
    };
    make_model_file(tmp / "body.bin", 10 * MiB);
    HttpRoute missing;
    missing.status = 404;
    HttpRoute dropped;
    dropped.body_file = tmp / "body.bin";
    // The cut comes after the first 4 MiB step, so this case does report progress, near 40, before
    // failing. That gives the check on events below 100 something to look at.
    dropped.drop_after = 5 * MiB;
    HttpRoute short_body;
    short_body.body = model_bytes(1000);
    // Only 1000 of the 4000 promised bytes arrive. They come from model_bytes, so it is the
    // missing length that fails the download and not the content.
    short_body.declared_length = 4000;
    HttpRoute server_error;
    server_error.status = 500;
    server_error.body = "oops";
    HttpRoute empty;
    HttpRoute page_without_length;
    page_without_length.body = "<!doctype html><title>Sign in</title>";
    // With no length announced, the end of the connection looks like a normal end of the body.
    // Only the look at the content can tell that this is a page.
    page_without_length.send_content_length = false;
    // The magic takes four bytes, as the smallest model in the test above shows, so a three-byte
    // body has to be refused without reading beyond it.
    HttpRoute three_bytes;
    three_bytes.body = "lmg";
    const Case cases[] = {
        {"404 creates no file", missing, false, "Download failed: "},
        {"500 creates no file", server_error, false, "Download failed: "},
        {"connection dropped mid-body", dropped, true, "transfer closed with "},
        {"body shorter than Content-Length", short_body, true, "transfer closed with "},
        {"empty answer is no model", empty, false, "The server did not send a model file"},
        {"a page is no model", page_without_length, false, "The server did not send a model file"},
        {"shorter than the magic is no model", three_bytes, false, "The server did not send a model file"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        server.route("/models/ggml-custom.bin", c.route);
        auto app = app_for();
        auto result = app.call("download_model", {{"name", "custom"}});
        ASSERT_FALSE(result) << c.name;
        expect_error(result.error(), c.error, c.name);
        EXPECT_EQ(fs::exists(part("custom")), c.part_left) << c.name;
        EXPECT_FALSE(fs::exists(final_file("custom"))) << c.name;
        // The final 100 is what tells a listener that the model is ready, so a failed download may
        // report steps but not that value.
        for (double p : progress(app)) EXPECT_LT(p, 100.0) << c.name << ": never reported complete";
        EXPECT_TRUE(list_models(app).empty()) << c.name << ": a partial file is never listed";
    }
}

TEST_F(ModelDownload, ConnectionRefusedIsARequestFailure) {
    // Points at loopback port 1 instead of the test server, where no listener is expected, so the
    // request fails before any answer arrives and no .part file is created.
    SandboxApp app(res(), data(), "http://127.0.0.1:1/");
    auto result = app.call("download_model", {{"name", "tiny"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Download failed: ")) << result.error();
    EXPECT_FALSE(fs::exists(part("tiny")));
}

TEST_F(ModelDownload, InstalledModelIsNotFetchedAgain) {
    struct Case {
        const char* name;
        fs::path existing;
    } const cases[] = {
        {"shipped", shipped_models() / "ggml-tiny.bin"},
        {"user", user_models() / "ggml-tiny.bin"},
        {"tree", tree_models() / "ggml-tiny.bin"},
    };
    // The route would serve a good model, so an unwanted fetch would succeed and show up in the
    // hit count and in the file's content, instead of hiding behind an error.
    server.route("/models/ggml-tiny.bin", body_route(model_bytes(100)));
    for (const auto& c : cases) {
        // All three roots are emptied so that only the location under test holds the model;
        // otherwise a copy from an earlier case could be the one found.
        fs::remove_all(res());
        fs::remove_all(data());
        fs::remove_all(tree());
        // 50 bytes against the 100 on the server: an overwrite could not go unnoticed.
        const std::string old = model_bytes(50, 9);
        // The write takes a path relative to the sandbox, while the case holds an absolute one.
        tmp.write(fs::relative(c.existing, tmp.path()).string(), old);
        auto app = app_for();
        auto result = app.call("download_model", {{"name", "tiny"}});
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.existing.string()) << c.name;
        // A model already present still reports 100 once, so a listener waiting for completion
        // gets the same final event as after a real download.
        EXPECT_EQ(progress(app), std::vector<double>{100.0}) << c.name;
        EXPECT_EQ(read_file(c.existing), old) << c.name;
    }
    EXPECT_EQ(server.hits("/models/ggml-tiny.bin"), 0u);
}

TEST_F(ModelDownload, InstalledFileThatIsNoModelIsFetchedAgain) {
    struct Case {
        const char* name;
        std::string installed;
    } const cases[] = {
        {"empty file", ""},
        {"an error page", "<html><body>Rate limited</body></html>"},
    };
    const std::string fresh = model_bytes(300000);
    server.route("/models/ggml-tiny.bin", body_route(fresh));
    for (const auto& c : cases) {
        fs::remove_all(data());
        tmp.write("data/models/ggml-tiny.bin", c.installed);
        // The catalogue entry carries the digest of the bytes being served, so the fetched file
        // matches its listing.
        auto app = app_for({{"tiny", 1, sha1_of(fresh)}});
        auto result = app.call("download_model", {{"name", "tiny"}});
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, final_file("tiny").string()) << c.name;
        EXPECT_TRUE(read_file(final_file("tiny")) == fresh) << c.name;
    }
    // One request for each of the two cases: being present under the right name is not enough to
    // skip the download.
    EXPECT_EQ(server.hits("/models/ggml-tiny.bin"), 2u);
}

TEST_F(ModelDownload, LeftoverPartOfAnUnlistedModelIsRewrittenFromTheStart) {
    // The leftover is deliberately longer than the new body. Appending would give 105,000 bytes,
    // and overwriting without truncating would leave 95,000 old ones behind the 5,000 new ones;
    // both fail the comparison below.
    tmp.write("data/models/ggml-custom.bin.part", std::string(100000, 'x'));
    const std::string fresh = model_bytes(5000);
    HttpRoute r = body_route(fresh);
    // The server offers ranges, so a request without a Range header is the downloader's own
    // decision.
    r.ranges = true;
    server.route("/models/ggml-custom.bin", r);
    auto app = app_for();
    auto result = app.call("download_model", {{"name", "custom"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_file(final_file("custom")) == fresh);
    EXPECT_FALSE(fs::exists(part("custom")));
    auto reqs = server.requests("/models/ggml-custom.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at(":method"), "GET");
    EXPECT_EQ(reqs[0].count("range"), 0u) << "nothing could tell a changed file, so nothing is resumed";
}

TEST_F(ModelDownload, RedirectToStorageIsFollowed) {
    HttpRoute moved;
    moved.status = 302;
    // The redirect has a body of its own, which must not end up in the model file.
    moved.body = "see elsewhere";
    // The location is a bare path, so it has to be resolved against the address of the first
    // request.
    moved.headers = {{"Location", "/storage/blob-1"}};
    server.route("/models/ggml-custom.bin", moved);
    const std::string blob = model_bytes(2000);
    server.route("/storage/blob-1", body_route(blob));
    auto app = app_for();
    auto result = app.call("download_model", {{"name", "custom"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_file(final_file("custom")) == blob);
}

// A data folder named outside ASCII (a user called José, a folder named in Japanese): the answer is
// the path's own text.
TEST_F(ModelDownload, DataFolderNamedOutsideAscii) {
    const std::string bytes = model_bytes(100);
    server.route("/models/ggml-custom.bin", body_route(bytes));
    const fs::path data_dir = tmp / "Données ü 日本";
    SandboxApp app(res(), data_dir, server.base_url() + "/models/", Catalogue{});
    auto result = app.call("download_model", {{"name", "custom"}});
    ASSERT_TRUE(result) << result.error();
    const fs::path file = data_dir / "models" / "ggml-custom.bin";
    // The expected text goes through path_to_utf8 because path::string() uses the narrow encoding
    // of the system, which on Windows need not be UTF-8.
    EXPECT_EQ(*result, platform::path_to_utf8(file));
    EXPECT_TRUE(read_file(file) == bytes);
}

TEST_F(ModelDownload, UnwritableModelsDirectoryGivesTheSystemText) {
    // The temporary stream closes at the end of this statement, so a regular file stands where the
    // data directory needs a parent folder and creating the models directory below it fails.
    std::ofstream(tmp / "file") << "x";
    server.route("/models/ggml-custom.bin", body_route(model_bytes(100)));
    SandboxApp app(res(), tmp / "file" / "data", server.base_url() + "/models/", Catalogue{});
    auto result = app.call("download_model", {{"name", "custom"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test::file_in_place_of_folder_text());
    EXPECT_TRUE(progress(app).empty());
}

TEST_F(ModelDownload, NamesOutsideTheSafeCharactersAreRefused) {
    server.route("/models/ggml-tiny.bin", body_route(model_bytes(100)));
    auto app = app_for();
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL; as a plain C string that name would end at "x.bin" and
    // look valid. Other names would change meaning once placed between "ggml-" and ".bin":
    // "tiny.bin#" would make the address end in ggml-tiny.bin#.bin, where everything from # on is
    // a fragment, and so fetch the routed file.
    for (const std::string& name : {""s, "../x"s, ".."s, "a/b"s, "a\\b"s, "/abs"s, "x.bin\0"s, "tiny.bin#"s,
                                    "tiny?x=1"s, "tiny%2F"s, "tiny base"s, "tiny\n"s, "t\xC3\xAEny"s, "tiny:1"s}) {
        auto result = app.call("download_model", {{"name", name}});
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(result.error().starts_with("Invalid model name: ")) << result.error();
    }
    // The one app serves all the names, so this covers every call of the loop.
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(server.hits("/models/ggml-tiny.bin"), 0u);
    // The name is checked before the models directory is created.
    EXPECT_FALSE(fs::exists(user_models())) << "nothing is touched";
}

TEST_F(ModelDownload, MissingOrMistypedNameIsAnArgumentError) {
    auto app = app_for();
    // The first object lacks the name and the second gives a number where a string is needed; both
    // errors have to quote the argument.
    for (const json& args : {json::object(), json{{"name", 5}}}) {
        auto result = app.call("download_model", args);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("`name`"), std::string::npos) << result.error();
    }
}

// ---- end to end through the command-line front end ----

TEST_F(InvokeEndToEnd, DetectEnvThenDownloadThenDetectAgain) {
    install_fake("nvidia-smi", "nvidia-smi");
    // The line ends in CR LF, as on Windows; the gpu_name expected below has neither character.
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "NVIDIA L4\r\n");
    make_exe(tree() / "build" / platform::build_tree_bin_dir() / platform::program_file_name("whisper-cli"));
    make_model_file(tmp / "body.bin", 5 * MiB);
    HttpRoute r;
    r.body_file = tmp / "body.bin";
    server.route("/m/ggml-small.bin", r);
    const auto catalogue = write_catalogue({{"small", 5, sha1_of(read_file(tmp / "body.bin"))}});
    const std::vector<std::string> dirs = {"--resource-dir", res().string(), "--data-dir", data().string()};
    // Copies the directory options for each call and appends the rest, so the options come before
    // the command and both detect_env runs look at the same sandbox.
    auto with = [&](std::vector<std::string> rest) {
        auto all = dirs;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };

    auto before = invoke(with({"detect_env"}));
    ASSERT_EQ(before.size(), 1u);
    // Compares the text, so the order of the keys is part of what is checked. The thread count
    // depends on the machine and is therefore spliced in from the function that supplies it.
    EXPECT_EQ(before[0].dump(), R"({"result":{"gpu":true,"gpu_name":"NVIDIA L4",)"
                                R"("gpu_devices":[{"name":"NVIDIA L4","kind":"discrete"}],"gpu_engine":true,)"
                                R"("gpu_build":"cuda","cpu_engine":false,"ffmpeg":false,"models":[],)"
                                R"("gpu_check":null,"cpu_threads":)" +
                                    std::to_string(default_engine_threads()) + R"(,"vad":false}})");

    auto download = invoke(with({"--catalogue", catalogue.string(), "--model-base-url", server.base_url() + "/m/",
                                 "download_model", R"({"name":"small"})"}));
    // Three lines: one step, the final 100 and the result. 5 MiB crosses the 4 MiB mark only once.
    ASSERT_EQ(download.size(), 3u);
    EXPECT_EQ(download[0]["event"], "model-progress");
    EXPECT_GE(download[0]["payload"].get<double>(), 80.0) << "first step at 4 of 5 MiB";
    // 1.25 % of 5 MiB is 64 KiB, the most by which the step may overshoot the 4 MiB mark.
    EXPECT_LT(download[0]["payload"].get<double>(), 81.25);
    EXPECT_EQ(download[1].dump(), R"({"event":"model-progress","payload":100.0})");
    // Built as JSON and dumped, so that backslashes in a Windows path are escaped just as in the
    // real output.
    const ojson expected_result = {{"result", (user_models() / "ggml-small.bin").string()}};
    EXPECT_EQ(download[2].dump(), expected_result.dump());

    auto after = invoke(with({"detect_env"}));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["result"]["models"].dump(), R"([{"file":"ggml-small.bin","label":"small","size_mb":5}])");
}

TEST_F(InvokeEndToEnd, DownloadFailureIsTheErrorLine) {
    // Nothing is routed below /none/, so the download fails before any progress, and the error is
    // the only line printed.
    auto lines = invoke({"--resource-dir", res().string(), "--data-dir", data().string(), "--model-base-url",
                         server.base_url() + "/none/", "download_model", R"({"name":"tiny"})"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("Download failed: ")) << lines[0].dump();
}

}  // namespace
}  // namespace vx::test
