// Input nobody should send: arguments nested past any sense, and seeded random bytes and values
// thrown at the argument decoding and at the readers of the engine's output.
#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands.hpp"
#include "json_util.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "support/recording_app.hpp"
#include "transcription/engine_output.hpp"
#include "transcription/records.hpp"
#include "transcription_fixture.hpp"
#include "support/system.hpp"

namespace vx {
namespace {

// Each opening bracket gets its closing one, so the text is valid JSON for one level or more: 3
// gives "[[[]]]". Zero levels give an empty string, which is not JSON.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// ---- nesting ----

struct DepthCase {
    const char* name;
    std::string text;
    // Empty when the text stays within the limit. Otherwise it is the path to the value that was
    // refused, one entry per container entered: the key for an object, an empty string for an
    // array.
    std::optional<std::vector<std::string>> too_deep;
};

class BoundedParse : public ::testing::TestWithParam<DepthCase> {};

// Text refused for its depth still gives a value that is not discarded, so a caller tells "too
// deep" from "not JSON" by too_deep alone. Only accepted text is compared with the plain parser.
TEST_P(BoundedParse, RefusesOnlyWhatIsTooDeep) {
    const auto& c = GetParam();
    auto parsed = parse_bounded<ojson>(c.text);
    EXPECT_FALSE(parsed.value.is_discarded());
    EXPECT_EQ(parsed.too_deep, c.too_deep);
    if (!c.too_deep) {
        EXPECT_EQ(parsed.value, ojson::parse(c.text));
    }
}

// The outermost container is level one and has an empty path, so the first refused container has a
// path of exactly kMaxJsonNesting entries. With a limit of 3, "[[[[]]]]" would be refused at its
// innermost array with three empty strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedParse,
    ::testing::Values(
        DepthCase{"DeepestAllowed", nested_arrays(kMaxJsonNesting), std::nullopt},
        DepthCase{"OneLevelTooMany", nested_arrays(kMaxJsonNesting + 1),
                  std::vector<std::string>(kMaxJsonNesting, "")},
        DepthCase{"PathNamesTheMembers",
                  R"({"kind":"invoke","args":{"files":["a"],"args":)" + nested_arrays(kMaxJsonNesting) + "}}",
                  [] {
                      // Two objects enclose the arrays, so the first two steps are keys and the
                      // remaining ones are array steps. The members "kind" and "files", already
                      // finished by then, leave nothing in the path.
                      std::vector<std::string> p = {"args", "args"};
                      p.resize(kMaxJsonNesting, "");
                      return p;
                  }()},
        DepthCase{"SiblingsBeforeDoNotCount", R"({"a":{"b":{"c":1}},"d":[)" + nested_arrays(kMaxJsonNesting) + "]}",
                  [] {
                      // The objects under "a" are closed before "d" begins, so depth and path must
                      // both have gone back to the outer object. A count that only grew would
                      // refuse the text too early and with other names in front.
                      std::vector<std::string> p = {"d"};
                      p.resize(kMaxJsonNesting, "");
                      return p;
                  }()},
        DepthCase{"SixtyThousandLevels", "{\"x\":" + nested_arrays(60000) + "}",
                  [] {
                      // The path ends at the limit however deep the text goes on, so its length
                      // does not grow with the input.
                      std::vector<std::string> p = {"x"};
                      p.resize(kMaxJsonNesting, "");
                      return p;
                  }()}),
    test::CaseName());

TEST(BoundedParse, TextThatIsNotJsonIsDiscarded) {
    // Each text fails in its own way: nothing at all, an unclosed object, a trailing comma, a
    // missing colon and a literal cut short.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul"}) {
        EXPECT_TRUE(parse_bounded<json>(bad).value.is_discarded()) << bad;
    }
}

struct InvokeDepthCase {
    const char* name;
    std::string command;
    std::string args;
    // Only the beginning of the message is compared, because a type error goes on with wording
    // from the JSON library.
    std::string error_start;
};

class InvokeNesting : public ::testing::TestWithParam<InvokeDepthCase> {};

