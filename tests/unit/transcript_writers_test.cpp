// The transcript document and the files written from it: the engine's own bytes for what nobody
// edited, and exact files for each kind of correction.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "transcript/document.hpp"
#include "transcript/writers.hpp"
#include "transcript/zip.hpp"
#include "transcription_fixture.hpp"

namespace vx::transcript {
namespace {

// Checks a transcript on its way in and out. Engine JSON from the fixture folder is read by
// `document_from_engine_json`, rendered again and compared byte for byte with the files stored
// beside it. Editor JSON starts from `base_document()`, is changed by a case's lambda, read by
// `document_from_json` and then either written in five formats or refused with an exact message.
// The remaining tests cover the checksum and the HTML page.
const fs::path kEngineOutput = fs::path(VOXTRELL_SOURCE_DIR) / "tests/fixtures/engine-output";

// Returns a value, so it cannot use gtest's ASSERT macros, which need a void function. A failed
// read is recorded and an empty document handed back; a caller that indexes segments must check
// first.
Document engine_document(const std::string& clip) {
    auto d = document_from_engine_json(test::read_file(kEngineOutput / (clip + ".json")));
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Document{};
}

struct EngineCase {
    const char* name;
    const char* clip;
    const char* format;
};

class EngineBytes : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineBytes, UneditedDocumentWritesWhatTheEngineWrote) {
    const auto& c = GetParam();
    auto written = render(engine_document(c.clip), c.format);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, test::read_file(kEngineOutput / (std::string(c.clip) + "." + c.format)));
}

// A new clip needs its JSON and, for each format listed here, a reference file with the same stem
// in the fixture folder.
INSTANTIATE_TEST_SUITE_P(Cases, EngineBytes,
                         ::testing::Values(EngineCase{"EnglishTxt", "en", "txt"}, EngineCase{"EnglishSrt", "en", "srt"},
                                           EngineCase{"EnglishVtt", "en", "vtt"}, EngineCase{"EnglishLrc", "en", "lrc"},
                                           EngineCase{"EnglishCsv", "en", "csv"}, EngineCase{"GermanTxt", "de", "txt"},
                                           EngineCase{"GermanSrt", "de", "srt"}, EngineCase{"GermanVtt", "de", "vtt"},
                                           EngineCase{"GermanLrc", "de", "lrc"}, EngineCase{"GermanCsv", "de", "csv"}),
                         test::CaseName());

TEST(EngineDocument, WordsSpellTheirSegmentAndKeepTheEnginesTiming) {
    for (const char* clip : {"en", "de"}) {
        const Document d = engine_document(clip);
        ASSERT_FALSE(d.segments.empty()) << clip;
        const ojson engine = ojson::parse(test::read_file(kEngineOutput / (std::string(clip) + ".json")));
        EXPECT_EQ(d.language, engine["result"]["language"].get<std::string>());
        // The counts must agree before the loop, which uses one index for both lists; reading past
        // a const JSON array is undefined.
        ASSERT_EQ(d.segments.size(), engine["transcription"].size());
        for (std::size_t i = 0; i < d.segments.size(); ++i) {
            const auto& s = d.segments[i];
            const auto& e = engine["transcription"][i];
            EXPECT_EQ(s.start, e["offsets"]["from"].get<std::int64_t>());
            EXPECT_EQ(s.end, e["offsets"]["to"].get<std::int64_t>());
            // The words are joined without a separator, which works because a word carries its own
            // leading space: " Hello" and " there." give " Hello there."
            std::string spelled;
            for (const auto& w : s.words) {
                spelled += w.text;
                EXPECT_TRUE(w.start >= s.start && w.start <= w.end && w.end <= s.end) << clip << " " << w.text;
                EXPECT_TRUE(w.probability >= 0 && w.probability <= 1);
                EXPECT_FALSE(w.text.starts_with("[_")) << "special tokens are no words";
            }
            EXPECT_EQ(spelled, s.text);
        }
    }
}

