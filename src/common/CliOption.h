#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vela {

// One command-line option: a bare name ("-h") or a name, "=" and a value
// ("--dir=/data"). The kind follows from the argument names: none gives
// NoValue, a single empty name gives Boolean, anything else RequiredValue.
// OptionalValue (a value that may be left out, "--info" or "--info=json")
// is chosen with WithOptionalValue.
struct CliOption {
    enum class Kind : int32_t {
        NoValue = 0,
        RequiredValue = 1,
        Boolean = 2,
        OptionalValue = 3,
    };
    using Handler = std::function<bool(const std::string& value)>;

    // "=", between name and value.
    static const std::string ValueSeparator;

    std::vector<std::string> names;
    std::vector<std::string> argNames;
    // Shown in the help text only; the application's own initial settings
    // are the defaults.
    std::vector<std::string> defaultValues;
    std::string description;
    uint32_t id = 0;
    Kind kind = Kind::NoValue;
    Handler handler;

    CliOption() = default;
    CliOption(std::vector<std::string> names, std::vector<std::string> argNames,
              std::vector<std::string> defaultValues, std::string description, uint32_t id, Handler handler);

    // This option with its one value optional: without a separator the
    // handler gets the empty text.
    CliOption WithOptionalValue() const
    {
        CliOption copy = *this;
        copy.kind = Kind::OptionalValue;
        return copy;
    }

    // Checks one argument against the option's kind and calls the handler
    // with its value text; every outcome is logged.
    bool Handle(const std::string& argument) const;
};

// The options an application declares, and what the last parse made of the
// command line.
struct CliOptionSet {
    std::vector<CliOption> options;
    std::vector<CliOption> usedOptions;
    std::vector<CliOption> failedOptions;

    // Validates and appends a copy; false (logged) for an option without
    // names, argument names and defaults of different counts, a taken id or
    // a name clash.
    bool AddOption(const CliOption& option);

    // Matches argv[1] ... argv[argc - 1] to the options and handles them in
    // order; true when every argument was known and accepted.
    bool Parse(int argc, const char* const* argv);
};

// The summary logged after the lines of refused options.
extern const char* const kCliParseFailed;

// The help text of `options`, with the notes on boolean values and the
// headings when `withNotes`.
std::string CliOptionsHelp(const std::vector<CliOption>& options, bool withNotes);

} // namespace vela
