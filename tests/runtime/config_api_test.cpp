// SPDX-License-Identifier: Apache-2.0
// Configurations through the public header: every way in applies a file's
// rules and says which field is wrong.
#include <tarvik/runtime/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace rt = tarvik::runtime;

namespace {

// Compares three routes to one configuration by their toJson() text: structs filled in code, the
// short command form, and JSON read back. The loop then checks a few fields on each result, so a
// value that all three lost in the same way would still show up.
TEST(Config, InCodeFromJsonAndAdHocAgree) {
    rt::Settings s;
    s.host = "10.0.0.5";
    s.port = 5010;
    s.transport = rt::Transport::udp;
    s.frameFormat = 1;
    std::vector<rt::Variable> vars(2);
    // The name repeats the short form letter for letter because adHoc names a variable after its
    // text; any other name here would make the JSON texts differ. The count is left out on
    // purpose, so build has to derive it from the format.
    vars[0].name = "6:300:2:float32", vars[0].address = "300", vars[0].format = "float32";
    vars[1].name = "2:5000:16", vars[1].regType = 2, vars[1].address = "5000", vars[1].count = 16;
    rt::Config built, adHoc, parsed;
    std::string error;
    ASSERT_TRUE(rt::Config::build(s, vars, &built, &error)) << error;
    ASSERT_TRUE(rt::Config::adHoc(s, {"6:300:2:float32", "2:5000:16"}, &adHoc, &error)) << error;
    // The parsed copy starts from what built wrote, so this is a round trip: a field that toJson()
    // writes in a form fromJson refuses fails here.
    ASSERT_TRUE(rt::Config::fromJson(built.toJson(), &parsed, &error)) << error;
    for (const rt::Config *c : {&built, &adHoc, &parsed}) {
        EXPECT_EQ(c->toJson(), built.toJson());
        ASSERT_EQ(c->variables().size(), 2u);
        EXPECT_EQ(c->variables()[0].count, 2);  // one float32
        // None of the three inputs names a word order, so this is the default filled in for a
        // format of two registers.
        EXPECT_EQ(c->variables()[0].wordOrder, "low-first");
        EXPECT_EQ(c->settings().port, 5010);
        EXPECT_EQ(c->settings().transport, rt::Transport::udp);
    }
}

// One good configuration is loaded first, and the same object is then handed to each call that
// must fail. The checks on port, variable count and name afterwards show that a refusal leaves the
// target untouched, even when the bad text held valid fields before the wrong one.
TEST(Config, RefusalsNameTheFieldAndLeaveTheConfigAsItWas) {
    rt::Config c;
    std::string error;
    ASSERT_TRUE(rt::Config::fromJson(R"({"port": 5010, "variables": [{"name": "a", "type": 6, "address": "1"}]})", &c,
                                     &error));
    // The expected text is looked for anywhere in the message, so an entry can give just the
    // telling part, such as "used twice", without the field path before it.
    const struct {
        const char *json, *why;
    } cases[] = {
        {"{", "file: not JSON"},
        {R"({"port": 0, "variables": []})", "port: must be an integer 1..65535"},
        {R"({"variables": [{"name": "a", "type": 9, "address": "1"}]})", "variables[0].type"},
        {R"({"variables": [{"name": "a", "type": 6, "address": "x1"}]})", "variables[0].address"},
        {R"({"variables": [{"name": "a", "type": 6, "address": "1", "format": "float32", "display": "hex"}]})",
         "variables[0].display"},
        {R"({"variables": [{"name": "a", "type": 6, "address": "1"}, {"name": "a", "type": 6, "address": "2"}]})",
         "used twice"},
    };
    for (const auto &k : cases) {
        EXPECT_FALSE(rt::Config::fromJson(k.json, &c, &error)) << k.json;
        EXPECT_NE(error.find(k.why), std::string::npos) << k.json << ": " << error;
    }
    // Port 5010 and the single variable come from the first load. A parser that filled its target
    // while still checking would have left other values here, for instance from the case that
    // lists two variables.
    EXPECT_EQ(c.settings().port, 5010);
    ASSERT_EQ(c.variables().size(), 1u);

    rt::Variable bad;
    // Type 0 is a bit type and int32 needs whole registers, so the pair is refused although each
    // value is valid by itself.
    bad.name = "b", bad.regType = 0, bad.address = "1", bad.format = "int32";
    EXPECT_FALSE(rt::Config::build(rt::Settings{}, {bad}, &c, &error));
    EXPECT_NE(error.find("variables[0].format: bit types have no format"), std::string::npos) << error;
    EXPECT_FALSE(rt::Config::adHoc(rt::Settings{}, {"6:70000:1"}, &c, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An ad hoc variable has no index the user would know, so the message opens with the text as
    // typed, then the field: 70000 is past the last word, 65535.
    EXPECT_EQ(error.rfind("6:70000:1: address:", 0), 0u) << error;
    // An empty list is refused as well: a configuration needs at least one variable, whichever way
    // it is built.
    EXPECT_FALSE(rt::Config::adHoc(rt::Settings{}, {}, &c, &error));
    EXPECT_FALSE(rt::Config::fromFile("/nonexistent.json", &c, &error));
    EXPECT_NE(error.find("/nonexistent.json"), std::string::npos) << error;
    EXPECT_EQ(c.variables()[0].name, "a");
}

// Settings and variables built in code are checked together, as in a
// file; a number that is not finite is refused as a file's null is.
TEST(Config, BuildChecksSettingsAndVariablesTogether) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each entry edits a valid pair of settings and variable just enough to break one rule. The
    // lambdas capture nothing, which lets them convert to the plain function pointer; one that
    // captured a local would not compile here.
    const struct {
        void (*change)(rt::Settings &, rt::Variable &);
        const char *why;
    } cases[] = {
        {[](rt::Settings &s, rt::Variable &v) { s.maxAgeMs = 1000, v.pollIntervalMs = 5000; },
         "variables[0].pollIntervalMs: 5000 is not below maxAgeMs (1000)"},
        {[](rt::Settings &s, rt::Variable &v) { s.multiStation = true, v.station = 2; },
         "multiStation: needs frameFormat B"},
        {[](rt::Settings &, rt::Variable &v) { v.station = 2; }, "variables[0].station: only meaningful with multiStation"},
        {[](rt::Settings &s, rt::Variable &v) { s.maxBlockWords = 2, v.format = "float64"; },
         "variables[0].format: float64 needs maxBlockWords of at least 4"},
        {[](rt::Settings &, rt::Variable &v) { v.deadband = nan; }, "variables[0].deadband"},
        {[](rt::Settings &, rt::Variable &v) { v.deadband = inf; }, "variables[0].deadband"},
        {[](rt::Settings &, rt::Variable &v) { v.format = "float32", v.scale = inf; }, "variables[0].scale"},
        {[](rt::Settings &s, rt::Variable &) { s.maxRate = nan; }, "maxRate"},
    };
    for (const auto &k : cases) {
        rt::Settings s;
        rt::Variable v;
        // A name and an address are enough for a valid variable, so the refusal below comes from
        // the change and not from the starting point. Both structs are made anew in each round, so
        // no edit carries over to the next case.
        v.name = "a", v.address = "0";
        k.change(s, v);
        rt::Config c;
        std::string error;
        EXPECT_FALSE(rt::Config::build(s, {v}, &c, &error)) << k.why;
        // The message has to begin with the expected text, which pins down the field that gets the
        // blame. With multiStation and a station both set, for example, the complaint must be
        // about multiStation and its frame format, not about the variable.
        EXPECT_EQ(error.rfind(k.why, 0), 0u) << error;
    }
}

// A missing port is accepted when the text is parsed and refused only when a controller is opened,
// so a configuration can be loaded and inspected before it is complete enough to connect.
TEST(Config, OpenRefusesWhatCannotRun) {
    rt::Config noPort;
    std::string error;
    ASSERT_TRUE(rt::Config::fromJson(R"({"variables": [{"name": "a", "type": 6, "address": "1"}]})", &noPort, &error));
    auto driver = rt::Driver::load(TARVIK_DRIVER_PATH, true, &error);
    // Stops the test if the driver does not load; otherwise the refusals below could come from the
    // missing driver and not from the configuration.
    ASSERT_TRUE(driver) << error;
    EXPECT_FALSE(rt::Controller::open(driver, noPort, &error));
    EXPECT_NE(error.find("port"), std::string::npos) << error;
    EXPECT_FALSE(rt::Controller::open(driver, rt::Config{}, &error));
    // A null driver has to come back as a failed open with a false result, not as a crash.
    EXPECT_FALSE(rt::Controller::open(nullptr, noPort, &error));
}

// The helpers a front end shares with the runtime, through the library.
TEST(Helpers, UserFilesAreRegularAndSecretsPrivate) {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/tarvik-helpers-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/pw", fifo = std::string(dir) + "/fifo";
    // The stream is a temporary that closes at the end of this statement, so the 18 bytes are on
    // disk before the file is read below.
    std::ofstream(file) << "line-one\nline-two\n";
    // The mode is set explicitly because the one given at creation depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text, error;
    // The limit of 9 bytes is exactly the first line with its newline (8 + 1), so the text must
    // stop there although the file goes on.
    EXPECT_TRUE(rt::readUserFile(file, 9, false, &text, &error)) << error;
    EXPECT_EQ(text, "line-one\n");
    EXPECT_FALSE(rt::readUserFile(file, 9, true, &text, &error));  // every user may read it
    EXPECT_NE(error.find("readable by every user"), std::string::npos) << error;
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Mode 0640 still lets the group read, which the privacy check allows; only reading by
    // everyone is refused. With a limit of 0 and no text pointer the call serves as a check alone.
    EXPECT_TRUE(rt::readUserFile(file, 0, true, nullptr, &error)) << error;
    EXPECT_FALSE(rt::readUserFile(fifo, 9, false, &text, &error));  // refused at once, not waited on
    EXPECT_NE(error.find(fifo + ": not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(rt::readUserFile(std::string(dir) + "/none", 9, false, &text, &error));
    EXPECT_NE(error.find("/none: "), std::string::npos) << error;
    // rmdir removes only an empty folder, so both entries have to go first.
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(Helpers, JsonAsWrittenBackoffAndStatusClasses) {
    // The result is the path to the repeated key, with array positions in brackets: the second "n"
    // sits in element 0 of "v". An empty string means no key is repeated.
    EXPECT_EQ(rt::duplicateJsonKey(R"({"a": 1, "v": [{"n": 1, "n": 2}]})"), "v[0].n");
    EXPECT_EQ(rt::duplicateJsonKey(R"({"a": 1})"), "");
    EXPECT_EQ(rt::jsonObjectError(R"({"a": {"b": 1}})"), "");
    const std::string cut = rt::jsonObjectError("{\n  \"a\": 1,\n}");  // the reason in Qt's words
    EXPECT_TRUE(cut.rfind("not JSON: ", 0) == 0 && cut.find(" at line 3, column 2") != std::string::npos) << cut;
    EXPECT_EQ(rt::jsonObjectError("[1]"), "top level must be an object");
    EXPECT_EQ(rt::jsonObjectError(R"({"a": {"b": 1, "b": 2}})"), "a.b: given twice (only one can count)");
    // Numbers are returned as spelled because a double cannot hold them all: 12345678901234567 is
    // above 2^53 and would come back as 12345678901234568. Naming "value" keeps the 3 of "id" out
    // of the list.
    EXPECT_EQ(rt::jsonNumberTexts(R"({"id": 3, "value": [1e6, 12345678901234567]})", "value"),
              (std::vector<std::string>{"1e6", "12345678901234567"}));
    // An exponent that gives a whole number is written out in digits, while text with a fraction
    // is returned unchanged.
    EXPECT_EQ(rt::integerText("1e6"), "1000000");
    EXPECT_EQ(rt::integerText("1.5"), "1.5");

    // The function passed in replaces the random source, which makes the delays predictable: 1.0
    // gives the longest wait of each step and 0.0 the shortest.
    rt::Backoff longest(100, 400, [] { return 1.0; }), shortest(100, 400, [] { return 0.0; });
    // The nominal delay doubles from 100 and stops at the cap of 400. The shortest wait is half of
    // it, so that sequence runs 50, 100, 200, 200.
    for (int64_t want : {100, 200, 400, 400}) {
        EXPECT_EQ(longest.next(), want);
        EXPECT_EQ(shortest.next(), want / 2);
    }
    // The copy is taken before the reset and keeps its own progress: the original starts again at
    // 100 while the copy still stands at 400.
    rt::Backoff copy = longest;
    longest.reset();
    EXPECT_EQ(longest.next(), 100);
    EXPECT_EQ(copy.nominal(), 400);

    for (int s : {1, 100}) EXPECT_TRUE(rt::isGoodStatus(s) && !rt::isFailureStatus(s)) << s;
    EXPECT_FALSE(rt::isGoodStatus(0) || rt::isFailureStatus(0));  // retrying
    // Failure is not simply the opposite of good: 0 is neither, so callers have to ask both
    // questions.
    for (int s : {10, 41, 70, 140}) EXPECT_TRUE(!rt::isGoodStatus(s) && rt::isFailureStatus(s)) << s;
}

}  // namespace
