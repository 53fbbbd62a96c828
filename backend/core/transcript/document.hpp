#pragma once
// The transcript document Voxtrell owns: what the engine heard, segment by segment and word by
// word, and what a person corrected since. Every transcript format is written from it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx::transcript {

using ojson = nlohmann::ordered_json;

inline constexpr int kDocumentVersion = 1;

// Times are milliseconds from the start of the media.
struct Word {
    std::string text;  // as the engine spelled it, with the space before it
    std::int64_t start = 0;
    std::int64_t end = 0;
    double probability = 1.0;  // how sure the engine was; 1 for words a person typed
};

struct Segment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    // As the engine wrote it, usually with one leading space that subtitles keep.
    std::string text;
    std::optional<std::string> speaker;
    std::vector<Word> words;  // joined, their texts give `text`
};

struct Document {
    std::optional<std::string> language;  // the language the engine detected or was told
    std::vector<Segment> segments;
    // The engine's own description of the run (system, model, parameters), kept for the JSON
    // format; null when unknown.
    ojson engine;
};

ojson to_json(const Document& d);
// A document as to_json writes it, checked: the error names the first part that is wrong.
std::expected<Document, std::string> document_from_json(const ojson& j);

// The engine's full JSON (-ojf). The engine writes its strings without escaping control
// characters and its numbers as C++ streams print them, so the text is mended before parsing.
std::expected<Document, std::string> document_from_engine_json(std::string_view text);

// Words that no longer spell their segment's text (an edit) are matched against the new text:
// words still there keep their timing and probability, new ones share the time between their
// neighbours and count as sure.
void reconcile_words(Segment& s);

}  // namespace vx::transcript
