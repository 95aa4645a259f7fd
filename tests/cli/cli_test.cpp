// SPDX-License-Identifier: Apache-2.0
// The command line: the command is found wherever the global options
// stand, negative numbers and -- give values, and anything unknown or
// unparsable is refused.
#include "cli.h"
#include "command.h"

#include <QtCore/QMap>

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// Checks how words become a command, options and arguments, and how option values become numbers
// and durations. parse() takes the steps in order: find the command's index, look the command up,
// remove its word, then parse the rest with that command's options. Parsed holds the outcome that
// the tests compare; its command is empty when none was found.
struct Parsed {
    bool ok;
    QString command;
    QStringList positional;
    QString error;
};

Parsed parse(const QStringList &words) {
    QStringList args = QStringList{"tarvik-host"} + words;
    int at = commandIndex(args);
    Parsed r{false, at < 0 ? QString() : args[at], {}, {}};
    const Command *c = at < 0 ? nullptr : findCommand(args[at]);
    // Only now, since args[at] was needed until here. From tarvik-host --config a.json write
    // offset -5, index 3 is taken out and the parser sees only options and positionals.
    if (at >= 0) args.removeAt(at);
    QCommandLineParser p;
    r.ok = parseCommandLine(&p, args, c, &r.positional, &r.error);
    return r;
}

TEST(CliTest, CommandArgumentsAndOptionsInAnyOrder) {
    struct Case {
        QStringList words;
        const char *command;
        QStringList positional;
    } cases[] = {
        {{"--config", "a.json", "write", "offset", "-5"}, "write", {"offset", "-5"}},
        {{"write", "--config", "a.json", "offset", "-5"}, "write", {"offset", "-5"}},
        {{"write", "recipe", "-1,-2", "--simulate"}, "write", {"recipe", "-1,-2"}},
        {{"write", "--", "offset", "-0x10"}, "write", {"offset", "-0x10"}},
        {{"write", "offset", "--", "--simulate"}, "write", {"offset", "--simulate"}},
        {{"--timeout", "-5", "read"}, "read", {}},  // a value slot, refused later as a number
        {{"--", "read"}, "read", {}},
        {{"watch", "--write-at", "1:offset=-5", "--write-at=2:setpoint=3"}, "watch", {}},
    };
    // The third and fifth cases differ in one thing: --simulate is an option in one and, behind
    // --, a positional in the other. The -- itself is dropped.
    for (const Case &c : cases) {
        Parsed r = parse(c.words);
        EXPECT_TRUE(r.ok) << qPrintable(c.words.join(' ')) << ": " << qPrintable(r.error);
        EXPECT_EQ(r.command, c.command) << qPrintable(c.words.join(' '));
        EXPECT_EQ(r.positional, c.positional) << qPrintable(c.words.join(' '));
    }
}

TEST(CliTest, UnknownOptionsAndMissingValuesAreRefused) {
    const QStringList refused[] = {
        {"watch", "--count", "3"},  // trace's option, not watch's
        {"write", "--json", "a", "1"},
        {"read", "--bogus"},
        {"read", "--config"},
    };
    for (const QStringList &words : refused) {
        Parsed r = parse(words);
        EXPECT_FALSE(r.ok) << qPrintable(words.join(' '));
        // A refusal has to say why, so an empty message fails too.
        EXPECT_FALSE(r.error.isEmpty());
    }
}

// The README's promise: --host, --port, --udp, --format and --station
// override the file's controller for every command that talks to one.
TEST(CliTest, EveryControllerCommandTakesTheTargetOptions) {
    // The command stands last, so values such as h and B must be passed over as option values
    // while looking for it.
    for (const char *command : {"read", "write", "watch", "log", "trace", "bridge", "serve"}) {
        Parsed r = parse({"--config", "a.json", "--host", "h", "--port", "5011", "--udp", "--format", "B",
                          "--station", "3", command});
        EXPECT_TRUE(r.ok) << command << ": " << qPrintable(r.error);
    }
}

TEST(CliTest, NumbersMustParseWholeAndInRange) {
    struct Case {
        const char *value;
        bool ok;
    } cases[] = {{"500", true}, {"0.5", false}, {"5ms", false}, {"", false}, {"0", false},
                 {"99999999999999999999", false}, {"60001", false}};
    for (const Case &c : cases) {
        QCommandLineParser p;
        QStringList positional;
        QString error;
        // Parsing accepts any of these texts as the value, even the empty one; the refusal has to
        // come from intOption, whose range here is 1 to 60000. So 0 and 60001 fall just outside,
        // and the twenty-digit number is beyond 64 bits.
        ASSERT_TRUE(parseCommandLine(&p, {"tarvik-host", "--timeout", c.value}, nullptr, &positional, &error));
        long long v = 0;
        EXPECT_EQ(intOption(p, "timeout", 1, 60000, &v, &error), c.ok) << c.value;
        if (!c.ok) { EXPECT_TRUE(error.contains("--timeout")) << qPrintable(error); }
    }
    QCommandLineParser p;
    QStringList positional;
    QString error;
    // 1e400 is beyond the largest double, about 1.8e308.
    ASSERT_TRUE(parseCommandLine(&p, {"tarvik-host", "--duration", "1e400"}, nullptr, &positional, &error));
    double d = 0;
    EXPECT_FALSE(numberOption(p, "duration", 0.001, 1e7, &d, &error));
}