// Sixty thousand levels used to end the process by stack overflow while the arguments were converted.
TEST_P(InvokeNesting, DeepArgumentsAreAnArgumentError) {
    const auto& c = GetParam();
    const std::vector<std::string> args = {"--data-dir", "/nonexistent/voxtrell", c.command, c.args};
    // The JSON travels as one argument. Sixty thousand levels take about 120,000 bytes, just under
    // the 128 KiB Linux allows for a single argument, but far more than a Windows command line
    // holds.
    if (!test::fits_on_a_command_line(args))
        GTEST_SKIP() << "these arguments cannot reach a program on this system: " << test::why_not_here();
    // The command runs in a process of its own, so a stack overflow would end that process and not
    // the test program. Exit code 1 together with a JSON line shows that it answered in an orderly
    // way.
    auto out = platform::run_capture(VOXTRELL_INVOKE, args);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1) << out->out;
    auto line = json::parse(out->out);
    ASSERT_TRUE(line.contains("error")) << out->out;
    EXPECT_TRUE(line["error"].get<std::string>().starts_with(c.error_start)) << line["error"];
}

// The limit is written out as a number here, so this text has to change together with
// kMaxJsonNesting.
const std::string kTooDeep = "nested deeper than 512 levels";

// The object around the arguments is a level too: kMaxJsonNesting arrays inside it are one too
// many, while one array fewer passes the depth check and fails only on its type. The first key of
// the path names the argument, as `name` does although the depth lies below "a". An array in place
// of the whole object has no key to name, and the message says `args`.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeNesting,
    ::testing::Values(
        InvokeDepthCase{"SixtyThousandLevels", "transcribe", R"({"args":)" + nested_arrays(60000) + "}",
                        "invalid args `args` for command `transcribe`: " + kTooDeep},
        InvokeDepthCase{"JustTooDeep", "transcribe", R"({"args":)" + nested_arrays(kMaxJsonNesting) + "}",
                        "invalid args `args` for command `transcribe`: " + kTooDeep},
        InvokeDepthCase{"DeepestAllowedIsDecoded", "transcribe", R"({"args":)" + nested_arrays(kMaxJsonNesting - 1) + "}",
                        "invalid args `args` for command `transcribe`: [json.exception.type_error"},
        InvokeDepthCase{"NamesTheArgument", "download_model", R"({"name":{"a":)" + nested_arrays(5000) + "}}",
                        "invalid args `name` for command `download_model`: " + kTooDeep},
        InvokeDepthCase{"WholeArgumentsAnArray", "download_model", nested_arrays(5000),
                        "invalid args `args` for command `download_model`: " + kTooDeep}),
    test::CaseName());

// ---- seeded random input ----
// Bounded by a count, not by time; the seed is printed so that a failure can be replayed.

constexpr std::uint32_t kSeed = 20261214;

