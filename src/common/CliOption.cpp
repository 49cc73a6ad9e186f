/*
 * Turns the command line into calls of option handlers and produces the help text for the same
 * options. AddOption builds a set in which ids and names are unique, and Parse relies on that to
 * find one option for each argument. Parse first matches the whole line, then passes the matches
 * in order to Handle, which splits off the value, checks it against the option's kind and runs the
 * handler. Options must therefore be added before Parse, and one refused option does not keep
 * later ones from being handled.
 */
#include "common/CliOption.h"

#include "common/Log.h"
#include "common/StringUtils.h"

#include <utility>

namespace vela {

const std::string CliOption::ValueSeparator = "=";

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be visible in this file alone.
const char* const kCliParseFailed = "At least one CLI option was incorrect, please review results\n";

namespace {

const char* const kParseFailed = kCliParseFailed;

// The text before the first separator, or the whole argument.
std::string NamePart(const std::string& argument)
{
    // Without a separator find returns npos, and substr then takes everything: "--dir=/data" gives
    // "--dir", while "-h" stays "-h".
    return argument.substr(0, argument.find(CliOption::ValueSeparator));
}

CliOption::Kind KindFor(const std::vector<std::string>& argNames)
{
    if (argNames.empty())
        return CliOption::Kind::NoValue;
    if (argNames.size() == 1 && argNames[0].empty())
        return CliOption::Kind::Boolean;
    return CliOption::Kind::RequiredValue;
}

// Arguments and values come from the user and may hold '%': these messages
// are concatenated and never used as a format.
bool Refuse(const std::string& message)
{
    Log::GetInstance().Add(Log::Level::Error, message);
    return false;
}

} // namespace

// The kind is computed from the member argNames, not from the parameter, which has been moved from
// by then. This works because the struct declares argNames before kind, and members are
// initialised in declaration order.
CliOption::CliOption(std::vector<std::string> names_, std::vector<std::string> argNames_,
                     std::vector<std::string> defaultValues_, std::string description_, uint32_t id_,
                     Handler handler_)
    : names(std::move(names_)), argNames(std::move(argNames_)), defaultValues(std::move(defaultValues_)),
      description(std::move(description_)), id(id_), kind(KindFor(argNames)), handler(std::move(handler_))
{
}

bool CliOption::Handle(const std::string& argument) const
{
    // Calling an empty std::function would throw, so an option without a handler counts as failed.
    if (!handler)
        return false;

    // Only the first separator splits, so a value may hold further ones: "--set=a=b" has the value
    // "a=b".
    const size_t separatorAt = argument.find(ValueSeparator);
    const bool hasSeparator = separatorAt != std::string::npos;
    const std::string name = argument.substr(0, separatorAt);
    const std::string value = hasSeparator ? argument.substr(separatorAt + ValueSeparator.size()) : std::string();

    switch (kind) {
    case Kind::NoValue:
        // The separator decides, not the value: "-h=" is refused although nothing follows it.
        if (hasSeparator)
            return Refuse("Option " + name + " does not take any value");
        break;
    case Kind::RequiredValue:
        // "--dir=" passes with an empty value; rejecting that is left to the handler.
        if (!hasSeparator)
            return Refuse("Option " + name + " requires a value");
        break;
    case Kind::Boolean: {
        bool unused = false;
        if (hasSeparator && !StrToBool(value, unused))
            return Refuse("Option " + name + " requires a boolean value or no value separator");
        break;
    }
    // "--info" and "--info=" both reach the handler as empty text, so it cannot tell them apart.
    case Kind::OptionalValue:
        break;
    }

    // A boolean handler gets the word as written; it does its own conversion.
    const bool ok = handler(value);
    const std::string message = "Handler for option " + name + " was called with value '" + value + "' - ";
    Log::GetInstance().Add(ok ? Log::Level::Info : Log::Level::Error, message + (ok ? "OK" : "ERROR"));
    return ok;
}

bool CliOptionSet::AddOption(const CliOption& option)
{
    if (option.names.empty()) {
        LogError("Cannot add option, no names given");
        return false;
    }
    // A boolean option has one argument name, the empty one, so it needs exactly one default
    // value; an option that takes no value needs both lists empty.
    if (option.argNames.size() != option.defaultValues.size()) {
        LogError("Number of arguments and default values don't match");
        return false;
    }
    for (const auto& existing : options) {
        if (existing.id == option.id) {
            LogError("Cannot add option, the ID %u already taken", option.id);
            return false;
        }
    }

    options.push_back(option);
    // Every option against every later one; only the newcomer can clash with
    // the others, but the whole set is checked so that no clash ever stays.
    // Equal names inside one option are harmless: the first match wins.
    for (size_t i = 0; i < options.size(); ++i) {
        for (size_t j = i + 1; j < options.size(); ++j) {
            for (const auto& a : options[i].names) {
                for (const auto& b : options[j].names) {
                    if (a == b) {
                        const std::string clash = a;
                        // The newcomer is the last element, so removing it restores the set as it
                        // was. The reference b may point into the removed option, hence the return
                        // before the loops go on.
                        options.pop_back();
                        LogError("Cannot add option, conflict on '%s' detected", clash.c_str());
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

bool CliOptionSet::Parse(int argc, const char* const* argv)
{
    // Match everything first: an unknown argument stops the parse before any
    // handler has changed the application's settings.
    std::vector<std::pair<const CliOption*, std::string>> matched;
    // argv[0] is the program's name. A null argv or a line without arguments matches nothing and
    // the parse succeeds; a null entry is looked up as the empty name.
    for (int i = 1; argv && i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        const std::string name = NamePart(argument);
        const CliOption* found = nullptr;
        for (const auto& option : options) {
            for (const auto& candidate : option.names) {
                if (candidate == name) {
                    // This points into the options vector, so a handler must not add to the same
                    // set: a reallocation would leave the matches still to be handled dangling.
                    found = &option;
                    break;
                }
            }
            if (found)
                break;
        }
        if (!found) {
            LogError("Unknown option discovered in input: '%s'", argument.c_str());
            LogError("%s", kParseFailed);
            return false;
        }
        matched.emplace_back(found, argument);
    }

    // Both lists are replaced only once every argument has been matched; an unknown argument
    // returns earlier and leaves them untouched.
    usedOptions.clear();
    failedOptions.clear();
    bool ok = true;
    for (const auto& [option, argument] : matched) {
        // An option given twice is handled twice and listed twice, each time as a copy.
        usedOptions.push_back(*option);
        if (!option->Handle(argument)) {
            failedOptions.push_back(*option);
            ok = false;
        }
    }
    if (!ok)
        LogError("%s", kParseFailed);
    return ok;
}

std::string CliOptionsHelp(const std::vector<CliOption>& options, bool withNotes)
{
    std::string text;
    if (withNotes) {
        text += "Notes\n";
        text += "-----\n";
        text += "\n";
        text += "  Valid boolean values are not case-sensitive:\n";
        text += "    - false, 0, off, no\n";
        text += "    - true, 1, on, yes\n";
        text += "    - or no value separator and no value to use default value\n";
        text += "\n";
        text += "Options\n";
        text += "-------\n";
    }

    for (const auto& option : options) {
        text += "\n";

        text += "  ";
        // Names "-d" and "--dir" with the argument name "directory" give "-d|--dir=<directory>".
        text += JoinStrings(option.names, '|');
        switch (option.kind) {
        case CliOption::Kind::NoValue:
            break;
        case CliOption::Kind::RequiredValue: {
            // The separator outside the brackets: "=<directory>", "=<a>,<b>".
            std::vector<std::string> bracketed;
            for (const auto& argName : option.argNames)
                bracketed.push_back("<" + argName + ">");
            text += CliOption::ValueSeparator + JoinStrings(bracketed, ',');
            break;
        }
        case CliOption::Kind::Boolean:
            // Inside them: the separator and the value are optional together.
            text += "<" + CliOption::ValueSeparator + "boolean>";
            break;
        case CliOption::Kind::OptionalValue:
            text += "<" + CliOption::ValueSeparator + JoinStrings(option.argNames, ',') + ">";
            break;
        }
        text += "\n";

        text += "    ";
        // Each line feed in the description is followed by the same indentation, so that a text of
        // several lines stays aligned under its option.
        for (const char c : option.description) {
            text += c;
            if (c == '\n')
                text += "    ";
        }
        if (!option.defaultValues.empty())
            text += "\n    Default value is '" + JoinStrings(option.defaultValues, ',') + "'.";
        text += "\n";
    }
    return text;
}

} // namespace vela
