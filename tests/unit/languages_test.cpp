// The spoken languages the engine takes, checked before any work.
#include <gtest/gtest.h>

#include "languages.hpp"

namespace vx {
namespace {

TEST(SpokenLanguages, CodesAndNamesTheEngineTakesInAnyCase) {
    struct Case {
        const char* language;
        bool known;
    } const cases[] = {
        {"auto", true},   {"AUTO", true},           {"en", true},  {"De", true}, {"yue", true},  {"haw", true},
        {"german", true}, {"Haitian Creole", true}, {"xx", false}, {"", false},  {"deu", false}, {"en ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_known_language(c.language), c.known) << '"' << c.language << '"';
    EXPECT_EQ(spoken_languages().size(), 100u);  // whisper.cpp's table: ids 0 to 99
    auto refused = check_language("xx");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown language: xx");
    EXPECT_TRUE(check_language("fr"));
}

}  // namespace
}  // namespace vx
