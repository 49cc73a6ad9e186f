#pragma once

#include <string>
#include <vector>

namespace vela {

// Boolean words accepted on the command line: "0", "false", "off", "no" and
// "1", "true", "on", "yes", in any letter case. Returns false and leaves `out`
// untouched for anything else, the empty text included.
bool StrToBool(const std::string& text, bool& out);

// `text` with every letter lower-cased (tolower in the default locale).
std::string ToLower(std::string text);

// Items joined with `separator` between them; an empty list gives "".
std::string JoinStrings(const std::vector<std::string>& list, char separator);

// Process-wide constant strings, created before main runs.
extern const std::string kKsfExtension;  // ".ksf"
extern const std::string kTiffExtension; // ".tiff"
extern const std::string kCsvExtension;  // ".csv"

} // namespace vela
