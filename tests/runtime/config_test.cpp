// SPDX-License-Identifier: Apache-2.0
#include "config.h"
#include "json_scan.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarvik::host;

namespace {

// The smallest variable the parser accepts, used wherever a test is about the fields around it.
const char *kVar = R"({"name": "v", "type": 6, "address": "10"})";

// The fields go straight in front of "variables", so a non-empty argument must bring its own
// trailing comma. Both texts are filled in by one arg() call, which does not look for placeholders
// inside what it has just inserted.
QByteArray withTop(const QString &fields) {
    return QStringLiteral(R"({%1 "variables": [%2]})").arg(fields, kVar).toUtf8();
}
// The text lands inside the array brackets as it is, so it may be one object, several separated by
// commas, or something that is no object at all, such as 5.
QByteArray withVar(const QString &var, const QString &top = QString()) {
    return QStringLiteral(R"({%1 "variables": [%2]})").arg(top, var).toUtf8();
}

// Follows one file through three stages: parsing into HostConfig, filling the driver's ComInfo
// words, and making the variable entries. The second variable leaves out station and display, so
// the fallbacks are tested alongside the given values.
TEST(ConfigTest, FullFileFillsEveryField) {
    const char *json = R"({
      "host": "10.0.0.5", "transport": "udp", "port": 5010, "timeoutMs": 250, "pollIntervalMs": 20,
      "frameFormat": "B", "maxBlockWords": 100, "retryLimit": 3, "writeMode": 0,
      "multiStation": true, "defaultStation": 2, "configTag": 7,
      "variables": [
        {"name": "speed", "type": 7, "address": "300", "count": 2, "station": 4, "display": "signed"},
        {"name": "lamps", "type": 2, "address": "12", "count": 3}
      ]})";
    HostConfig c;
    QString error;
    ASSERT_TRUE(parseConfig(json, &c, &error)) << qPrintable(error);
    EXPECT_EQ(c.host, "10.0.0.5");
    EXPECT_EQ(c.transport, TransportKind::udp);
    EXPECT_EQ(c.port, 5010);
    EXPECT_EQ(c.timeoutMs, 250);
    EXPECT_EQ(c.pollIntervalMs, 20);
    // The letter "B" is stored as the number 1, the form that also goes into ComInfo below.
    EXPECT_EQ(c.frameFormat, 1);
    EXPECT_EQ(c.maxBlockWords, 100);
    EXPECT_EQ(c.retryLimit, 3);
    EXPECT_EQ(c.writeMode, 0);
    EXPECT_TRUE(c.multiStation);
    EXPECT_EQ(c.defaultStation, 2);
    EXPECT_EQ(c.configTag, 7);
    ASSERT_EQ(c.variables.size(), 2);
    EXPECT_EQ(c.variables[0].regType, 7);
    EXPECT_EQ(c.variables[0].count, 2);
    EXPECT_EQ(c.stationOf(c.variables[0]), 4);
    EXPECT_EQ(c.variables[0].display, Display::signedDec);
    EXPECT_EQ(c.stationOf(c.variables[1]), 2);  // defaultStation when not given
    // Type 2 is a bit type, and such a variable shows as bits without the file asking for it.
    EXPECT_EQ(c.variables[1].display, Display::bits);

    ComInfo info;
    // Several expected words are 0, so the array is first filled with -1. Otherwise a word that
    // fillComInfo forgot to write could pass by being 0 already.
    for (int &w : info.word) w = -1;
    fillComInfo(c, &info);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::maxBlockWords], 100);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::defaultStation], 2);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::retryLimit], 3);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::multiStation], 1);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::frameFormat], 1);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::configTag], 7);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::writeMode], 0);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::cycleDone], 0);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::retryCount], 0);

    // The entries are raw pointers that belong to the caller, which is why the test deletes them
    // at the end.
    QList<HostVarEntry *> entries = makeVarEntries(c);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->regType, 7);
    EXPECT_EQ(entries[0]->station, 4);
    EXPECT_EQ(entries[0]->addressText, "300");
    EXPECT_EQ(entries[0]->label, "speed");
    EXPECT_EQ(entries[0]->count, 2);
    // The entry holds the station already resolved: "lamps" names none, so it carries
    // defaultStation 2 and whoever uses the entry need not look it up again.
    EXPECT_EQ(entries[1]->station, 2);
    qDeleteAll(entries);
}

// The number 1 is accepted for the frame format as well as the letter "B", with the same result.
// The rest pins the values a file gets when it leaves a field out; changing one of them changes
// how existing files behave.
TEST(ConfigTest, DefaultsAndNumericFrameFormat) {
    HostConfig c;
    QString error;
    ASSERT_TRUE(parseConfig(withTop(R"("frameFormat": 1,)"), &c, &error)) << qPrintable(error);
    EXPECT_EQ(c.frameFormat, 1);
    EXPECT_EQ(c.transport, TransportKind::tcp);
    // Port 0 means "not given". A file cannot ask for it, because the accepted range starts at 1,
    // so the two cases stay apart.
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.variables[0].count, 1);
    EXPECT_EQ(c.variables[0].display, Display::dec);
    // A controller is never polled flat out unless asked for.
    EXPECT_EQ(c.pollIntervalMs, 1000);
    // This is the cap on requests when the file sets none; a file has to say 0 to lift it.
    EXPECT_EQ(c.maxRate, 100);
    EXPECT_EQ(c.writeRequeues, 3);
}