TEST(EngineDocument, OurJsonReadsBackAsTheSameDocument) {
    for (const char* clip : {"en", "de"}) {
        const Document d = engine_document(clip);
        const std::string text = write_json(d);
        // With exceptions off, bad text parses to a discarded value, so broken output becomes a
        // failed check instead of an exception.
        ASSERT_FALSE(ojson::parse(text, nullptr, false).is_discarded()) << "valid JSON";
        auto again = document_from_engine_json(text);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(to_json(*again), to_json(d));
        // The engine's description of the run is kept, member for member.
        const ojson engine = ojson::parse(test::read_file(kEngineOutput / (std::string(clip) + ".json")));
        EXPECT_EQ(ojson::parse(text)["model"], engine["model"]);
        EXPECT_EQ(ojson::parse(text)["params"], engine["params"]);
    }
}

TEST(EngineDocument, OurDocumentJsonRoundTrips) {
    const Document d = engine_document("de");
    // Goes through text rather than handing the value over, so number formatting and string
    // escaping are part of the trip.
    auto again = document_from_json(ojson::parse(to_json(d).dump()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(to_json(*again), to_json(d));
    EXPECT_EQ(to_json(d)["version"], 1);
}

// The engine writes strings unescaped and non-finite floats as words; neither stops the reading.
TEST(EngineDocument, ReadsWhatTheEngineWritesRaw) {
    // Once C++ has resolved its escapes, the JSON strings hold a real line break, a real tab and
    // the lone byte 0xFF, which is not valid UTF-8. Strict JSON allows none of these inside a
    // string, nor `-nan` and `inf` as numbers. The quotes remain properly escaped.
    const std::string raw =
        "{\n\t\"result\": {\"language\": \"en\"},\n\t\"transcription\": [\n\t\t{\n"
        "\t\t\t\"offsets\": {\"from\": 0, \"to\": 1500},\n"
        "\t\t\t\"text\": \" two\nlines \xff\tand \\\"quotes\\\"\",\n"
        "\t\t\t\"tokens\": [\n"
        "\t\t\t\t{\"text\": \"[_BEG_]\", \"offsets\": {\"from\": 0, \"to\": 0}, \"p\": 0.9},\n"
        "\t\t\t\t{\"text\": \" two\nlines \xff\tand \\\"quotes\\\"\", \"offsets\": {\"from\": 0, \"to\": 1400}, \"p\": "
        "-nan, \"t_dtw\": inf}\n"
        "\t\t\t]\n\t\t}\n\t]\n}\n";
    auto d = document_from_engine_json(raw);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->segments.size(), 1u);
    // The line break and tab survive, while the bad byte turns into EF BF BD, the UTF-8 form of
    // the replacement character U+FFFD.
    EXPECT_EQ(d->segments[0].text, " two\nlines \xEF\xBF\xBD\tand \"quotes\"");
    ASSERT_EQ(d->segments[0].words.size(), 1u);
    EXPECT_EQ(d->segments[0].words[0].end, 1400);
    // A probability of `-nan` becomes 1.0, which keeps the value inside the range of 0 to 1.
    EXPECT_EQ(d->segments[0].words[0].probability, 1.0);
}

TEST(EngineDocument, WhatIsNoEngineOutputIsAnError) {
    // Nothing at all, an array for an object, a number for a list, and deep nesting. The last must
    // come back as an error too, where a reader recursing once per bracket could run out of stack.
    for (const std::string& bad : std::vector<std::string>{"", "[]", "{\"transcription\": 3}", std::string(100000, '[')})
        EXPECT_FALSE(document_from_engine_json(bad)) << bad.substr(0, 20);
}

// A small document as the editor sends it: " Hello there." (2 words), " Second one." (2 words).
ojson base_document() {
    // The second segment ends past a minute, so its end needs the minutes field: 61500 ms is
    // 00:01:01,500. In both segments the words spell the text exactly. A call parses anew, so one
    // case's edit cannot reach another.
    return ojson::parse(R"({"version": 1, "language": "en", "segments": [
      {"start": 0, "end": 2000, "text": " Hello there.", "speaker": null, "words": [
        {"text": " Hello", "start": 0, "end": 900, "probability": 0.9},
        {"text": " there.", "start": 900, "end": 2000, "probability": 0.4}]},
      {"start": 2000, "end": 61500, "text": " Second one.", "speaker": null, "words": [
        {"text": " Second", "start": 2000, "end": 3000, "probability": 0.8},
        {"text": " one.", "start": 3000, "end": 61500, "probability": 0.7}]}], "engine": null})");
}

