#pragma once
// The spoken languages the speech engine knows, so that a code it would refuse is caught before any
// file is converted or any engine is started.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vx {

struct SpokenLanguage {
    std::string_view code;  // as the engine's -l takes it: "en", "yue"
    std::string_view name;  // the engine's English name, which it takes too: "english"
};

// whisper.cpp's own table, in its order.
std::span<const SpokenLanguage> spoken_languages();

// "auto", a code or a name of the table, in any case (the engine lowers the case itself).
bool is_known_language(std::string_view language);

// "Unknown language: xx" for a language the engine does not know.
std::expected<void, std::string> check_language(std::string_view language);

}  // namespace vx