struct BadCase {
    const char *what;
    QByteArray json;
    const char *error;  // expected start of the message
};

// Users correct their files from these messages, so each must open with the path of the field at
// fault. The cases also fix which rule speaks when several could apply.
TEST(ConfigTest, BadFieldsNameTheFieldAndReason) {
    const BadCase cases[] = {
        {"not json", "{", "file: not JSON"},
        {"syntax error by line and column", "{\n  \"port\": 1,\n  \"host\" \"x\"\n}", "file: not JSON: missing name separator at line 3, column"},
        {"word past the area", withVar(R"({"name": "a", "type": 6, "address": "70000"})"),
         "variables[0].address: \"70000\" with count 1 ends past the last word of the area (65535)"},
        {"two words from FFFF", withVar(R"({"name": "a", "type": 4, "address": "FFFF", "count": 2})"),
         "variables[0].address: \"FFFF\" with count 2 ends past"},
        {"bits past the area", withVar(R"({"name": "a", "type": 2, "address": "65535F", "count": 2})"),
         "variables[0].address: \"65535F\" with count 2 ends past the last bit"},
        {"a format's width past the area", withVar(R"({"name": "a", "type": 6, "address": "65535", "format": "float32"})"),
         "variables[0].address: \"65535\" with count 2 ends past the last word"},
        {"multiStation with format A", withTop(R"("multiStation": true,)"),
         "multiStation: needs frameFormat B"},
        {"negative rate", withTop(R"("maxRate": -1,)"), "maxRate: must be a number"},
        // A gap between requests beyond what the loop's wait can hold came out as no wait at all.
        {"vanishing rate", withTop(R"("maxRate": 1e-300,)"), "maxRate: must be 0 (no cap) or a number 0.001..1000000"},
        {"requeues as text", withTop(R"("writeRequeues": "3",)"), "writeRequeues: must be an integer 0..100"},
        {"array at top", "[]", "file: top level must be an object"},
        {"no variables", R"({"port": 1})", "variables: missing"},
        {"empty variables", R"({"variables": []})", "variables: must list at least one"},
        {"unknown field", withTop(R"("timeOut": 5,)"), "timeOut: unknown field"},
        {"bad transport", withTop(R"("transport": "serial",)"), "transport: must be \"tcp\" or \"udp\""},
        {"port as text", withTop(R"("port": "5010",)"), "port: must be an integer 1..65535"},
        {"port too big", withTop(R"("port": 70000,)"), "port: must be an integer"},
        {"negative poll interval", withTop(R"("pollIntervalMs": -1,)"), "pollIntervalMs: must be an integer 0..3600000"},
        {"fractional timeout", withTop(R"("timeoutMs": 2.5,)"), "timeoutMs: must be an integer"},
        {"frame format C", withTop(R"("frameFormat": "C",)"), "frameFormat: must be"},
        {"zero block words", withTop(R"("maxBlockWords": 0,)"), "maxBlockWords: must be an integer 1..4096"},
        {"negative retries", withTop(R"("retryLimit": -1,)"), "retryLimit: must be an integer"},
        {"multiStation text", withTop(R"("multiStation": "yes",)"), "multiStation: must be true"},
        {"station 256", withTop(R"("defaultStation": 256,)"), "defaultStation: must be an integer 0..255"},
        {"variable not object", withVar("5"), "variables[0]: must be an object"},
        {"missing name", withVar(R"({"type": 6, "address": "1"})"), "variables[0].name: missing"},
        {"missing type", withVar(R"({"name": "a", "address": "1"})"), "variables[0].type: missing"},
        {"type 8", withVar(R"({"name": "a", "type": 8, "address": "1"})"), "variables[0].type: must be an integer 0..7"},
        {"missing address", withVar(R"({"name": "a", "type": 6})"), "variables[0].address: missing"},
        {"hex in decimal type", withVar(R"({"name": "a", "type": 6, "address": "1A"})"),
         "variables[0].address: \"1A\" is not an address of type 6"},
        {"non-hex in hex type", withVar(R"({"name": "a", "type": 4, "address": "1G"})"), "variables[0].address:"},
        {"negative address", withVar(R"({"name": "a", "type": 7, "address": "-5"})"), "variables[0].address:"},
        {"zero count", withVar(R"({"name": "a", "type": 6, "address": "1", "count": 0})"),
         "variables[0].count: must be an integer 1..4096"},
        {"station without multiStation", withVar(R"({"name": "a", "type": 6, "address": "1", "station": 1})"),
         "variables[0].station: only meaningful with multiStation"},
        {"bad display", withVar(R"({"name": "a", "type": 6, "address": "1", "display": "float"})"),
         "variables[0].display: must be dec, signed, hex or bits"},
        {"hex display on bits", withVar(R"({"name": "a", "type": 0, "address": "1", "display": "hex"})"),
         "variables[0].display: bit types show as bits"},
        {"unknown variable field", withVar(R"({"name": "a", "type": 6, "address": "1", "scaling": 2})"),
         "variables[0].scaling: unknown field"},
        {"duplicate name", withVar(QStringLiteral("%1, %1").arg(kVar)), "variables[1].name: \"v\" is used twice"},
        // Qt's parser keeps the last of two equal keys without a word.
        {"a field twice", withTop(R"("port": 1, "port": 2,)"), "port: given twice"},
        {"a variable's field twice", withVar(R"({"name": "a", "type": 6, "address": "1", "address": "2"})"),
         "variables[0].address: given twice"},
        {"the same key escaped", withTop(R"("host": "a", "\u0068ost": "b",)"), "host: given twice"},
    };
    for (const auto &c : cases) {
        // A fresh target and message for each case, so a parser that failed without setting the
        // error cannot pass on the text of the case before.
        HostConfig out;
        QString error;
        EXPECT_FALSE(parseConfig(c.json, &out, &error)) << c.what;
        EXPECT_TRUE(error.startsWith(c.error)) << c.what << ": got \"" << qPrintable(error) << "\"";
    }
}