// `edit` gets the segments array alone and changes it in place. The strings are filled by
// position, so swapping two would compare the wrong formats.
struct EditCase {
    const char* name;
    std::function<void(ojson&)> edit;
    std::string txt, srt, vtt, lrc, csv;
};

class Edits : public ::testing::TestWithParam<EditCase> {};

TEST_P(Edits, GiveExactFiles) {
    ojson j = base_document();
    GetParam().edit(j["segments"]);
    auto d = document_from_json(j);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(write_txt(*d), GetParam().txt);
    EXPECT_EQ(write_srt(*d), GetParam().srt);
    EXPECT_EQ(write_vtt(*d), GetParam().vtt);
    EXPECT_EQ(write_lrc(*d), GetParam().lrc);
    EXPECT_EQ(write_csv(*d), GetParam().csv);
}

// The writers treat the same text differently. Plain text drops the leading space, the others keep
// it. SRT uses a decimal comma, VTT a point and LRC hundredths: 900 ms is 00:00:00,900,
// 00:00:00.900 and 00:00.90. CSV keeps raw milliseconds and doubles quotes. A blank segment is
// skipped and the SRT numbers close up. A blank line would end a cue, so SRT and VTT reduce three
// line breaks to one and drop the last; plain text and LRC put a space for each, and CSV keeps
// them inside its quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Edits,
    ::testing::Values(
        EditCase{
            "Unedited", [](ojson&) {}, "Hello there.\nSecond one.\n",
            "1\n00:00:00,000 --> 00:00:02,000\n Hello there.\n\n2\n00:00:02,000 --> 00:01:01,500\n Second one.\n\n",
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n Hello there.\n\n00:00:02.000 --> 00:01:01.500\n Second one.\n\n",
            "[by:whisper.cpp]\n[00:00.00] Hello there.\n[00:02.00] Second one.\n",
            "start,end,text\n0,2000,\" Hello there.\"\n2000,61500,\" Second one.\"\n"},
        EditCase{"TextWithQuotes", [](ojson& s) { s[1]["text"] = " Second \"best\" one."; },
                 "Hello there.\nSecond \"best\" one.\n",
                 "1\n00:00:00,000 --> 00:00:02,000\n Hello there.\n\n2\n00:00:02,000 --> 00:01:01,500\n Second "
                 "\"best\" one.\n\n",
                 "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n Hello there.\n\n00:00:02.000 --> 00:01:01.500\n Second "
                 "\"best\" one.\n\n",
                 "[by:whisper.cpp]\n[00:00.00] Hello there.\n[00:02.00] Second \"best\" one.\n",
                 "start,end,text\n0,2000,\" Hello there.\"\n2000,61500,\" Second \"\"best\"\" one.\"\n"},
        EditCase{"Split",
                 [](ojson& s) {
                     // Copied before the first segment is cut down, because the second half still
                     // needs the original end of 2000 and its word.
                     ojson second = s[0];
                     s[0]["text"] = " Hello";
                     s[0]["end"] = 900;
                     s[0]["words"].erase(1);
                     second["text"] = " there.";
                     second["start"] = 900;
                     second["words"].erase(0);
                     s.insert(s.begin() + 1, second);
                 },
                 "Hello\nthere.\nSecond one.\n",
                 "1\n00:00:00,000 --> 00:00:00,900\n Hello\n\n2\n00:00:00,900 --> 00:00:02,000\n "
                 "there.\n\n3\n00:00:02,000 --> "
                 "00:01:01,500\n Second one.\n\n",
                 "WEBVTT\n\n00:00:00.000 --> 00:00:00.900\n Hello\n\n00:00:00.900 --> 00:00:02.000\n "
                 "there.\n\n00:00:02.000 --> "
                 "00:01:01.500\n Second one.\n\n",
                 "[by:whisper.cpp]\n[00:00.00] Hello\n[00:00.90] there.\n[00:02.00] Second one.\n",
                 "start,end,text\n0,900,\" Hello\"\n900,2000,\" there.\"\n2000,61500,\" Second one.\"\n"},
        EditCase{"Merge",
                 [](ojson& s) {
                     s[0]["text"] = " Hello there. Second one.";
                     s[0]["end"] = 61500;
                     // The words are copied before `erase`, since the loop refers into the segment
                     // about to go. Joined, the four words spell the merged text.
                     for (auto& w : s[1]["words"])
                         s[0]["words"].push_back(w);
                     s.erase(1);
                 },
                 "Hello there. Second one.\n", "1\n00:00:00,000 --> 00:01:01,500\n Hello there. Second one.\n\n",
                 "WEBVTT\n\n00:00:00.000 --> 00:01:01.500\n Hello there. Second one.\n\n",
                 "[by:whisper.cpp]\n[00:00.00] Hello there. Second one.\n",
                 "start,end,text\n0,61500,\" Hello there. Second one.\"\n"},
        EditCase{
            "Speaker",
            [](ojson& s) {
                // With speakers set, CSV gains a `speaker` column that its header lacks when both
                // are null. The comma in the second name shows why that field is quoted.
                s[0]["speaker"] = "Anna";
                s[1]["speaker"] = "Ben, Jr.";
            },
            "(Anna) Hello there.\n(Ben, Jr.) Second one.\n",
            "1\n00:00:00,000 --> 00:00:02,000\n(Anna) Hello there.\n\n2\n00:00:02,000 --> 00:01:01,500\n(Ben, Jr.) "
            "Second one.\n\n",
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n<v Anna> Hello there.\n\n00:00:02.000 --> 00:01:01.500\n<v Ben, "
            "Jr.> Second one.\n\n",
            "[by:whisper.cpp]\n[00:00.00](Anna) Hello there.\n[00:02.00](Ben, Jr.) Second one.\n",
            "start,end,speaker,text\n0,2000,\"Anna\",\" Hello there.\"\n2000,61500,\"Ben, Jr.\",\" Second one.\"\n"},
        EditCase{"NonAscii", [](ojson& s) { s[0]["text"] = " Grüße aus München — 日本."; },
                 "Grüße aus München — 日本.\nSecond one.\n",
                 "1\n00:00:00,000 --> 00:00:02,000\n Grüße aus München — 日本.\n\n2\n00:00:02,000 --> 00:01:01,500\n "
                 "Second one.\n\n",
                 "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n Grüße aus München — 日本.\n\n00:00:02.000 --> "
                 "00:01:01.500\n Second one.\n\n",
                 "[by:whisper.cpp]\n[00:00.00] Grüße aus München — 日本.\n[00:02.00] Second one.\n",
                 "start,end,text\n0,2000,\" Grüße aus München — 日本.\"\n2000,61500,\" Second one.\"\n"},
        EditCase{"EmptySegmentIsLeftOut", [](ojson& s) { s[0]["text"] = " "; }, "Second one.\n",
                 "1\n00:00:02,000 --> 00:01:01,500\n Second one.\n\n",
                 "WEBVTT\n\n00:00:02.000 --> 00:01:01.500\n Second one.\n\n",
                 "[by:whisper.cpp]\n[00:02.00] Second one.\n", "start,end,text\n2000,61500,\" Second one.\"\n"},
        EditCase{
            "LineBreaksKeepCuesWhole", [](ojson& s) { s[1]["text"] = " Second\n\n\none.\n"; },
            "Hello there.\nSecond   one. \n",
            "1\n00:00:00,000 --> 00:00:02,000\n Hello there.\n\n2\n00:00:02,000 --> 00:01:01,500\n Second\none.\n\n",
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n Hello there.\n\n00:00:02.000 --> 00:01:01.500\n "
            "Second\none.\n\n",
            "[by:whisper.cpp]\n[00:00.00] Hello there.\n[00:02.00] Second   one. \n",
            "start,end,text\n0,2000,\" Hello there.\"\n2000,61500,\" Second\n\n\none.\n\"\n"}),
    test::CaseName());

