// The command-line option framework: declaring options, matching and
// handling arguments, and rendering the help text.
#include "common/CliOption.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vela;
using Level = Log::Level;
using Kind = CliOption::Kind;

namespace {

// Sees only what is logged after it is made: lines still queued from
// earlier work are delivered before it registers.
struct FreshFlush {
    // Flush returns once what was queued has been delivered, or gives up after a bounded wait; its
    // result is ignored here.
    FreshFlush() { Log::GetInstance().Flush(); }
};
// Bases are constructed left to right, so the flush has ended before the capturing base is built.
// With the two swapped, a line still queued by an earlier test could land in this capture and
// break the exact comparisons below.
struct LogCapture : private FreshFlush, public vela::test::LogCapture {};

// The line feed at the end is part of the logged message, and the tests compare the whole text
// with it.
const std::string kSummary = "At least one CLI option was incorrect, please review results\n";

// What a handler saw: every value it was called with, in order.
struct Calls {
    std::vector<std::string> values;
    // The returned function keeps a pointer to this object, so a Calls must stay in place for as
    // long as an option holding the handler can be used. The value is recorded before the result
    // is returned, so a handler told to fail still shows that it was reached.
    CliOption::Handler Handler(bool result = true)
    {
        return [this, result](const std::string& value) {
            values.push_back(value);
            return result;
        };
    }
};

// The single non-empty argument name makes this a RequiredValue option. One default stands beside
// it because AddOption refuses lists of different length.
CliOption Valued(std::vector<std::string> names, uint32_t id, CliOption::Handler handler = {})
{
    return CliOption(std::move(names), {"directory"}, {"."}, "A folder.", id, std::move(handler));
}

// One argument name that is empty is what marks a Boolean option; the default "false" keeps the
// two lists at one entry each.
CliOption Flag(std::vector<std::string> names, uint32_t id, CliOption::Handler handler = {})
{
    return CliOption(std::move(names), {""}, {"false"}, "A switch.", id, std::move(handler));
}

// With no argument names the kind is NoValue, and the empty list of defaults matches it in length.
CliOption Bare(std::vector<std::string> names, uint32_t id, CliOption::Handler handler = {})
{
    return CliOption(std::move(names), {}, {}, "A bare name.", id, std::move(handler));
}

// Reduces options to their ids in list order, repeats kept, so one comparison checks membership,
// order and count.
std::vector<uint32_t> Ids(const std::vector<CliOption>& options)
{
    std::vector<uint32_t> ids;
    for (const auto& o : options)
        ids.push_back(o.id);
    return ids;
}

// Pairs each level with its text, so a single comparison with an expected list also catches an
// extra, missing or reordered line.
std::vector<std::pair<Level, std::string>> Logged(LogCapture& log)
{
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& e : log.Entries())
        lines.emplace_back(e.level, e.message);
    return lines;
}

} // namespace

// The kind comes from the names alone: none gives NoValue, exactly one empty name gives Boolean,
// and the other lists here give RequiredValue. Two empty names are the telling row, since
// emptiness without the count of one does not make a Boolean.
TEST(CliOption, KindFollowsTheArgumentNames)
{
    struct Case {
        std::vector<std::string> argNames;
        Kind kind;
    } cases[] = {
        {{}, Kind::NoValue},
        {{""}, Kind::Boolean},
        {{"directory"}, Kind::RequiredValue},
        {{"", ""}, Kind::RequiredValue},
        {{"a", "b"}, Kind::RequiredValue},
    };
    for (const auto& c : cases) {
        // The defaults are as many empty strings as there are argument names, so the two lists
        // agree in length in each row.
        const CliOption option({"-x"}, c.argNames, std::vector<std::string>(c.argNames.size()), "", 7, {});
        EXPECT_EQ(option.kind, c.kind) << c.argNames.size();
    }
}