// The cases show three ways of writing an address. Types 0, 1 and 4 take hexadecimal, and types 6
// and 7 decimal digits only. Types 2 and 3 take a decimal word followed by one hexadecimal digit
// for the bit: "100F" is word 100, bit 15, and "A0" fails because its word part is not decimal.
// Signs, trailing spaces and empty text are refused, while leading zeros are fine.
TEST(ConfigTest, AddressFormsByRegisterType) {
    struct {
        int type;
        const char *text;
        bool ok;
    } cases[] = {
        {0, "1A", true}, {0, "1G", false}, {1, "FFFF", true}, {4, "ff", true}, {5, "", false},
        {2, "12", true}, {2, "100F", true}, {2, "5", true}, {2, "1G", false}, {3, "A0", false},
        {6, "00100", true}, {6, "abc", false}, {7, "-5", false}, {7, "12 ", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(addressWellFormed(c.type, c.text), c.ok) << "type " << c.type << " \"" << c.text << "\"";
}

TEST(ConfigTest, MissingFileIsReportedWithItsPath) {
    HostConfig c;
    QString error;
    // The path comes first in the message, followed by the reason, so the user sees which file was
    // looked for.
    EXPECT_FALSE(loadConfigFile("/nonexistent/tarvik.json", &c, &error));
    EXPECT_TRUE(error.startsWith("/nonexistent/tarvik.json: ")) << qPrintable(error);
}

// A FIFO would hang open() until a writer came, deaf to SIGTERM; a folder
// or a device is no configuration either.
TEST(ConfigTest, OnlyARegularFileIsRead) {
    // The folder and the FIFO in it are removed when this object goes out of scope, also when an
    // ASSERT ends the test early.
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // /dev/zero opens without trouble but has no end, so a loader that checked only whether open()
    // succeeded would read on without finishing.
    for (const QString &path : {fifo, dir.path(), QStringLiteral("/dev/zero")}) {
        HostConfig c;
        QString error;
        EXPECT_FALSE(loadConfigFile(path, &c, &error)) << qPrintable(path);
        // The whole message is compared, since the three kinds of path share one wording after the
        // path itself.
        EXPECT_EQ(error, path + ": not a regular file (a FIFO, a device or a folder)");
    }
}

}  // namespace

namespace {

// The scan trusts text Qt has accepted; text cut anywhere must still end
// it without reading past the end (the sanitizer build checks).
TEST(JsonScanTest, TextCutAnywhereEndsTheScan) {
    // The text is built to be awkward for a scanner: an escaped quote inside a string, an escaped
    // backslash right before the closing quote, a signed number with an exponent, nested objects,
    // and a key that repeats only after a nested object has closed.
    const QByteArray json = R"({"a": [1, -2.5e3, {"b": "x\"y\\", "c": true}], "d": {"e": null}, "a": 7})";
    EXPECT_EQ(duplicateJsonKey(json), "a");
    // Without a name the numbers of the whole text are listed in order and as spelled, so -2.5e3
    // is not turned into -2500.
    EXPECT_EQ(jsonNumberTexts(json), (QStringList{"1", "-2.5e3", "7"}));
    EXPECT_EQ(jsonNumberTexts(json, "d"), QStringList());
    // Runs through each shorter prefix, the empty one included, so cuts fall inside strings, right
    // after a backslash and in the middle of numbers. The results do not matter here; the scan
    // only has to come to an end within the text.
    for (int n = 0; n < json.size(); ++n) {
        // The cut is an array of its own, not a view into json, so the scan cannot succeed by
        // reading the remaining characters behind it.
        const QByteArray cut = json.left(n);
        duplicateJsonKey(cut);
        jsonNumberTexts(cut, "a");
    }
}

}  // namespace