TEST(Edits, ACorrectedWordIsSureAndTheOthersKeepTheirTiming) {
    ojson j = base_document();
    // Changes the text but leaves the words as they were, so the reader has to match the new text
    // with the old words.
    j["segments"][0]["text"] = " Hello, dear there.";
    auto d = document_from_json(j);
    ASSERT_TRUE(d) << d.error();
    const auto& w = d->segments[0].words;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].text, " Hello,");
    EXPECT_EQ(w[0].probability, 1.0);
    EXPECT_EQ(w[1].text, " dear");
    EXPECT_EQ(w[2].text, " there.");
    // This word is unchanged in the text, so it keeps its start and its 0.4 although another was
    // put in before it.
    EXPECT_EQ(w[2].start, 900);
    EXPECT_EQ(w[2].probability, 0.4);
    // The two words before it must fit into the old 0 to 900 without overlapping; where one gives
    // way to the other is left open.
    EXPECT_EQ(w[0].start, 0);
    EXPECT_LE(w[1].end, 900);
    EXPECT_LE(w[0].end, w[1].start);
}

// Unlike in `EditCase`, `edit` gets the whole document, so it can damage the version or remove the
// segments.
struct BadDocument {
    const char* name;
    std::function<void(ojson&)> edit;
    std::string error;
};

