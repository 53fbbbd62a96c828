// The catalogue of published models, verified and resumable downloads, stalls, cancelling,
// two downloads of one model, and deleting downloaded models.
#include <functional>
#include <future>

#include "catalogue.hpp"
#include "config.hpp"
#include "model_fixture.hpp"
#include "models.hpp"
#include "support/system.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the catalogue ----

class ModelCatalogue : public ModelSandbox {};

// The app is built without a catalogue argument, so the table compiled into the program answers.
// The fixture's app_for would pass an empty one instead, and there would be nothing to list.
TEST_F(ModelCatalogue, BuiltInTableListsThePublishedModelsInOrder) {
    SandboxApp app(res(), data());
    auto r = app.call("list_catalogue");
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> names;
    for (const auto& e : *r) names.push_back(e["name"]);
    // The list is compared whole, so a model added, dropped or moved fails here first. The indexes
    // 0, 3, 13 and 14 in the cases below rely on this order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"tiny", "tiny.en", "base", "base.en", "small", "small.en", "small.en-tdrz",
                                        "medium", "medium.en", "large-v2", "large-v3", "large-v3-q5_0",
                                        "large-v3-turbo", "large-v3-turbo-q5_0", "silero-v6.2.0"}));
    struct Case {
        std::size_t index;
        const char* json;
    } const cases[] = {
        {0,
         R"({"name":"tiny","file":"ggml-tiny.bin","size_mb":75,"sha1":"bd577a113a864445d4c299885e0cb97d4ba92b5f",)"
         R"("english_only":false,"quantized":false,"installed":false,"path":null,"downloaded":false,"found_in":null,"kind":"speech"})"},
        {3,
         R"({"name":"base.en","file":"ggml-base.en.bin","size_mb":142,"sha1":"137c40403d78fd54d454da0f9bd998f78703390c",)"
         R"("english_only":true,"quantized":false,"installed":false,"path":null,"downloaded":false,"found_in":null,)"
         R"("kind":"speech"})"},
        {13, R"({"name":"large-v3-turbo-q5_0","file":"ggml-large-v3-turbo-q5_0.bin","size_mb":547,)"
             R"("sha1":"e050f7970618a659205450ad97eb95a18d69c9ee","english_only":false,"quantized":true,)"
             R"("installed":false,"path":null,"downloaded":false,"found_in":null,"kind":"speech"})"},
        // The voice detector: the SHA-1 of the file whisper.cpp's source tree carries for its tests.
        {14, R"({"name":"silero-v6.2.0","file":"ggml-silero-v6.2.0.bin","size_mb":1,)"
             R"("sha1":"470e5d9d094ddba2f0a512cecc3732a252188abd","english_only":false,"quantized":false,)"
             R"("installed":false,"path":null,"downloaded":false,"found_in":null,"kind":"vad"})"},
    };
    // The entries are compared as serialised text, so a renamed key, another key order, or false
    // in place of null fails too, not just a wrong value.
    for (const auto& c : cases) EXPECT_EQ((*r)[c.index].dump(), c.json);
}

// Each case writes its files, lists a two-entry catalogue and looks at "base", the second entry.
// Where two folders hold the same file name, the cases fix which one wins: both the user folder
// and the shipped folder come before the tree.
TEST_F(ModelCatalogue, InstalledAndPathFollowTheModelScan) {
    struct Case {
        const char* name;
        std::vector<fs::path> files;  // written before listing
        // This drives three expectations at once: whether the entry is installed, the path it
        // gives, and whether it counts as downloaded. An empty optional stands for null in the
        // reply.
        std::optional<fs::path> path; // what the entry for "base" says
        const char* found_in;         // null: not installed
    } const cases[] = {
        {"nowhere", {}, std::nullopt, nullptr},
        {"shipped", {shipped_models() / "ggml-base.bin"}, shipped_models() / "ggml-base.bin", "resources"},
        {"user", {user_models() / "ggml-base.bin"}, user_models() / "ggml-base.bin", "user"},
        {"tree", {tree_models() / "ggml-base.bin"}, tree_models() / "ggml-base.bin", "whisper.cpp"},
        {"user before tree",
         {tree_models() / "ggml-base.bin", user_models() / "ggml-base.bin"},
         user_models() / "ggml-base.bin",
         "user"},
        {"shipped before tree",
         {tree_models() / "ggml-base.bin", shipped_models() / "ggml-base.bin"},
         shipped_models() / "ggml-base.bin",
         "resources"},
        {"a partial download is not installed", {user_models() / "ggml-base.bin.part"}, std::nullopt, nullptr},
        {"another letter case is another file", {user_models() / "GGML-base.bin"}, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // All three roots are cleared for each case, since a file left by the previous one would
        // be found by the next scan and change which copy wins.
        for (const auto& d : {res(), data(), tree()}) fs::remove_all(d);
        // The cases hold full paths, while tmp.write takes one relative to the temporary folder,
        // so each is converted back first.
        for (const auto& f : c.files) tmp.write(fs::relative(f, tmp.path()).string(), model_bytes(10));
        // The digest of "base" is forty b's and its size 2, yet the file written has 10 bytes.
        // Installed therefore means that a file of that name was found; listing does not check its
        // contents against the catalogue.
        SandboxApp app(res(), data(), "http://127.0.0.1:9/", Catalogue{{"tiny", 1, std::string(40, 'a')}, {"base", 2, std::string(40, 'b')}});
        auto r = app.call("list_catalogue");
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r->size(), 2u) << c.name;
        const auto& base = (*r)[1];
        EXPECT_EQ(base["installed"], c.path.has_value()) << c.name;
        EXPECT_EQ(base["path"], c.path ? ojson(c.path->string()) : ojson(nullptr)) << c.name;
        // Downloaded is narrower than installed: it holds only when the copy that won lies
        // directly in the user's model folder. With a shipped copy installed is true and
        // downloaded is false. The test of c.path comes first because an empty optional must not
        // be dereferenced.
        EXPECT_EQ(base["downloaded"], c.path && c.path->parent_path() == user_models()) << c.name;
        EXPECT_EQ(base["found_in"], c.found_in ? ojson(c.found_in) : ojson(nullptr)) << c.name;
        // No case writes a file for "tiny", so a scan that marked the wrong entry, or every entry,
        // would show here.
        EXPECT_EQ((*r)[0]["installed"], false) << c.name;
    }
}

