/*
 * Small text helpers that work on copies or read-only input; the boolean parser relies on the
 * lower-casing helper to match its table.
 */
#include "common/StringUtils.h"

#include <cctype>
#include <unordered_map>

namespace vela {

const std::string kKsfExtension = ".ksf";
const std::string kTiffExtension = ".tiff";
const std::string kCsvExtension = ".csv";

bool StrToBool(const std::string& text, bool& out)
{
    if (text.empty())
        return false;

    // A function-local static is initialised once, safely against concurrent
    // first callers.
    static const std::unordered_map<std::string, bool> words = {
        {"0", false}, {"false", false}, {"off", false}, {"no", false},
        {"1", true},  {"true", true},   {"on", true},   {"yes", true},
    };

    // The table holds lower-case keys only, so "YES" is looked up as "yes".
    const auto it = words.find(ToLower(text));
    if (it == words.end())
        return false;
    out = it->second;
    return true;
}

std::string ToLower(std::string text)
{
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // unsigned cast.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string JoinStrings(const std::vector<std::string>& list, char separator)
{
    std::string result;
    for (const auto& item : list) {
        result += item;
        result += separator;
    }
    // Drops the separator after the last item; pop_back on an empty string would be undefined.
    if (!list.empty())
        result.pop_back();
    return result;
}

} // namespace vela
