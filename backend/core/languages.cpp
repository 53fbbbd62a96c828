/*
 * Decides whether a language given as text is one the engine takes, and hands out the table behind
 * that decision. One constant table of code and name pairs serves both the listing and the check,
 * so a row added there is listed and accepted at once. The check returns its verdict as a bool or,
 * for callers that report errors, as an expected carrying a message. Nothing here changes after
 * start-up, so calls need no order.
 */
#include "languages.hpp"

#include <algorithm>
#include <array>

namespace vx {

namespace {

// The engine's language table (its codes and names are what its -l accepts).
constexpr std::array<SpokenLanguage, 100> kLanguages = {{
    {"en", "english"},        {"zh", "chinese"},       {"de", "german"},    {"es", "spanish"},    {"ru", "russian"},
    {"ko", "korean"},         {"fr", "french"},        {"ja", "japanese"},  {"pt", "portuguese"}, {"tr", "turkish"},
    {"pl", "polish"},         {"ca", "catalan"},       {"nl", "dutch"},     {"ar", "arabic"},     {"sv", "swedish"},
    {"it", "italian"},        {"id", "indonesian"},    {"hi", "hindi"},     {"fi", "finnish"},    {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},     {"el", "greek"},     {"ms", "malay"},      {"cs", "czech"},
    {"ro", "romanian"},       {"da", "danish"},        {"hu", "hungarian"}, {"ta", "tamil"},      {"no", "norwegian"},
    {"th", "thai"},           {"ur", "urdu"},          {"hr", "croatian"},  {"bg", "bulgarian"},  {"lt", "lithuanian"},
    {"la", "latin"},          {"mi", "maori"},         {"ml", "malayalam"}, {"cy", "welsh"},      {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},       {"lv", "latvian"},   {"bn", "bengali"},    {"sr", "serbian"},
    {"az", "azerbaijani"},    {"sl", "slovenian"},     {"kn", "kannada"},   {"et", "estonian"},   {"mk", "macedonian"},
    {"br", "breton"},         {"eu", "basque"},        {"is", "icelandic"}, {"hy", "armenian"},   {"ne", "nepali"},
    {"mn", "mongolian"},      {"bs", "bosnian"},       {"kk", "kazakh"},    {"sq", "albanian"},   {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},       {"pa", "punjabi"},   {"si", "sinhala"},    {"km", "khmer"},
    {"sn", "shona"},          {"yo", "yoruba"},        {"so", "somali"},    {"af", "afrikaans"},  {"oc", "occitan"},
    {"ka", "georgian"},       {"be", "belarusian"},    {"tg", "tajik"},     {"sd", "sindhi"},     {"gu", "gujarati"},
    {"am", "amharic"},        {"yi", "yiddish"},       {"lo", "lao"},       {"uz", "uzbek"},      {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},        {"tk", "turkmen"},   {"nn", "nynorsk"},    {"mt", "maltese"},
    {"sa", "sanskrit"},       {"lb", "luxembourgish"}, {"my", "myanmar"},   {"bo", "tibetan"},    {"tl", "tagalog"},
    {"mg", "malagasy"},       {"as", "assamese"},      {"tt", "tatar"},     {"haw", "hawaiian"},  {"ln", "lingala"},
    {"ha", "hausa"},          {"ba", "bashkir"},       {"jw", "javanese"},  {"su", "sundanese"},  {"yue", "cantonese"},
}};

// Whole strings must match, not prefixes: "EN" equals "en", but "en" does not equal "english".
// Only A-Z are folded, independent of the locale; other bytes, spaces included, must be identical.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it. "auto" is not among its entries.
std::span<const SpokenLanguage> spoken_languages() { return kLanguages; }

// Takes a code or a name, so "DE" and "German" both pass. Nothing is trimmed: " de" fails, and so
// does empty text.
bool is_known_language(std::string_view language) {
    // "auto" has no row in the table, so without this line it would be refused.
    if (same_ignoring_case(language, "auto")) return true;
    return std::ranges::any_of(kLanguages, [&](const SpokenLanguage& l) {
        return same_ignoring_case(language, l.code) || same_ignoring_case(language, l.name);
    });
}

std::expected<void, std::string> check_language(std::string_view language) {
    if (is_known_language(language)) return {};
    // The text is quoted as the caller gave it, with its case unchanged.
    return std::unexpected("Unknown language: " + std::string(language));
}

}  // namespace vx