// All draws advance one generator, so an added, removed or moved draw changes every case after it.
// The standard leaves the algorithm of the distribution to the library, so a seed replays the same
// cases only with the same build.
class Random {
public:
    explicit Random(std::uint32_t seed) : gen_(seed) {}
    // The result lies between 0 and n - 1. n must be at least 1, as n - 1 would wrap round to the
    // largest size for zero.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // The length runs from 0 to max_len inclusive. Without an alphabet any of the 256 byte values
    // can appear, so the result is often not valid UTF-8.
    std::string bytes(std::size_t max_len, std::string_view alphabet = {}) {
        std::string s(below(max_len + 1), '\0');
        for (auto& ch : s)
            ch = alphabet.empty() ? static_cast<char>(below(256)) : alphabet[below(alphabet.size())];
        return s;
    }
    // Cases 6 and 7, the containers, can be drawn only while depth is above zero, and their
    // children get one less. That ends the recursion: value(0) is a scalar, and value(4) nests at
    // most four containers.
    json value(int depth) {
        switch (below(depth > 0 ? 8 : 6)) {
            case 0: return nullptr;
            case 1: return chance(50);
            // The generator yields 32 bits, so subtracting 2^31 spreads the result over the whole
            // signed 32-bit range, negative numbers included.
            case 2: return static_cast<std::int64_t>(gen_()) - (1LL << 31);
            // The exponent runs from -100 to 99, which keeps the number below 2^131 and therefore
            // finite. An infinity would be dumped as null and not come back as the same value.
            case 3: return std::ldexp(static_cast<double>(gen_()), static_cast<int>(below(200)) - 100);
            // The bytes are made valid UTF-8 because dump() throws on a string that is not, and
            // the tests dump these values.
            case 4: return utf8_lossy(bytes(12));
            case 5: return pick({"txt", "srt", "vtt", "en", "ggml-tiny.bin", "/tmp/a.wav", "", "files"});
            case 6: {
                json a = json::array();
                for (std::size_t n = below(4); n > 0; --n) a.push_back(value(depth - 1));
                return a;
            }
            default: {
                json o = json::object();
                // A key drawn twice overwrites the earlier member, so the object may end up with
                // fewer members than the loop had rounds.
                for (std::size_t n = below(5); n > 0; --n)
                    o[pick({"files", "language", "model", "formats", "prefer_gpu", "args", "name", "path", "url", "x"})] =
                        value(depth - 1);
                return o;
            }
        }
    }

private:
    std::string pick(std::initializer_list<const char*> options) { return *(options.begin() + below(options.size())); }
    std::mt19937 gen_;
};

// Returning the number of files makes success depend on a fully decoded TranscribeArgs.
std::expected<std::string, std::string> took_transcribe(AppHandle&, TranscribeArgs a) {
    return std::to_string(a.files.size());
}
std::expected<std::string, std::string> took_text(AppHandle&, std::string s) { return s; }

// The rows of the real table, with bodies that only say they were reached.
const std::vector<Command>& decoding_table() {
    static const std::vector<Command> t = {
        command("transcribe", Kind::sync, {"args"}, &took_transcribe),
        command("download_model", Kind::sync, {"name"}, &took_text),
        command("reveal", Kind::sync, {"path"}, &took_text),
    };
    return t;
}

TEST(RandomInput, ArgumentDecodingAnswersEveryValue) {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    Random rnd(kSeed);
    test::RecordingApp app;
    for (int i = 0; i < 3000; ++i) {
        // The bound 3 is the number of rows in decoding_table(). The names are string literals, so
        // data() ends in a NUL and serves as a C string.
        const char* name = decoding_table()[rnd.below(3)].name.data();
        json args = rnd.chance(90) ? json::object({{rnd.chance(50) ? "args" : "name", rnd.value(4)}}) : rnd.value(4);
        // Purely random values seldom have all the members, so some rounds use a nearly correct
        // set in which only three members vary. This takes decoding past the first missing member.
        if (rnd.chance(30)) args = json{{"args", {{"files", rnd.value(2)}, {"language", "en"}, {"model", "m"},
                                                  {"formats", rnd.value(1)}, {"prefer_gpu", rnd.value(0)}}}};
        // An empty optional after dispatch means that the callback never ran. The rows are
        // synchronous, so the answer must be there when dispatch returns. Success is allowed;
        // since the bodies never fail, an error can only come from the arguments.
        std::optional<Result> got;
        dispatch(decoding_table(), app, name, args, [&](Result r) { got = std::move(r); });
        ASSERT_TRUE(got) << args.dump();
        if (!*got) {
            EXPECT_TRUE(got->error().starts_with("invalid args `")) << i << ": " << got->error();
        }
    }
}

TEST(RandomInput, BoundedParseAgreesWithTheParser) {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    Random rnd(kSeed + 1);
    for (int i = 0; i < 3000; ++i) {
        std::string text = rnd.value(6).dump();
        // Damage: cut, splice in brackets or bytes.
        if (rnd.chance(40)) text.resize(rnd.below(text.size() + 1));
        if (rnd.chance(40)) text.insert(rnd.below(text.size() + 1), rnd.bytes(8, "[]{}\",:0a\\"));
        // Up to 699 extra brackets land on both sides of the 512-level limit, so accepted and
        // refused depths both occur.
        if (rnd.chance(10)) text = std::string(rnd.below(700), '[') + text;
        auto bounded = parse_bounded<json>(text);
        // The last argument turns exceptions off, so bad text gives a discarded value to compare.
        json plain = json::parse(text, nullptr, false);
        if (bounded.too_deep) continue;  // the only difference allowed
        EXPECT_EQ(bounded.value.is_discarded(), plain.is_discarded()) << text;
        if (!plain.is_discarded()) {
            EXPECT_EQ(bounded.value, plain) << text;
        }
    }
}