TEST_F(ModelCatalogue, PathOutsideAsciiIsGivenAsItsText) {
    const fs::path data_dir = tmp / "Données ü 日本";
    const fs::path model = data_dir / "models" / "ggml-base.bin";
    fs::create_directories(model.parent_path());
    // The file is opened through the fs::path itself, so its name never passes through a narrow
    // string on the way to the disk.
    std::ofstream(model, std::ios::binary) << model_bytes(10);
    SandboxApp app(res(), data_dir, "http://127.0.0.1:9/", Catalogue{{"base", 2, std::string(40, 'b')}});
    auto r = app.call("list_catalogue");
    ASSERT_TRUE(r) << r.error();
    // The expected text is made with path_to_utf8 because path::string() gives the system's narrow
    // encoding on Windows, which need not be UTF-8, while JSON text must be.
    EXPECT_EQ((*r)[0]["path"], platform::path_to_utf8(model));
    EXPECT_EQ((*r)[0]["downloaded"], true);
}

// Each text is given to the command-line program as a file. An accepted catalogue must show up in
// the listing; a refused one must end the program with status 2 and one exact message on stderr.
// Entries are counted from 1 in those messages.
TEST_F(ModelCatalogue, CatalogueFileReplacesTheTableOrIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    } const cases[] = {
        {"accepted, upper-case digest lowered",
         R"([{"name":"mini","size_mb":1,"sha1":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"}])", ""},
        {"not JSON", "[", "The model catalogue is not valid: it is not JSON"},
        {"not an array", R"({"name":"mini"})", "The model catalogue is not valid: it is not a JSON array"},
        {"unsafe name", R"([{"name":"../x","size_mb":1,"sha1":"0000000000000000000000000000000000000000"}])",
         "The model catalogue is not valid: entry 1 has an invalid model name"},
        {"short digest", R"([{"name":"mini","size_mb":1,"sha1":"abc"}])",
         "The model catalogue is not valid: entry 1 has a \"sha1\" that is not 40 hex digits"},
        {"negative size", R"([{"name":"mini","size_mb":-1,"sha1":"0000000000000000000000000000000000000000"}])",
         "The model catalogue is not valid: entry 1 has no whole, non-negative \"size_mb\""},
        {"unknown kind",
         R"([{"name":"mini","size_mb":1,"sha1":"0000000000000000000000000000000000000000","kind":"x"}])",
         "The model catalogue is not valid: entry 1 has a \"kind\" that is neither \"speech\" nor \"vad\""},
        {"listed twice",
         R"([{"name":"a","size_mb":1,"sha1":"0000000000000000000000000000000000000000"},{"name":"a","size_mb":1,"sha1":"0000000000000000000000000000000000000000"}])",
         "The model catalogue is not valid: \"a\" is listed twice"},
    };
    for (const auto& c : cases) {
        auto file = tmp.write("cat.json", c.text);
        platform::ProcessSpec spec;
        spec.program = VOXTRELL_INVOKE;
        spec.args = invoke_args({"--catalogue", file.string(), "list_catalogue"});
        spec.capture_stdout = spec.capture_stderr = true;
        auto run = platform::spawn(spec);
        ASSERT_TRUE(run) << c.name;
        // The two initialisers run left to right, so stdout is read to its end before stderr. Both
        // come before wait(), because a child blocked on a full pipe would never exit. release()
        // gives up the descriptor, and read_to_end closes it.
        const std::string out = read_to_end(run->take_stdout().release()), err = read_to_end(run->take_stderr().release());
        auto status = run->wait();
        if (c.error.empty()) {
            EXPECT_EQ(status, 0) << c.name << ": " << err;
            auto lines = json_lines(out);
            // One line is expected because listing sends no progress events; the reply is the
            // whole output.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0]["result"][0]["sha1"], "abcdef0123456789abcdef0123456789abcdef01") << c.name;
        } else {
            // Status 2 marks a usage error. A command that was understood but failed exits with 1,
            // as the refused second download further down shows.
            EXPECT_EQ(status, 2) << c.name;
            EXPECT_EQ(err, c.error + "\n") << c.name;
        }
    }
}

