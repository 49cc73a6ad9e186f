/*
 * Checks which words StrToBool takes and that a refusal leaves its output alone, and where
 * JoinStrings puts separators.
 */
#include "common/StringUtils.h"

#include <gtest/gtest.h>

using namespace vela;

TEST(StrToBool, AcceptsTheEightWordsInAnyCase)
{
    struct Case {
        const char* text;
        bool accepted;
        bool value;
    } cases[] = {
        {"0", true, false},   {"false", true, false}, {"OFF", true, false},  {"No", true, false},
        {"1", true, true},    {"TRUE", true, true},   {"On", true, true},    {"yEs", true, true},
        {"", false, false},   {"maybe", false, false}, {"2", false, false},  {" yes", false, false},
        {"yes ", false, false}, {"tru", false, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected value also exposes an accepted word that
        // writes nothing: "TRUE" begins at false.
        bool out = !c.value; // a marker that must survive a refusal
        const bool marker = out;
        EXPECT_EQ(StrToBool(c.text, out), c.accepted) << c.text;
        EXPECT_EQ(out, c.accepted ? c.value : marker) << c.text;
    }
}

// Empty items count too, so two empty strings give one comma.
TEST(JoinStrings, PutsTheSeparatorBetweenItems)
{
    EXPECT_EQ(JoinStrings({}, '|'), "");
    EXPECT_EQ(JoinStrings({"a"}, '|'), "a");
    EXPECT_EQ(JoinStrings({"-h", "--help", "/?"}, '|'), "-h|--help|/?");
    EXPECT_EQ(JoinStrings({"", ""}, ','), ",");
}