TEST(RandomInput, EngineLinesNeverBreakTheParsers) {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    Random rnd(kSeed + 2);
    for (int i = 0; i < 20000; ++i) {
        // Half of the lines use only characters the parsers look for. The multi-byte characters in
        // that alphabet are drawn byte by byte, so they mostly arrive broken.
        std::string line = rnd.chance(50) ? rnd.bytes(80) : rnd.bytes(60, "progress =%0123456789 -->[]\t\xc2\xa0\xe2\x80\x83");
        if (rnd.chance(20)) line.insert(rnd.below(line.size() + 1), "progress =");
        // The raw bytes go in here, valid UTF-8 or not. NaN is allowed by name because it fails
        // every comparison, the one with 10 included.
        if (auto p = parse_progress(line)) {
            EXPECT_TRUE(std::isnan(*p) || *p >= 10.0f) << line;
        }
        std::string valid = utf8_lossy(line);
        if (auto seg = parse_segment(valid)) {
            EXPECT_TRUE(seg->starts_with('[')) << valid;
            EXPECT_NE(seg->find("-->"), std::string::npos) << valid;
            // Trimming again must change nothing, so the segment was handed over without space at
            // either end.
            EXPECT_EQ(*seg, trim_unicode(*seg));
        }
    }
}

TEST(RandomInput, PipeLinesAreTheBytesSplitAtLineFeeds) {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    Random rnd(kSeed + 3);
    for (int i = 0; i < 200; ++i) {
        std::string bytes;
        for (std::size_t n = rnd.below(40); n > 0; --n) {
            // The long runs of x reach up to nearly three times the line limit, to test the
            // cutting. The other pieces mix carriage returns, line feeds and a byte that is never
            // valid in UTF-8.
            bytes +=
                rnd.chance(5) ? std::string(rnd.below(3 * platform::kMaxLineBytes), 'x') : rnd.bytes(300, "ab\r\n\xff");
            if (rnd.chance(70)) bytes += '\n';
        }
        int fds[2];
        ASSERT_TRUE(test::make_pipe(fds));
        // A pipe holds a limited amount, so writing everything before reading could block forever.
        // While this thread runs it alone draws from rnd; the main thread only reads the pipe and
        // draws again after join().
        std::thread writer([&] {
            for (std::size_t at = 0; at < bytes.size();) {
                // Pieces of 1 to 9000 bytes make the reads end in the middle of lines, and write
                // may take less than asked, so the position advances by what it returned.
                auto n = ::write(fds[1], bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 + rnd.below(9000)));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        platform::PipeReader reader(fds[0]);
        std::vector<std::string> got;
        read_lines(reader, [&](std::string_view l) { got.emplace_back(l); });
        writer.join();

        // What the reader should hand over, computed the plain way.
        std::vector<std::string> expected;
        std::size_t start = 0;
        // A final line feed ends the last line and does not begin an empty one, while empty lines
        // in between count: "a\n\nb\n" gives "a", "" and "b".
        while (start < bytes.size()) {
            std::size_t nl = bytes.find('\n', start);
            std::string line = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            // What exceeds the limit is dropped and does not become another line. A carriage
            // return is removed only from a line that was not cut, and only one: "a\r\r" keeps its
            // first.
            if (line.size() > platform::kMaxLineBytes) line.resize(platform::kMaxLineBytes);
            else if (!line.empty() && line.back() == '\r') line.pop_back();
            expected.push_back(std::move(line));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        ASSERT_EQ(got, expected) << "case " << i;
    }
}

}  // namespace
}  // namespace vx