TEST(CliTest, EveryCommandIsInTheTableOnceWithHelpAndRun) {
    QStringList names;
    for (const Command *c : commands()) {
        EXPECT_TRUE(c->run && c->help && c->summary && c->synopsis) << c->name;
        EXPECT_FALSE(names.contains(c->name)) << c->name;
        names << c->name;
        // Compares pointers: the lookup must give the table's own entry.
        EXPECT_EQ(findCommand(c->name), c);
    }
    EXPECT_EQ(findCommand("nonsense"), nullptr);
}

// The command is found past any command's option value, which only holds
// while no option name takes a value in one command and none in another.
TEST(CliTest, AnOptionTakesAValueEverywhereOrNowhere) {
    QMap<QString, bool> takes;
    for (const QCommandLineOption &o : everyOption())
        for (const QString &n : o.names()) {
            const bool v = !o.valueName().isEmpty();
            // The first option to use a name sets its kind and later ones must agree. contains
            // comes first because a lookup through [] would insert false for a new name.
            EXPECT_TRUE(!takes.contains(n) || takes[n] == v) << qPrintable(n);
            takes[n] = v;
        }
    EXPECT_EQ(parse({"--port", "5010", "read", "6:0"}).command, "read");
    // --count is trace's own option, yet stands before it: 3 must be skipped before the command is
    // known.
    EXPECT_EQ(parse({"--count", "3", "--host", "h", "trace"}).command, "trace");
}

// Without --config a command's own settings and the target options make
// the configuration with its ad-hoc variable; none of them is lost to the
// defaults.
TEST(CliTest, WriteWithoutAFileKeepsItsOwnSettings) {
    // No command word here: parse() would have removed it, and the command is passed by pointer
    // instead.
    const QStringList args{"tarvik-host", "--requeue", "0", "--port", "5010", "--udp", "--format", "B",
                           "--station", "7", "6:10:2:int32", "-5"};
    const Command *write = findCommand("write");
    ASSERT_TRUE(write && write->prepare);
    QCommandLineParser p;
    QStringList positional;
    QString error;
    ASSERT_TRUE(parseCommandLine(&p, args, write, &positional, &error)) << qPrintable(error);
    tarvik::runtime::Settings s;
    std::vector<tarvik::runtime::Variable> vars;
    ASSERT_TRUE(write->prepare(p, &s, &vars, &error)) << qPrintable(error);
    EXPECT_EQ(s.writeRequeues, 0);
    EXPECT_EQ(s.port, 5010);
    EXPECT_EQ(s.transport, tarvik::runtime::Transport::udp);
    EXPECT_EQ(s.frameFormat, 1);
    EXPECT_EQ(s.defaultStation, 7);
    ASSERT_EQ(vars.size(), 1u);  // the value is no variable
    // With no file to name it, the variable goes by its address text, whose last part gives the
    // format.
    EXPECT_EQ(vars[0].name, "6:10:2:int32");
    EXPECT_EQ(vars[0].format, "int32");
}

TEST(CliTest, DurationsTakeUnitsAndABareNumberKeepsItsUnit) {
    struct Case {
        const char *text;
        // bareUnitMs is what one unit is worth when the text names none: 1.5 with 1000 gives 1500,
        // while 500ms with 1000 stays 500.
        double bareUnitMs, ms;  // ms -1: refused
    } cases[] = {
        {"500ms", 1000, 500}, {"2s", 1, 2000},   {"1m", 1, 60000},   {"1.5min", 1, 90000}, {"2h", 1, 7200000},
        {"250", 1, 250},      {"1.5", 1000, 1500}, {" 3s ", 1, 3000}, {"5x", 1, -1},       {"-1s", 1, -1},
        {"s", 1, -1},         {"", 1, -1},        {"1e3", 1, -1},     {"1 s", 1, -1},
    };
    // Outer spaces pass but one before the unit does not, and m means minutes: 1.5min is 1.5 times
    // 60000, so 90000.
    for (const Case &c : cases) {
        double ms = -1;
        EXPECT_EQ(parseDurationMs(c.text, c.bareUnitMs, &ms), c.ms >= 0) << c.text;
        if (c.ms >= 0) { EXPECT_EQ(ms, c.ms) << c.text; }
    }
}

}  // namespace