// The file name is the same in every case, so only the choice of the part before it is tested.
// With the default base the detector comes from its own source and the speech model from the base.
// With any other base that source is ignored, so a mirror has to hold both.
TEST(ModelUrl, FromTheModelsOwnSourceUnlessAMirrorServesAll) {
    const PublishedModel speech{"base", 142, std::string(40, '0')};
    const PublishedModel detector{"silero-v6.2.0", 1, std::string(40, '0'), "vad", "https://example.org/vad/"};
    struct Case {
        std::string_view base;
        // Null stands for a name the catalogue does not list; such a model comes from the base
        // address.
        const PublishedModel* published;
        std::string expected;
    } const cases[] = {
        {kModelBaseUrl, &speech, std::string(kModelBaseUrl) + "ggml-base.bin"},
        {kModelBaseUrl, &detector, "https://example.org/vad/ggml-base.bin"},
        {kModelBaseUrl, nullptr, std::string(kModelBaseUrl) + "ggml-base.bin"},
        {"http://127.0.0.1:9/models/", &detector, "http://127.0.0.1:9/models/ggml-base.bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_url(c.base, c.published, "ggml-base.bin"), c.expected);
}

// What is not a catalogue file is refused at once as a usage error, never read: a pipe nobody
// writes would block the program before it could even hear Ctrl-C, a device would fill its memory.
TEST_F(ModelCatalogue, CatalogueThatIsNoRegularFileIsRefusedUnread) {
    struct Case {
        const char* name;
        // Each maker creates its object at the path it is given and reports whether it could. A
        // false result leaves the case out without failing the test.
        std::function<bool(const fs::path&)> make;  // false where the system has no such thing
    } const cases[] = {
        {"named pipe", [](const fs::path& p) { return test::make_fifo(p); }},
        {"link to an endless device",
         [](const fs::path& p) {
             auto device = test::device_file();
             // The optional is tested before it is dereferenced, so a system without such a device
             // yields false and the case is left out.
             return device && test::make_symlink(*device, p);
         }},
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
        {"past the size limit",
         [](const fs::path& p) {
             std::ofstream(p).close();
             // One byte over the limit is enough to be refused, and growing the empty file with
             // resize_file gives that size without writing any content.
             fs::resize_file(p, kMaxCatalogueBytes + 1);  // sparse: nothing is written
             return true;
         }},
    };
    // The names of cases that cannot be set up are gathered rather than skipping at once, so the
    // remaining cases still run.
    std::string missing;
    for (const auto& c : cases) {
        // Each case has a path of its own, so a pipe, link or folder made by one need not be
        // removed before the next is created.
        const fs::path file = tmp / (std::string("cat-") + c.name);
        if (!c.make(file)) {
            missing += std::string(" ") + c.name + ";";
            continue;
        }
        // The time limit turns a program that blocks on the pipe, or reads the device without end,
        // into a failed case instead of a test run that hangs.
        auto run = platform::run_capture(VOXTRELL_INVOKE, invoke_args({"--catalogue", file.string(), "list_catalogue"}),
                                         std::chrono::seconds(30));
        ASSERT_TRUE(run) << c.name << ": still running after 30 s";
        EXPECT_EQ(run->exit_code, 2) << c.name;
        EXPECT_EQ(run->out, "") << c.name;
    }
    // GTEST_SKIP returns from the test, so it stands last, after the cases this system can set up
    // have been judged. A failure recorded earlier still counts as a failure.
    if (!missing.empty()) GTEST_SKIP() << "not on this system:" << missing;
}

TEST(CatalogueText, SaysWhyAFileIsRefused) {
    test::TempDir tmp;
    fs::create_directory(tmp / "dir");
    // For a folder the whole message is fixed, path included. For a file that does not exist only
    // the start is compared below, which leaves the rest of the wording free.
    EXPECT_EQ(read_catalogue_file(tmp / "dir").error(),
              "The model catalogue " + platform::path_to_utf8(tmp / "dir") + " is not a regular file");
    auto missing = read_catalogue_file(tmp / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot read the model catalogue ")) << missing.error();
}

// ---- verification ----

TEST_F(ModelDownload, PublishedModelIsKeptOnlyWhenItsDigestMatches) {
    struct Case {
        const char* name;
        std::string served;
        std::string published;  // the digest the catalogue gives
        std::string error;      // empty: success
    };
    const std::string model = model_bytes(700000);
    std::string altered = model;
    // Flipping the lowest bit of one byte leaves the length at 700000, so neither the size nor the
    // end of the transfer gives the change away; only the digest can.
    altered[500000] ^= 1;
    const Case cases[] = {
        {"digest matches", model, sha1_of(model), ""},
        {"one bit changed", altered, sha1_of(model), "Checksum mismatch for ggml-tiny.bin"},
        {"another model's file", model_bytes(700000, 2), sha1_of(model), "Checksum mismatch for ggml-tiny.bin"},
    };
    for (const auto& c : cases) {
        // Files from the previous case would disturb this one: a leftover .part would be resumed,
        // and a finished model would already be in place.
        fs::remove_all(data());
        server.route("/models/ggml-tiny.bin", body_route(c.served));
        // The 700000 bytes stay below the 1 MiB the catalogue announces, so the size rule plays no
        // part and a refusal can come only from the digest.
        auto app = app_for({{"tiny", 1, c.published}});
        auto r = app.call("download_model", {{"name", "tiny"}});
        EXPECT_FALSE(fs::exists(part("tiny"))) << c.name << ": a bad .part is known bad, a good one was renamed";
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // The comparison is made inside EXPECT_TRUE so that a mismatch does not print 700000
            // bytes of binary data, as EXPECT_EQ would.
            EXPECT_TRUE(read_file(final_file("tiny")) == c.served) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_FALSE(fs::exists(final_file("tiny"))) << c.name;
            // Progress must not reach 100 for a file that is then refused. The last step may be
            // reported only after the digest has matched, or a front end would show a finished
            // download that does not exist.
            for (double p : progress(app)) EXPECT_LT(p, 100.0) << c.name;
        }
    }
}

// ---- resume ----

TEST_F(ModelDownload, InterruptedDownloadResumesWhereItStopped) {
    struct Case {
        const char* name;
        bool server_ranges;            // answers Range requests with 206
        std::string part;              // left by the earlier attempt
        // One entry is needed for each request, in order. After a 416 there are two: the first
        // asks for what follows the .part, the second has no Range header and fetches everything
        // from the start.
        std::vector<std::string> asked;  // Range header of each request ("" for none)
        std::uint64_t bytes_sent;      // body bytes the server sent in all
    };
    const std::string model = model_bytes(600000);
    const std::string head = model.substr(0, 250000);
    std::string wrong_head = head;
    wrong_head[1000] ^= 0x55;
    const Case cases[] = {
        {"206: only the missing bytes", true, head, {"bytes=250000-"}, 350000},
        {"200: the server starts again", false, head, {"bytes=250000-"}, 600000},
        {"416: the .part is as long as the file", true, model, {"bytes=600000-", ""}, 600000},
        {"416: the .part is longer than the file", true, model + "extra", {"bytes=600005-", ""}, 600000},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        // A server for each case keeps its request log separate; with a shared one the headers of
        // earlier cases would be in the list compared below.
        HttpServer fresh;
        HttpRoute r = body_route(model);
        r.ranges = c.server_ranges;
        fresh.route("/models/ggml-tiny.bin", r);
        // This is the path that part("tiny") names. Its length alone decides the Range header:
        // 250000 bytes held give "bytes=250000-", and the model plus the five letters of "extra"
        // gives "bytes=600005-".
        tmp.write("data/models/ggml-tiny.bin.part", c.part);
        SandboxApp app(res(), data(), fresh.base_url() + "/models/", Catalogue{{"tiny", 1, sha1_of(model)}});
        auto result = app.call("download_model", {{"name", "tiny"}});
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        // Whatever the server answered, the result must be the same file. After a 200 the body
        // starts at byte 0, so appending it to the 250000 bytes held would give 850000 bytes and a
        // wrong digest.
        EXPECT_TRUE(read_file(final_file("tiny")) == model) << c.name;
        EXPECT_FALSE(fs::exists(part("tiny"))) << c.name;
        std::vector<std::string> asked;
        for (const auto& q : fresh.requests("/models/ggml-tiny.bin")) asked.push_back(q.contains("range") ? q.at("range") : "");
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST_F(ModelDownload, DroppedConnectionThenResumeGivesThePublishedFile) {
    const std::string model = model_bytes(3 * MiB + 12345);
    HttpRoute dropping = body_route(model);
    // The cut falls 7 bytes past a whole MiB, so the last piece received is a small odd one. It
    // too must reach the .part, or the size check after the first attempt fails.
    dropping.drop_after = MiB + 7;
    server.route("/models/ggml-base.bin", dropping);
    // The model is 12345 bytes longer than 3 MiB and is listed with size 3, and the download must
    // still succeed. The size in the catalogue is a rounded figure, so the limit derived from it
    // needs some slack.
    auto app = app_for({{"base", 3, sha1_of(model)}});
    auto first = app.call("download_model", {{"name", "base"}});
    ASSERT_FALSE(first);
    ASSERT_EQ(fs::file_size(part("base")), MiB + 7) << "the bytes that arrived are kept";

    HttpRoute whole = body_route(model);
    whole.ranges = true;
    server.route("/models/ggml-base.bin", whole);
    // Without this the first progress value would be from the first attempt, which began near
    // zero, and the check of the starting point would look at the wrong event.
    app.clear_events();
    auto second = app.call("download_model", {{"name", "base"}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(read_file(final_file("base")) == model);
    auto reqs = server.requests("/models/ggml-base.bin");
    // The server's log spans both routes, so one request for each attempt is expected and the
    // second is the resumed one.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].at("range"), "bytes=" + std::to_string(MiB + 7) + "-");
    // Progress counts the bytes already held: it starts where the first attempt ended.
    auto got = progress(app);
    ASSERT_FALSE(got.empty());
    // 1048583 of 3158073 bytes are already held, so the first value must be about 33.2. Counting
    // only the bytes of this attempt would start near 0.
    EXPECT_NEAR(got.front(), 100.0 * static_cast<double>(MiB + 7) / static_cast<double>(model.size()), 0.01);
    EXPECT_EQ(got.back(), 100.0);
}

TEST_F(ModelDownload, ResumedBytesThatDifferFromThePublishedFileAreCaught) {
    const std::string model = model_bytes(400000);
    std::string damaged_head = model.substr(0, 150000);
    // The changed byte lies inside the 150000 bytes already on disk. The server's part is right
    // and the total length is 400000 as it should be, so the fault shows only if the digest covers
    // the held bytes as well as the new ones.
    damaged_head[70000] ^= 0x10;
    tmp.write("data/models/ggml-tiny.bin.part", damaged_head);
    HttpRoute r = body_route(model);
    r.ranges = true;
    server.route("/models/ggml-tiny.bin", r);
    auto app = app_for({{"tiny", 1, sha1_of(model)}});
    auto result = app.call("download_model", {{"name", "tiny"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Checksum mismatch for ggml-tiny.bin");
    // The damaged .part has to go: if it stayed, every later attempt would resume from the same
    // bytes and fail in the same way.
    EXPECT_FALSE(fs::exists(part("tiny")));
    EXPECT_FALSE(fs::exists(final_file("tiny")));
}

// ---- stalls and connections that cannot be made ----

TEST_F(ModelDownload, SilentServerEndsTheDownloadAndKeepsWhatArrived) {
    struct Case {
        const char* name;
        HttpRoute route;
        std::uint64_t kept;  // bytes of the .part afterwards (0: no .part)
    };
    const std::string model = model_bytes(500000);
    HttpRoute mid_body = body_route(model);
    mid_body.pause_after = 200000;
    HttpRoute after_head = body_route(model);
    // With 0 the response head arrives and the body never starts, which differs from the next
    // route, where not even the head is sent.
    after_head.pause_after = 0;
    HttpRoute no_answer = body_route(model);
    no_answer.pause_before_head = true;
    const Case cases[] = {
        {"silent in the middle of the body", mid_body, 200000},
        {"silent after the head", after_head, 0},
        {"accepts and never answers", no_answer, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        HttpServer quiet;
        quiet.route("/models/ggml-tiny.bin", c.route);
        // The stall limit is cut to 2 seconds here, as app_for would wait 60 in each of the three
        // cases. The number also appears in the expected message.
        SandboxApp app(res(), data(), quiet.base_url() + "/models/", Catalogue{{"tiny", 1, sha1_of(model)}}, 2s);
        auto result = app.call("download_model", {{"name", "tiny"}});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "Download stalled: no data for 2 seconds") << c.name;
        EXPECT_EQ(size_or_zero(part("tiny")), c.kept) << c.name;
        // size_or_zero gives 0 both for a file that is absent and for an empty one, so the check
        // above cannot tell them apart. This one makes sure that no empty .part is left when
        // nothing arrived.
        EXPECT_EQ(fs::exists(part("tiny")), c.kept > 0) << c.name;
        EXPECT_FALSE(fs::exists(final_file("tiny"))) << c.name;
    }
}

// Servers that keep sending, too slowly or too much: neither the stall rule nor the announced
// length stops them, so the pace and the catalogue size must.
TEST_F(ModelDownload, TrickleAndEndlessBodiesEnd) {
    struct Case {
        const char* name;
        HttpRoute route;
        std::string error;
        // This decides what the next attempt does: a .part that is kept is continued, and one that
        // is removed makes it start again from byte 0.
        bool part_kept;  // a slow server's bytes may be resumed; a body past the model's size may not
    };
    const std::string model = model_bytes(500000);
    HttpRoute trickle = body_route(model);
    // One byte each 300 ms is about 3 bytes a second, so some 7 bytes arrive in the 2-second
    // window where 2048 are needed.
    trickle.chunk_size = 1;
    trickle.chunk_delay = 300ms;                            // never silent for the 3 s stall limit, far below 1 KiB/s
    HttpRoute endless = body_route(model_bytes(3u << 20));  // the catalogue says 1 MiB
    // Without a Content-Length the excess can be noticed only by counting the bytes as they come
    // in. The next route announces the same 3 MiB, and must end with the same message.
    endless.send_content_length = false;
    HttpRoute endless_announced = endless;
    endless_announced.send_content_length = true;
    const Case cases[] = {
        {"one byte now and then", trickle, "Download too slow: under 1 KiB/s for 2 seconds", true},
        {"no length, more than the model", endless, "The server sent more than the 1 MiB of ggml-tiny.bin", false},
        {"announced, more than the model", endless_announced, "The server sent more than the 1 MiB of ggml-tiny.bin",
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        HttpServer odd;
        odd.route("/models/ggml-tiny.bin", c.route);
        SandboxApp app(res(), data(), odd.base_url() + "/models/", Catalogue{{"tiny", 1, sha1_of(model)}}, 3s);
        // The pace window is 2 seconds and the stall limit 3, so the trickle is judged by its pace
        // in a short test. The rate is set before the call, since the download runs inside it.
        app.rate = platform::MinimumRate{1024, 2s};
        auto result = app.call("download_model", {{"name", "tiny"}});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(fs::exists(part("tiny")), c.part_kept) << c.name;
        EXPECT_FALSE(fs::exists(final_file("tiny"))) << c.name;
    }
}

TEST(DownloadPace, WindowsEndOnlyWhenTooFewBytesCame) {
    using Clock = platform::PaceWatch::Clock;
    // The times are made up and passed in, so an hour or a minute goes by without any waiting.
    const Clock::time_point t0{};
    platform::PaceWatch pace({1024, 60s});
    // Before start() no window is open, so even 3600 seconds without a byte do not count as slow.
    // A long connection phase is thus not charged to the transfer.
    EXPECT_FALSE(pace.too_slow(t0 + 3600s)) << "not connected yet";
    pace.start(t0);
    // A window needs 60 * 1024 = 61440 bytes, and this is one fewer. At 59 seconds that does not
    // matter yet; the single byte added next reaches the minimum exactly, which is enough.
    pace.add(61439);
    EXPECT_FALSE(pace.too_slow(t0 + 59s)) << "the window is not over";
    pace.add(1);
    EXPECT_FALSE(pace.too_slow(t0 + 60s)) << "exactly 1 KiB/s";
    // The check at 60 seconds closed the first window, so its 61440 bytes no longer help: these 30
    // are all the second one has.
    pace.add(30);
    EXPECT_TRUE(pace.too_slow(t0 + 120s)) << "30 bytes in the next minute";
    // The two texts cover both forms of the wording: 1024 is written as 1 KiB while 100 stays in
    // bytes, and one second takes the singular.
    EXPECT_EQ(platform::too_slow_text({1024, 60s}), "under 1 KiB/s for 60 seconds");
    EXPECT_EQ(platform::too_slow_text({100, 1s}), "under 100 bytes/s for 1 second");
}

TEST_F(ModelDownload, ConnectionThatCannotBeMadeEnds) {
    UnansweredPort port;
    // The empty catalogue lets the name through unverified, so the only thing that can end this
    // call is the 2-second limit on a connection nobody answers.
    SandboxApp app(res(), data(), port.base_url() + "/models/", Catalogue{}, 2s);
    auto result = app.call("download_model", {{"name", "tiny"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Download failed: ")) << result.error();
    // "Timeout was reached" is libcurl's own text for a timed-out transfer. It follows the
    // "Download failed" prefix, whereas a server that accepts and then goes silent yields the
    // "Download stalled" message.
    EXPECT_NE(result.error().find("Timeout was reached"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(part("tiny")));
}

// ---- cancelling ----

TEST_F(ModelDownload, CancelStopsTheRunningDownloadAndKeepsItsBytes) {
    const std::string model = model_bytes(900000);
    HttpRoute r = body_route(model);
    // The server stops after 300000 bytes and holds the connection, so the download is certain to
    // be still running when the cancel comes, however fast the machine is.
    r.pause_after = 300000;
    server.route("/models/ggml-tiny.bin", r);
    auto app = app_for({{"tiny", 1, sha1_of(model)}});
    // Cancelling with nothing running is no error: the call succeeds and its value is false.
    auto idle = app.call("cancel_download");
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, false) << "nothing was running";

    // download_model returns only when the download has ended, so it runs on another thread while
    // this one cancels. If the wait below fails, the future's destructor still joins that call,
    // which the 60-second stall limit brings to an end.
    auto running = std::async(std::launch::async, [&] { return app.call("download_model", {{"name", "tiny"}}); });
    // Waiting for the file size rather than for a progress event proves that the bytes are on
    // disk, which is what the resume at the end depends on.
    ASSERT_TRUE(wait_for_size(part("tiny"), 300000));
    auto cancelled = app.call("cancel_download");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, true);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_EQ(size_or_zero(part("tiny")), 300000u);
    EXPECT_FALSE(fs::exists(final_file("tiny")));
    // The running state must be cleared when a download ends; otherwise this would answer true,
    // and a cancel meant for nothing could reach the next download.
    EXPECT_EQ(*app.call("cancel_download"), false) << "the download has ended";

    // What was kept is resumed by the next call.
    server.resume_paused();
    HttpRoute whole = body_route(model);
    whole.ranges = true;
    server.route("/models/ggml-tiny.bin", whole);
    auto again = app.call("download_model", {{"name", "tiny"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(read_file(final_file("tiny")) == model);
    EXPECT_EQ(server.requests("/models/ggml-tiny.bin").back().at("range"), "bytes=300000-");
}

// A running voxtrell-invoke child whose output is read when it ends.
struct Child {
    platform::Process process;
    // This holds -1 until start() fills it. finish() hands it to read_to_end, which closes it, so
    // finish() can be called only once for each child.
    int out = -1;
    std::string finish(std::optional<int>& status) {
        // Reading comes before waiting: it lasts until the child closes its stdout, and a child
        // whose output filled the pipe could not exit while this side sat in wait().
        std::string text = read_to_end(out);
        status = process.wait();
        return text;
    }
};

class InvokeDownloads : public ModelSandbox {
protected:
    Child start(const std::vector<std::string>& args) {
        platform::ProcessSpec spec;
        spec.program = VOXTRELL_INVOKE;
        spec.args = invoke_args(args);
        // Only stdout is kept, as the events and the reply are written there. Nobody would drain a
        // captured stderr, so it is discarded, and a null stdin leaves the child nothing to wait
        // for.
        spec.capture_stdout = spec.discard_stderr = spec.null_stdin = true;
        auto p = platform::spawn(spec);
        EXPECT_TRUE(p);
        Child c{std::move(*p)};
        c.out = c.process.take_stdout().release();
        return c;
    }
};

TEST_F(InvokeDownloads, InterruptCancelsTheDownloadAndExits130) {
    const std::string model = model_bytes(600000);
    HttpRoute r = body_route(model);
    r.pause_after = 100000;
    server.route("/models/ggml-tiny.bin", r);
    // The child is a separate process and cannot see a Catalogue built in this test, so the entry
    // reaches it as a JSON file on its command line.
    auto catalogue = write_catalogue({{"tiny", 1, sha1_of(model)}});
    auto child = start({"--catalogue", catalogue.string(), "download_model", R"({"name":"tiny"})"});
    ASSERT_TRUE(wait_for_size(part("tiny"), 100000));
    // Where no interrupt can be sent, the server is released and the child stopped before
    // skipping, as the download would otherwise stay paused with nobody to end it.
    if (!send_interrupt(child.process.pid())) {
        server.resume_paused();
        child.process.stop_handle().stop(std::chrono::milliseconds(0));
        GTEST_SKIP() << "no interrupt can be sent: " << why_not_here();
    }
    std::optional<int> status;
    auto lines = json_lines(child.finish(status));
    // The server is released only after the child has ended, so the body could not have been
    // completed in the meantime and the exit is due to the interrupt.
    server.resume_paused();
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(status, 130);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().dump(), R"({"error":"Download cancelled"})");
    EXPECT_EQ(size_or_zero(part("tiny")), 100000u);
}

TEST_F(InvokeDownloads, SecondDownloadOfTheSameModelIsRefusedAtOnce) {
    const std::string model = model_bytes(800000);
    HttpRoute r = body_route(model);
    r.pause_after = 200000;
    server.route("/models/ggml-tiny.bin", r);
    auto catalogue = write_catalogue({{"tiny", 1, sha1_of(model)}});
    auto first = start({"--catalogue", catalogue.string(), "download_model", R"({"name":"tiny"})"});
    // The second child may start only once the first has bytes on disk. Started earlier, it might
    // win the race for the model, and the roles would be swapped.
    ASSERT_TRUE(wait_for_size(part("tiny"), 200000));

    // The limit only keeps a broken lock from hanging the test.
    auto second = start({"--catalogue", catalogue.string(), "--stall-seconds", "3", "download_model", R"({"name":"tiny"})"});
    std::optional<int> second_status;
    // The second is read to its end while the first is still paused, so it must give up without
    // waiting for the first to finish. Resuming the server before this line would let the first
    // complete and leave nothing to refuse.
    auto second_lines = json_lines(second.finish(second_status));
    server.resume_paused();
    std::optional<int> first_status;
    auto first_lines = json_lines(first.finish(first_status));

    EXPECT_EQ(second_status, 1);
    ASSERT_FALSE(second_lines.empty());
    EXPECT_EQ(second_lines.back().dump(), R"({"error":"ggml-tiny.bin is already being downloaded"})");
    EXPECT_EQ(server.hits("/models/ggml-tiny.bin"), 1u) << "the second never asked the server";
    // The refusal must leave the first download alone: it exits with 0, its last line is a result,
    // and the file has the right bytes although both children used the same .part name.
    EXPECT_EQ(first_status, 0);
    ASSERT_FALSE(first_lines.empty());
    EXPECT_TRUE(first_lines.back().contains("result")) << first_lines.back().dump();
    EXPECT_TRUE(read_file(final_file("tiny")) == model);
}

// ---- deleting ----

class DeleteModel : public ModelSandbox {};

TEST_F(DeleteModel, OnlyDownloadedModelsAreDeleted) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // This is a std::string and not a const char* because of the NUL case. A C string would
        // end at the NUL and leave "ggml-base.bin", the name of a downloaded model that may be
        // deleted.
        std::string file;
    } const refused[] = {
        {"parent directory", "../ggml-base.bin"},
        {"a sub-path", "sub/ggml-base.bin"},
        {"backslash", "sub\\ggml-base.bin"},
        {"absolute", (user_models() / "ggml-base.bin").string()},
        {"NUL", "ggml-base.bin\0.txt"s},
        {"dots", ".."},
        {"not a model file", "notes.txt"},
        {"a partial download", "ggml-base.bin.part"},
        {"only shipped", "ggml-shipped.bin"},
        {"only in the tree", "ggml-tree.bin"},
    };
    // The refused names have real files to hit. "../ggml-base.bin" leads to the copy directly
    // under data, and code that kept only the last part of "sub/ggml-base.bin" would delete the
    // model in data/models. Each must still exist afterwards.
    const std::vector<fs::path> kept = {
        tmp.write("data/models/ggml-base.bin", model_bytes(10)),
        tmp.write("data/models/ggml-base.bin.part", "part"),
        tmp.write("data/models/notes.txt", "notes"),
        tmp.write("data/ggml-base.bin", model_bytes(10)),
        tmp.write("app/resources/models/ggml-shipped.bin", model_bytes(10)),
        tmp.write("home/whisper.cpp/models/ggml-tree.bin", model_bytes(10)),
    };
    SandboxApp app(res(), data());
    for (const auto& c : refused) {
        auto r = app.call("delete_model", {{"file", c.file}});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Only downloaded models can be deleted.") << c.name;
    }
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    // A well-formed name that no folder holds gets a message of its own, so a user can tell a
    // model that is absent from one that must not be deleted.
    auto missing = app.call("delete_model", {{"file", "ggml-never.bin"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "ggml-never.bin is not installed");
}

TEST_F(DeleteModel, RemovesTheUserCopyOnly) {
    auto user = tmp.write("data/models/ggml-base.bin", model_bytes(10));
    auto shipped = tmp.write("app/resources/models/ggml-base.bin", model_bytes(10));
    auto other = tmp.write("data/models/ggml-tiny.bin", model_bytes(10));
    SandboxApp app(res(), data());
    auto r = app.call("delete_model", {{"file", "ggml-base.bin"}});
    ASSERT_TRUE(r) << r.error();
    // Success has no value to report, so the reply is JSON null; a failure comes back as an error
    // instead.
    EXPECT_EQ(*r, nullptr);
    EXPECT_FALSE(fs::exists(user));
    EXPECT_TRUE(fs::exists(shipped));
    EXPECT_TRUE(fs::exists(other));
    // The scan still finds the name in the shipped folder, hence the refusal here rather than the
    // "is not installed" that a name found nowhere gets.
    auto again = app.call("delete_model", {{"file", "ggml-base.bin"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Only downloaded models can be deleted.") << "what is left is the shipped copy";
}

// ---- a model file of the user's own ----

// The ggml magic and a whisper header of the shape `base` has, then some body.
std::string whisper_model_bytes(std::int32_t n_mels = 80, std::int32_t audio_ctx = 1500) {
    std::string out = "lmgg";
    // Eleven 4-byte integers follow the magic, 44 bytes in all. The two parameters are the second
    // and the tenth, so a case can change one field and leave the rest of the shape intact.
    for (std::int32_t v : {51865, audio_ctx, 512, 8, 6, 448, 512, 8, 6, n_mels, 1})
        out.append(reinterpret_cast<const char*>(&v), 4);
    // model_bytes starts with the magic itself, so its first 4 bytes are cut off to avoid having
    // it twice. The file is 4 + 44 + 4092 = 4140 bytes long.
    return out + model_bytes(4096).substr(4);
}

class AddModel : public ModelSandbox {};

// The cases go from the outside in: the magic, the header's shape, then the name. A header with
// n_mels 128 is accepted as well as one with 80, while audio_ctx 3000 in place of 1500 is refused.
TEST_F(AddModel, CopiesAModelTheEngineReadsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string file;   // under rec/
        std::string bytes;  // empty: not written
        std::string error;  // empty: added as `added`
        // The default lets the refused cases leave this field out.
        std::string added = {};
    } const cases[] = {
        {"a model under its own name", "ggml-my-model.bin", whisper_model_bytes(), "", "ggml-my-model.bin"},
        {"another name is framed", "Fine tuned (v2).bin", whisper_model_bytes(128), "", "ggml-Fine-tuned--v2-.bin"},
        {"not ggml", "notes.bin", "hello, not a model", "notes.bin is not a ggml model file"},
        // The voice detector is ggml too, but no speech model.
        {"ggml but no whisper header", "ggml-detector.bin", model_bytes(4096),
         "ggml-detector.bin is not a whisper.cpp speech model"},
        {"a header of another shape", "odd.bin", whisper_model_bytes(80, 3000),
         "odd.bin is not a whisper.cpp speech model"},
        {"a name already taken", "ggml-base.bin", whisper_model_bytes(),
         "A model named ggml-base.bin is already installed"},
        {"missing", "gone.bin", "", "File not found: " + (tmp / "rec/gone.bin").string()},
    };
    // The name is taken by a file in the whisper.cpp tree, not in the user's folder. Adding must
    // therefore look through the other model places too, or the new copy would share its name with
    // a model already listed.
    make_model_file(tree_models() / "ggml-base.bin", 4096);
    for (const auto& c : cases) {
        const fs::path source = tmp / "rec" / c.file;
        // An empty content means that the source is not created at all, which is how the last case
        // gets a path that does not exist.
        if (!c.bytes.empty()) tmp.write("rec/" + c.file, c.bytes);
        SandboxApp app(res(), data());
        auto r = app.call("add_model", {{"path", source.string()}});
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // A name without the ggml- prefix gets it, and characters that do not fit become dashes
        // one for one: in "Fine tuned (v2).bin" the two spaces and both brackets turn into four
        // dashes, giving "ggml-Fine-tuned--v2-.bin".
        EXPECT_EQ((*r)["file"], c.added) << c.name;
        EXPECT_EQ(read_file(user_models() / c.added), c.bytes) << c.name;
        EXPECT_TRUE(fs::exists(source)) << c.name << ": the user's file stays";
        // The copy must also be found by the scan behind detect_env. A file with the right bytes
        // under a name the scan passes over would be of no use to the user.
        auto env = app.call("detect_env");
        ASSERT_TRUE(env);
        bool listed = false;
        for (const auto& m : (*env)["models"])
            listed = listed || m["file"] == c.added;
        EXPECT_TRUE(listed) << c.name;
    }
    // Nothing half-copied is left behind.
    for (const auto& e : fs::directory_iterator(user_models()))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

}  // namespace
}  // namespace vx::test