// Handle returns true only when the form of the argument suits the kind and the handler itself
// returns true. Either way one line is logged: Info for success, Error for a refused form or a
// failing handler. The wording tells these two errors apart, as only the second quotes the value.
TEST(CliOption, HandleChecksTheArgumentAgainstTheKind)
{
    struct Case {
        Kind kind;
        std::string argument;
        bool handlerResult;
        // False where the form is refused first; the handler must then not be called at all,
        // whatever handlerResult says.
        bool reachesHandler;
        std::string value; // what the handler receives
        Level level;
        std::string message; // the one line logged
    } cases[] = {
        // A value: everything after the first separator, later ones included.
        {Kind::RequiredValue, "--dir=/data=old", true, true, "/data=old", Level::Info,
         "Handler for option --dir was called with value '/data=old' - OK"},
        {Kind::RequiredValue, "--dir=", true, true, "", Level::Info,
         "Handler for option --dir was called with value '' - OK"},
        {Kind::RequiredValue, "--dir", true, false, "", Level::Error, "Option --dir requires a value"},
        // Values come from the user and are never a format.
        {Kind::RequiredValue, "--dir=100%s%n%%", true, true, "100%s%n%%", Level::Info,
         "Handler for option --dir was called with value '100%s%n%%' - OK"},
        {Kind::RequiredValue, "--dir=x", false, true, "x", Level::Error,
         "Handler for option --dir was called with value 'x' - ERROR"},

        // A boolean handler gets the word as written, or nothing.
        {Kind::Boolean, "--tiff-opt-full", true, true, "", Level::Info,
         "Handler for option --tiff-opt-full was called with value '' - OK"},
        {Kind::Boolean, "--tiff-opt-full=YES", true, true, "YES", Level::Info,
         "Handler for option --tiff-opt-full was called with value 'YES' - OK"},
        {Kind::Boolean, "--tiff-opt-full=Off", true, true, "Off", Level::Info,
         "Handler for option --tiff-opt-full was called with value 'Off' - OK"},
        {Kind::Boolean, "--tiff-opt-full=0", false, true, "0", Level::Error,
         "Handler for option --tiff-opt-full was called with value '0' - ERROR"},
        {Kind::Boolean, "--tiff-opt-full=", true, false, "", Level::Error,
         "Option --tiff-opt-full requires a boolean value or no value separator"},
        {Kind::Boolean, "--tiff-opt-full=maybe", true, false, "", Level::Error,
         "Option --tiff-opt-full requires a boolean value or no value separator"},
        {Kind::Boolean, "--tiff-opt-full=%s", true, false, "", Level::Error,
         "Option --tiff-opt-full requires a boolean value or no value separator"},

        {Kind::NoValue, "-h", true, true, "", Level::Info, "Handler for option -h was called with value '' - OK"},
        {Kind::NoValue, "-h=1", true, false, "", Level::Error, "Option -h does not take any value"},
        {Kind::NoValue, "-h=", true, false, "", Level::Error, "Option -h does not take any value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        Calls calls;
        // Picks the shortest list of names that yields the wanted kind; the assertion on
        // option.kind below stops the test if that rule changes.
        std::vector<std::string> argNames = c.kind == Kind::NoValue    ? std::vector<std::string>{}
                                            : c.kind == Kind::Boolean ? std::vector<std::string>{""}
                                                                      : std::vector<std::string>{"directory"};
        // Takes the name up to the first separator: "--dir=/data=old" gives "--dir". Without a
        // separator find returns npos, and substr then yields the whole argument.
        const std::string name = c.argument.substr(0, c.argument.find('='));
        const CliOption option({name}, argNames, std::vector<std::string>(argNames.size()), "", 1,
                               calls.Handler(c.handlerResult));
        ASSERT_EQ(option.kind, c.kind);

        // Made after the option is built, so that just the lines logged by Handle are compared.
        LogCapture log;
        EXPECT_EQ(option.Handle(c.argument), c.reachesHandler && c.handlerResult);
        // A call with an empty value and no call at all are different results: "--dir=" expects a
        // list holding one empty string, while "--dir" expects an empty list.
        EXPECT_EQ(calls.values, c.reachesHandler ? std::vector<std::string>{c.value} : std::vector<std::string>{});
        EXPECT_EQ(Logged(log), (std::vector<std::pair<Level, std::string>>{{c.level, c.message}}));
    }
}

// The missing handler counts before the form does. With a handler, "-h=1" and a bare "-d" would
// each log an error about the value; here they return false with no line.
TEST(CliOption, WithoutAHandlerEveryArgumentFailsSilently)
{
    // The options in the braced list live until the loop ends, so the reference stays valid
    // throughout the body.
    for (const auto& option : {Bare({"-h"}, 1), Flag({"-f"}, 2), Valued({"-d"}, 3)}) {
        LogCapture log;
        const std::string name = option.names[0];
        EXPECT_FALSE(option.Handle(name));
        EXPECT_FALSE(option.Handle(name + "=1"));
        EXPECT_TRUE(log.Entries().empty()) << name;
    }
}

// A refused option must leave three traces: a false result, the two earlier ids still in their
// order, and exactly one error line. The message about a taken id prints it in decimal, so 0x80000
// appears as 8 * 65536 = 524288.
TEST(CliOptionSet, AddOptionRefusesAndLeavesTheSetAsItWas)
{
    struct Case {
        const char* what;
        CliOption option;
        std::string error;
    } cases[] = {
        {"no names", Bare({}, 9), "Cannot add option, no names given"},
        {"more defaults than arguments", CliOption({"-x"}, {"a"}, {"1", "2"}, "", 9, {}),
         "Number of arguments and default values don't match"},
        {"fewer defaults than arguments", CliOption({"-x"}, {"a", "b"}, {"1"}, "", 9, {}),
         "Number of arguments and default values don't match"},
        {"taken id", Bare({"-x"}, 0x80000), "Cannot add option, the ID 524288 already taken"},
        // The clash is found on the second name, and reported with it.
        {"second name taken", Bare({"-x", "--dir"}, 9), "Cannot add option, conflict on '--dir' detected"},
        // Clashing with both: the earlier option is named first.
        {"names of two options taken", Bare({"-x", "--dir", "-h"}, 9), "Cannot add option, conflict on '-h' detected"},
        {"an earlier option's last name", Bare({"--folder"}, 9), "Cannot add option, conflict on '--folder' detected"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a new set, so an option accepted by mistake in one row cannot cause
        // a clash in the next.
        CliOptionSet set;
        ASSERT_TRUE(set.AddOption(Bare({"-h", "/?"}, 1)));
        // Three names let the table clash with a middle name and with the last one, which a check
        // of first names alone would miss.
        ASSERT_TRUE(set.AddOption(Valued({"-d", "--dir", "--folder"}, 0x80000)));

        // Starts after the set is filled, leaving only the refusal to be seen.
        LogCapture log;
        EXPECT_FALSE(set.AddOption(c.option));
        EXPECT_EQ(Ids(set.options), (std::vector<uint32_t>{1, 0x80000}));
        EXPECT_EQ(Logged(log), (std::vector<std::pair<Level, std::string>>{{Level::Error, c.error}}));
    }
}

TEST(CliOptionSet, AddOptionAcceptsDistinctOptions)
{
    CliOptionSet set;
    LogCapture log;
    EXPECT_TRUE(set.AddOption(Bare({"-h"}, 1)));
    // Names differing in case or by a prefix are different names.
    EXPECT_TRUE(set.AddOption(Bare({"-H", "-hh"}, 2)));
    // A name repeated inside one option is not a clash.
    EXPECT_TRUE(set.AddOption(Flag({"--full", "--full"}, 3)));
    // Zero is an id like the others, not a mark for a missing one.
    EXPECT_TRUE(set.AddOption(Valued({"-d"}, 0)));
    EXPECT_EQ(Ids(set.options), (std::vector<uint32_t>{1, 2, 3, 0}));
    // An accepted option logs nothing.
    EXPECT_TRUE(log.Entries().empty());
}

namespace {

// A set of the three kinds whose handlers record what they were given, in
// one shared order.
struct RecordingSet {
    CliOptionSet set;
    std::vector<std::string> handled; // "name:value", in call order

    // Ids 1 to 5 are the numbers the tables below expect in usedOptions and failedOptions. Names
    // and ids are all distinct, so no AddOption call here meets a clash and the results are not
    // looked at.
    RecordingSet()
    {
        set.AddOption(Bare({"-h", "-help"}, 1, Recorder("-h")));
        set.AddOption(Valued({"-d", "--dir"}, 2, Recorder("--dir")));
        set.AddOption(Flag({"--full"}, 3, Recorder("--full")));
        // Accepts just the exact word "stack", and records the value before judging it. So
        // "-m=Stack" appears in handled and still counts as a failure.
        set.AddOption(Valued({"-m"}, 4, [this](const std::string& value) {
            handled.push_back("-m:" + value);
            return value == "stack";
        }));
        set.AddOption(Bare({"--silent"}, 5)); // declared without a handler
    }

    // The name is copied into the function because the strings passed by the constructor are
    // temporaries. It is a fixed label: "-d=b" is recorded as "--dir:b", whichever name was typed.
    CliOption::Handler Recorder(const std::string& name)
    {
        return [this, name](const std::string& value) {
            handled.push_back(name + ":" + value);
            return true;
        };
    }

    // Parse expects the arguments as main receives them, with the program name first, and does not
    // treat that entry as an option. Inserting it also means the array is never empty, even for a
    // test that passes no arguments.
    bool Parse(std::vector<const char*> args)
    {
        args.insert(args.begin(), "ksf2tiff");
        return set.Parse(static_cast<int>(args.size()), args.data());
    }
};

} // namespace

// The list of used options has one entry per argument, in argument order, and failed options
// appear in both lists. For "--dir=a", "-m=Stack", "--full" all three handlers run, used is 2, 4,
// 3, failed is 4, and the result is false. However many options fail, the summary is logged once:
// three refused arguments still give one.
TEST(CliOptionSet, ParseHandlesEveryArgumentInOrder)
{
    struct Case {
        const char* what;
        std::vector<const char*> args;
        bool result;
        std::vector<std::string> handled;
        std::vector<uint32_t> used;
        std::vector<uint32_t> failed;
        size_t summaries;
    } cases[] = {
        {"nothing", {}, true, {}, {}, {}, 0},
        {"one of each kind", {"-h", "--dir=x", "--full=on"}, true, {"-h:", "--dir:x", "--full:on"}, {1, 2, 3}, {}, 0},
        // A failure in the middle does not stop the others.
        {"second fails", {"--dir=a", "-m=Stack", "--full"}, false, {"--dir:a", "-m:Stack", "--full:"}, {2, 4, 3}, {4}, 1},
        {"refused before the handler", {"-h=1", "--dir", "--full=2"}, false, {}, {1, 2, 3}, {1, 2, 3}, 1},
        // Handled once per argument; the last one leaves its value last.
        {"given twice", {"--dir=a", "-d=b"}, true, {"--dir:a", "--dir:b"}, {2, 2}, {}, 0},
        {"no handler", {"--silent", "-h"}, false, {"-h:"}, {5, 1}, {5}, 1},
        // The name part ends at the first separator.
        {"separator in the value", {"-d=a=b"}, true, {"--dir:a=b"}, {2}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSet r;
        LogCapture log;
        EXPECT_EQ(r.Parse(c.args), c.result);
        EXPECT_EQ(r.handled, c.handled);
        EXPECT_EQ(Ids(r.set.usedOptions), c.used);
        EXPECT_EQ(Ids(r.set.failedOptions), c.failed);
        // Failing options may log errors of their own, so the summary is counted by its exact text
        // and not by the number of errors. An option without a handler logs nothing itself, which
        // leaves the summary as its only trace.
        const auto errors = log.Messages(Level::Error);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kSummary), static_cast<long>(c.summaries));
        // The summary comes last, after every handler line.
        if (c.summaries) {
            EXPECT_EQ(log.Entries().back().message, kSummary);
        }
    }
}

// Arguments are all matched to options before the first handler runs. In the first row "--dir=a"
// and "-h" are valid and come first, yet neither is handled, because the third argument is
// unknown.
TEST(CliOptionSet, AnUnknownArgumentStopsTheParseBeforeAnyHandler)
{
    struct Case {
        const char* what;
        std::vector<const char*> args;
        std::string unknown;
    } cases[] = {
        {"third of three", {"--dir=a", "-h", "--bogus=%s"}, "--bogus=%s"},
        {"first", {"-x", "-h"}, "-x"},
        // Names are case-sensitive.
        {"capitals", {"-h", "-HELP"}, "-HELP"},
        {"a name's prefix", {"--di=a"}, "--di=a"},
        {"a longer name", {"--dirs=a"}, "--dirs=a"},
        {"empty", {""}, ""},
        {"separator only", {"=x"}, "=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSet r;
        // The results of an earlier parse stay untouched.
        ASSERT_FALSE(r.Parse({"-m=a", "--full"}));
        // The first parse has recorded two calls, which must go before the check that the second
        // makes none. Its other results stay as evidence: "-m=a" failed and "--full" passed, so
        // used is 4, 3 and failed is 4.
        r.handled.clear();

        LogCapture log;
        EXPECT_FALSE(r.Parse(c.args));
        EXPECT_TRUE(r.handled.empty());
        EXPECT_EQ(Ids(r.set.usedOptions), (std::vector<uint32_t>{4, 3}));
        EXPECT_EQ(Ids(r.set.failedOptions), (std::vector<uint32_t>{4}));
        // The message quotes the argument whole, with its separator and value, and "%s" in it
        // comes out unchanged. The summary follows although no option was handled.
        EXPECT_EQ(Logged(log), (std::vector<std::pair<Level, std::string>>{
                                   {Level::Error, "Unknown option discovered in input: '" + c.unknown + "'"},
                                   {Level::Error, kSummary}}));
    }
}

// Having no arguments counts as a successful parse, so both lists are replaced by empty ones. This
// differs from an unknown argument, which leaves them as they were.
TEST(CliOptionSet, ACleanParseForgetsTheLastOne)
{
    RecordingSet r;
    ASSERT_FALSE(r.Parse({"-m=a"}));
    EXPECT_TRUE(r.Parse({}));
    EXPECT_TRUE(r.set.usedOptions.empty());
    EXPECT_TRUE(r.set.failedOptions.empty());
}

// A line feed in the description restarts the indent of four spaces, so a second line with two
// spaces of its own ends up with six, and a trailing line feed leaves a line of four spaces. The
// default line appears only for options that have arguments, with several defaults joined by
// commas.
TEST(CliOptionsHelp, RendersEachKind)
{
    struct Case {
        const char* what;
        CliOption option;
        std::string help;
    } cases[] = {
        {"boolean",
         CliOption({"-Help", "-help", "--help", "-h", "/?"}, {""}, {"false"},
                   "Shows description for all supported options.", 1, {}),
         "\n"
         "  -Help|-help|--help|-h|/?<=boolean>\n"
         "    Shows description for all supported options.\n"
         "    Default value is 'false'.\n"},
        {"bare name", CliOption({"-v", "--verbose"}, {}, {}, "Talks more.", 2, {}),
         "\n"
         "  -v|--verbose\n"
         "    Talks more.\n"},
        {"one value", CliOption({"-d", "--dir"}, {"directory"}, {"."}, "Where.", 3, {}),
         "\n"
         "  -d|--dir=<directory>\n"
         "    Where.\n"
         "    Default value is '.'.\n"},
        {"two values", CliOption({"--size"}, {"a", "b"}, {"1", "2"}, "Width and height.", 4, {}),
         "\n"
         "  --size=<a>,<b>\n"
         "    Width and height.\n"
         "    Default value is '1,2'.\n"},
        {"two lines", CliOption({"-m"}, {"mode"}, {""}, "First line.\n  Second, indented.", 5, {}),
         "\n"
         "  -m=<mode>\n"
         "    First line.\n"
         "      Second, indented.\n"
         "    Default value is ''.\n"},
        {"trailing line feed", CliOption({"-t"}, {}, {}, "Ends here.\n", 6, {}),
         "\n"
         "  -t\n"
         "    Ends here.\n"
         "    \n"},
        {"empty description", CliOption({"-e"}, {}, {}, "", 7, {}),
         "\n"
         "  -e\n"
         "    \n"},
        // A value containing '%' is text, not a format.
        {"percent", CliOption({"-p"}, {"%s"}, {"%d"}, "100%", 8, {}),
         "\n"
         "  -p=<%s>\n"
         "    100%\n"
         "    Default value is '%d'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument turns the notes off, leaving just the text of the option.
        EXPECT_EQ(CliOptionsHelp({c.option}, false), c.help);
    }

    // Options follow one another in list order, each after its empty line.
    EXPECT_EQ(CliOptionsHelp({cases[1].option, cases[2].option}, false), cases[1].help + cases[2].help);
}

// The notes end right after the underline of the "Options" heading. The empty line that follows
// comes from the first option, which is why the expected text is a plain concatenation.
TEST(CliOptionsHelp, NotesComeBeforeTheOptions)
{
    const std::string notes = "Notes\n"
                              "-----\n"
                              "\n"
                              "  Valid boolean values are not case-sensitive:\n"
                              "    - false, 0, off, no\n"
                              "    - true, 1, on, yes\n"
                              "    - or no value separator and no value to use default value\n"
                              "\n"
                              "Options\n"
                              "-------\n";
    // No options and no notes give an empty string, without a stray heading or line feed.
    EXPECT_EQ(CliOptionsHelp({}, false), "");
    EXPECT_EQ(CliOptionsHelp({}, true), notes);
    EXPECT_EQ(CliOptionsHelp({CliOption({"-v"}, {}, {}, "Talks more.", 2, {})}, true),
              notes + "\n  -v\n    Talks more.\n");
}