class BadDocuments : public ::testing::TestWithParam<BadDocument> {};

TEST_P(BadDocuments, AreRefusedWithTheirReason) {
    ojson j = base_document();
    GetParam().edit(j);
    auto d = document_from_json(j);
    ASSERT_FALSE(d);
    // The message is compared in full. It counts from 1, so `segments[1]` and `words[0]` are
    // reported as segment 2, word 1.
    EXPECT_EQ(d.error(), GetParam().error);
}

// Each case changes one member of a valid document, so the reason can come from nothing else. An
// end of 10 fails because segment 2 starts at 2000; 1.5 lies after its start of 0 and fails for
// not being whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDocuments,
    ::testing::Values(
        BadDocument{"OtherVersion", [](ojson& j) { j["version"] = 2; }, "The transcript is not of version 1"},
        BadDocument{"NoSegments", [](ojson& j) { j.erase("segments"); }, "The transcript has no segments"},
        BadDocument{"EndsBeforeStart", [](ojson& j) { j["segments"][1]["end"] = 10; },
                    "The transcript's segment 2 ends before it starts"},
        BadDocument{"NegativeTime", [](ojson& j) { j["segments"][0]["start"] = -5; },
                    "The transcript's segment 1 has no valid `start` (whole milliseconds)"},
        BadDocument{"FractionalTime", [](ojson& j) { j["segments"][0]["end"] = 1.5; },
                    "The transcript's segment 1 has no valid `end` (whole milliseconds)"},
        BadDocument{"TextNotString", [](ojson& j) { j["segments"][0]["text"] = 7; },
                    "The transcript's segment 1 has no text"},
        BadDocument{"SpeakerNotText", [](ojson& j) { j["segments"][0]["speaker"] = {1}; },
                    "The transcript's segment 1 has a speaker that is not text"},
        BadDocument{"ProbabilityAboveOne", [](ojson& j) { j["segments"][1]["words"][0]["probability"] = 3; },
                    "The transcript's segment 2, word 1 has a probability outside 0 to 1"}),
    test::CaseName());

// The usual check value for ZIP's CRC-32; a wrong polynomial, bit order or final inversion would
// give another number.
TEST(Zip, Crc32OfTheCheckString) { EXPECT_EQ(crc32("123456789"), 0xCBF43926u); }

TEST(Export, HtmlEscapesEveryText) {
    ojson j = base_document();
    j["segments"][0]["text"] = " <script>alert('x')</script> & \"more\"";
    j["segments"][0]["speaker"] = "<b>Eve</b>";
    auto d = document_from_json(j);
    ASSERT_TRUE(d);
    const std::string html = write_html(*d, {.timestamps = true, .speakers = true, .title = "a<b>.mp3"});
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // This holds for the whole page, so the writer cannot use a plain b tag in its own markup
    // without failing here.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The ampersand has to be replaced first or in a single pass; done last, it would escape the
    // entities already made for the brackets.
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos);
    EXPECT_NE(html.find("<title>a&lt;b&gt;.mp3</title>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"time\">00:00:02</span>"), std::string::npos);
    const std::string plain = write_html(*d, {.timestamps = false, .speakers = false, .title = "t"});
    // The name stands nowhere but in the speaker field, so finding it would mean the speaker was
    // written despite the option.
    EXPECT_EQ(plain.find("class=\"time\""), std::string::npos);
    EXPECT_EQ(plain.find("Eve"), std::string::npos);
}

}  // namespace
}  // namespace vx::transcript
