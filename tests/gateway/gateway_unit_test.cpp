// SPDX-License-Identifier: Apache-2.0
// The gateway's parts without a broker: the plant configuration and its
// errors, the link's hysteresis, set payloads and discovery messages.
#include "discovery.h"
#include "link_state.h"
#include "plant.h"
#include "set_request.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarvik::gateway;

namespace {

// A controller entry with no errors of its own, so a test that adds one fault to it can expect one
// error. Only the name varies: the controllers built from it share port 5000, and the
// duplicate-name case expects no second error for that.
const char *kController = R"({"name": "%1", "port": 5000, "variables": [{"name": "v", "type": 6, "address": "0"}]})";

// Puts `extra` straight before "controllers", so a non-empty `extra` must end with its own comma.
// The broker is filled in because a plant without one is an error by itself. Both texts go in with
// one arg() call, so a %1 inside them would not be replaced again.
QByteArray plantWith(const QString &controllers, const QString &extra = QString()) {
    return QStringLiteral(R"({"broker": "127.0.0.1:1883", %1 "controllers": [%2]})").arg(extra, controllers).toUtf8();
}

QString controller(const QString &name) { return QString(kController).arg(name); }

// Expects the plant to be refused and hands back the reasons. EXPECT is used since ASSERT cannot
// return from a function with a result; if parsing succeeds after all, the caller's check on the
// number of errors still runs. The Plant is thrown away.
QStringList errorsOf(const QByteArray &json, const Overrides &o = {}) {
    Plant p;
    QStringList errors;
    EXPECT_FALSE(parsePlant(json, QDir::tempPath(), o, &p, &errors)) << json.constData();
    return errors;
}

}  // namespace

// Each plant here has one fault and must give exactly one error, so a fault that sets off
// follow-on errors fails too. The bad default shows this: controllers a and b both inherit
// timeoutMs 0, yet it is told once, under "defaults" and not under either controller.
TEST(PlantConfig, EveryErrorNamesItsControllerAndField) {
    struct Case {
        const char *what;
        QByteArray json;
        const char *error;  // the one error expected
    } cases[] = {
        {"duplicate, told apart without case", plantWith(controller("press") + ',' + controller("Press")),
         "controllers[1]: name: used by an earlier controller"},
        {"name not a topic word", plantWith(controller("a/b")), "controllers[0]: name: must be 1..64 of"},
        {"name of the gateway's own topics", plantWith(controller("status")), "controllers[0]: name: \"status\""},
        {"a controller's field", plantWith(R"({"name": "oven", "port": 5000, "variables": [{"name": "v", "type": 9, "address": "0"}]})"),
         "controllers[0] \"oven\": variables[0].type: must be an integer 0..7"},
        {"a variable named as a topic word", plantWith(R"({"name": "oven", "port": 5000, "variables": [{"name": "link", "type": 6, "address": "0"}]})"),
         "controllers[0] \"oven\": variables[0].name: \"link\" is a word"},
        {"an interval the staleness bound cannot hold", plantWith(R"({"name": "oven", "port": 5000, "variables": [{"name": "v", "type": 6, "address": "0", "pollIntervalMs": 20000}]})"),
         "controllers[0] \"oven\": variables[0].pollIntervalMs: 20000 is not below maxAgeMs"},
        {"a bad default, told once", plantWith(controller("a") + ',' + controller("b"), R"("defaults": {"timeoutMs": 0},)"),
         "defaults.timeoutMs: must be an integer"},
        {"a default that belongs to a controller", plantWith(controller("a"), R"("defaults": {"variables": []},)"),
         "defaults.variables: belongs to each controller"},
        {"a password in the file", plantWith(controller("a"), R"("mqtt": {"password": "x"},)"), "mqtt.password: a password is not kept"},
        {"unknown field", plantWith(controller("a"), R"("brokr": "x",)"), "brokr: unknown field"},
        {"nothing to serve", R"({"controllers": [)" + controller("a").toUtf8() + "]}", "broker: missing"},
        {"discovery among the values", plantWith(controller("a"), R"("homeAssistant": true, "discoveryPrefix": "tarvik/ha",)"),
         "discoveryPrefix: \"tarvik/ha\" overlaps the prefix \"tarvik\""},
        {"fields beside a file", plantWith(R"({"name": "a", "config": "x.json", "port": 1})"), "controllers[0] \"a\": port: not beside \"config\""},
        {"a file that is not there", plantWith(R"({"name": "a", "config": "/nonexistent/x.json"})"),
         "controllers[0] \"a\": config: /nonexistent/x.json: no such file"},
        {"not JSON", "{\"controllers\": [", "file: not JSON"},
        {"a key given twice", plantWith(controller("a"), R"("prefix": "x", "prefix": "y",)"), "file: prefix: given twice"},
        {"a controller's key given twice", plantWith(R"({"name": "a", "port": 1, "port": 2, "variables": []})"),
         "file: controllers[0].port: given twice"},
        {"no controllers", plantWith(""), "controllers: must be a list of at least one controller"},
    };
    for (const Case &c : cases) {
        const QStringList errors = errorsOf(c.json);
        // Stops the test here on any other count, since errors[0] below needs an entry; the cases
        // after a failing one are then not run.
        ASSERT_EQ(errors.size(), 1) << c.what << ": " << errors.join(" | ").toStdString();
        // Only the start is compared: the path to the controller and field is fixed, while the
        // rest of the wording may change.
        EXPECT_TRUE(errors[0].startsWith(c.error)) << c.what << ": " << errors[0].toStdString();
    }
}

TEST(PlantConfig, AllBadControllersAreToldInOneRun) {
    const QString bad = R"({"name": "%1", "port": 0, "variables": [{"name": "v", "type": 6, "address": "0"}]})";
    // Entries 0 and 2 have port 0, entry 1 is good and entry 3 repeats its name. That gives three
    // errors in the order of the list, with the repeated name charged to the later entry and
    // parsing carried on past each bad one.
    const QStringList errors = errorsOf(plantWith(bad.arg("a") + ',' + controller("ok") + ',' + bad.arg("c") + ',' +
                                                  controller("ok")));
    ASSERT_EQ(errors.size(), 3) << errors.join(" | ").toStdString();
    EXPECT_TRUE(errors[0].startsWith("controllers[0] \"a\": port:"));
    EXPECT_TRUE(errors[1].startsWith("controllers[2] \"c\": port:"));
    EXPECT_TRUE(errors[2].startsWith("controllers[3]: name: used by an earlier controller"));
}

// Follows each setting through its layers: a variable's own value, the controller's file, the
// plant's defaults, and the command line over the plant file.
TEST(PlantConfig, FilesDefaultsAndTheCommandLine) {
    QTemporaryDir dir;
    QFile f(dir.filePath("oven.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file carries no name, which comes from the plant's entry, and no pollIntervalMs at the
    // top level, so that one has to come from the defaults.
    f.write(R"({"port": 6000, "timeoutMs": 900, "variables": [{"name": "t", "type": 6, "address": "5", "pollIntervalMs": 2000}]})");
    // Closing flushes the text to disk before parsePlant opens the file by its name.
    f.close();
    const QByteArray json = plantWith(R"({"name": "oven", "config": "oven.json"}, )" + controller("press"),
                                      R"("prefix": "plant", "defaults": {"timeoutMs": 300, "pollIntervalMs": 250},)");
    Plant p;
    QStringList errors;
    // The overrides are broker, prefix and panel address, in that order. The directory passed is
    // the one a relative "config" such as oven.json is looked up in.
    ASSERT_TRUE(parsePlant(json, dir.path(), {"10.0.0.1:1999", "site/hall", "127.0.0.1:9090"}, &p, &errors))
        << errors.join('\n').toStdString();
    ASSERT_EQ(p.controllers.size(), 2u);
    const auto oven = p.controllers[0].config.settings(), press = p.controllers[1].config.settings();
    EXPECT_EQ(p.controllers[0].source, dir.filePath("oven.json"));
    EXPECT_EQ(oven.timeoutMs, 900);  // the file's own over the defaults
    // 250 is from the defaults, as oven.json sets an interval only on its variable; that 2000
    // stays with the variable and does not become the controller's.
    EXPECT_EQ(oven.pollIntervalMs, 250);
    EXPECT_EQ(press.timeoutMs, 300);
    EXPECT_EQ(p.controllers[0].config.variables()[0].pollIntervalMs, 2000);
    EXPECT_EQ(p.prefix, "site/hall");
    EXPECT_EQ(p.mqtt.host, "10.0.0.1");
    EXPECT_EQ(p.mqtt.port, 1999);
    // The client id is built from the prefix in force after the override, with the slash turned
    // into a dash: "site/hall" gives "site-hall", and the file's "plant" leaves no trace.
    EXPECT_EQ(p.mqtt.clientId, "tarvik-gateway-site-hall");
    EXPECT_NE(p.controllers[0].fingerprint, p.controllers[1].fingerprint);
    // --http-listen serves the panel even where the file has no "http" section.
    EXPECT_TRUE(p.http.enabled);
    EXPECT_EQ(p.http.listen, "127.0.0.1:9090");
    // Null strings leave the broker and prefix as the file has them, so the single error comes
    // from the port, 99999 being above 65535.
    const QStringList bad = errorsOf(plantWith(controller("a")), {QString(), QString(), "127.0.0.1:99999"});
    ASSERT_EQ(bad.size(), 1) << bad.join(" | ").toStdString();
    EXPECT_TRUE(bad[0].startsWith("--http-listen \"127.0.0.1:99999\": expected HOST:PORT")) << bad[0].toStdString();
}

namespace {

struct Step {
    int64_t atMs;
    char what;  // 'g' good reply, 'f' failed, 'n' not sent, 't' time only
};

// The phases a run of exchanges goes through, one letter a change:
// o online, f offline, r reconnecting.
std::string phases(const std::vector<Step> &steps, int64_t holdMs = 3000) {
    // The clock starts at 0, and the phase before the first step gets no letter: only changes are
    // recorded.
    LinkState l(0, holdMs);
    std::string seen;
    for (const Step &s : steps) {
        // The letters map to two flags, reply good and request sent: 'g' is true/true, 'f'
        // false/true, 'n' false/false. Failed and not sent differ only in the second, which is
        // what separates offline from reconnecting.
        const bool changed = s.what == 't' ? l.onTime(s.atMs) : l.onExchange(s.what == 'g', s.what != 'n', "why", s.atMs);
        if (changed) seen += l.phase() == LinkPhase::online ? 'o' : l.phase() == LinkPhase::offline ? 'f' : 'r';
    }
    return seen;
}

// Covers fromMs up to but not including toMs, repeating the pattern from its first letter: (0,
// 1500, 500, "f") gives failures at 0, 500 and 1000. The pattern must not be empty, as its size is
// the divisor, and stepMs must be positive or the loop does not end.
std::vector<Step> every(int64_t fromMs, int64_t toMs, int64_t stepMs, const std::string &pattern) {
    std::vector<Step> s;
    for (int64_t t = fromMs, i = 0; t < toMs; t += stepMs, ++i) s.push_back({t, pattern[size_t(i) % pattern.size()]});
    return s;
}

}  // namespace

TEST(LinkHysteresis, PhasesFollowTheRule) {
    // Appends without sorting, so the second run has to start after the first one's last step.
    // every(0, 1000, 500) ends at 500, which lets the next begin at 1000.
    auto join = [](std::vector<Step> a, const std::vector<Step> &b) { return a.insert(a.end(), b.begin(), b.end()), a; };
    // One reply in three lost, two requests a second, for 20 s: up once.
    EXPECT_EQ(phases(every(0, 20000, 500, "ggf")), "o");
    // Even three lost in a row within the hold stay up.
    EXPECT_EQ(phases(every(0, 20000, 500, "ggggfff")), "o");
    // A controller gone: down after the hold, not before; back on the first reply.
    EXPECT_EQ(phases(join(every(0, 1000, 500, "g"), every(1000, 3400, 500, "f"))), "o");
    // The last good reply is at 500, so the 3000 ms hold is over at 3500. The case above stops
    // failing at 3000 and stays "o"; this one fails on to 5500, goes down, and comes up with the
    // reply at 6000.
    EXPECT_EQ(phases(join(join(every(0, 1000, 500, "g"), every(1000, 6000, 500, "f")), {{6000, 'g'}})), "ofo");
    // No connection to send on: reconnecting.
    EXPECT_EQ(phases(join(every(0, 1000, 500, "g"), every(1000, 6000, 500, "n"))), "or");
    // Starting against nothing: down after three failures, no hold to wait.
    EXPECT_EQ(phases(every(0, 1500, 500, "f")), "f");
    // Time alone does not take a link down without failed exchanges.
    EXPECT_EQ(phases(join(every(0, 1000, 500, "g"), {{60000, 't'}})), "o");
}

TEST(LinkHysteresis, RecoveryTellsHowLongTheLinkWasDown) {
    LinkState l(0, 3000);
    l.onExchange(true, true, "", 100);
    // The hold counts from the last good reply, not from the first failure: 100 + 3000 = 3100, and
    // the first failed exchange past that is the one at 3500.
    for (int64_t t = 1000; t <= 5000; t += 500) l.onExchange(false, true, "timeout", t);
    ASSERT_EQ(l.phase(), LinkPhase::offline);
    EXPECT_EQ(l.cause(), "timeout");
    // Moving from offline to reconnecting changes the phase but does not restart the time down,
    // which the sum at the end depends on.
    l.onExchange(false, false, "connection refused", 6000);
    EXPECT_EQ(l.phase(), LinkPhase::reconnecting);
    EXPECT_TRUE(l.onExchange(true, true, "", 9000));
    // 5500 ms, still readable once the link is online again. Counted from the first failure at
    // 1000 it would be 8000, and from the reconnecting step at 6000 only 3000.
    EXPECT_EQ(l.downForMs(), 9000 - 3500);  // down since the hold ran out
}

TEST(SetPayload, ValuesBecomeTheRuntimesWriteText) {
    // `units` counts the elements of a JSON array, not the commas in the text: [1, 0, true] is 3,
    // while the string "7,8" is one unit although its text has two parts. A bare number keeps its
    // digits even past 2^53, where a double would round it.
    struct Case {
        const char *payload, *text;
        int units;
        const char *id;  // the id as JSON, "" for none
    } cases[] = {
        {"12.5", "12.5", 1, ""},
        {"12345678901234567", "12345678901234567", 1, ""},  // every digit kept
        {"true", "1", 1, ""},
        {"[1, 0, true]", "1,0,1", 3, ""},
        {"\"7,8\"", "7,8", 1, ""},
        {R"({"value": -3, "id": "r1"})", "-3", 1, "\"r1\""},
        {R"({"value": [1.5, 2], "id": 7})", "1.5,2", 2, "7"},
    };
    for (const Case &c : cases) {
        SetText s;
        QString error;
        ASSERT_TRUE(parseSetText(c.payload, &s, &error)) << c.payload << ": " << error.toStdString();
        EXPECT_EQ(s.text, c.text) << c.payload;
        EXPECT_EQ(s.units, c.units) << c.payload;
        // QJsonDocument takes only an array or object at its root, so the id is wrapped in an
        // array and the brackets are cut off again: ["r1"] becomes "r1" with its quotes, which
        // tells a string id from a number. A missing id is handled first because inside an array
        // it would turn into null.
        const QString id = s.id.isUndefined() ? QString()
                                              : QString::fromUtf8(QJsonDocument(QJsonArray{s.id}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        EXPECT_EQ(id, c.id) << c.payload;
    }
}

TEST(SetPayload, RefusalsSayWhyAndKeepTheId) {
    // The number refused here as beyond 2^53 is the one accepted when it is the whole payload;
    // inside an object it is not. The last payload is 70000 spaces, over the 65536 limit, and the
    // reason must be its length and not that it is no JSON.
    struct Case {
        QByteArray payload;
        const char *reason;
    } cases[] = {
        {"{", "not one JSON value"},
        {"[[1]]", "an array holds numbers"},
        {"[]", "an empty array"},
        {R"({"value": 1, "extra": 2, "id": 3})", "unknown field \"extra\""},
        {R"({"id": 3})", "no \"value\""},
        {R"({"value": 12345678901234567, "id": 3})", "beyond 2^53"},
        {QByteArray(70000, ' '), "longer than 64 KiB"},
    };
    for (const Case &c : cases) {
        SetText s;
        QString error;
        // Prints at most 40 bytes, which keeps the 70000-byte payload out of the failure message.
        EXPECT_FALSE(parseSetText(c.payload, &s, &error)) << c.payload.left(40).constData();
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        // A refused set must still give back its id so that the sender can match the result to it.
        // toInt() gives 0 for a missing id, so 3 shows it was kept.
        if (c.payload.contains("\"id\"")) {
            EXPECT_EQ(s.id.toInt(), 3) << c.payload.constData();
        }
    }
}

namespace {

// The defaults, count 0 and no unit, make a plain single value; tests set only what steers the
// choice of entity.
tarvik::runtime::Variable var(const char *name, int type, const char *format, bool writable, int count = 0,
                              const char *unit = "") {
    tarvik::runtime::Variable v;
    v.name = name;
    v.regType = type;
    v.address = "0";
    v.format = format;
    v.writable = writable;
    v.count = count;
    v.unit = unit;
    return v;
}

// A payload that is not a JSON object comes out as an empty object, so it fails the checks for
// required fields.
QJsonObject configOf(const DiscoveryMessage &m) { return QJsonDocument::fromJson(m.payload).object(); }

}  // namespace

// The fields Home Assistant's MQTT integrations document for each entity:
// what is required, and the mappings the gateway relies on.
TEST(Discovery, EachVariableIsTheEntityItsKindNeeds) {
    // The entity follows from type, writable, count and format together: type 0 is a binary_sensor
    // when read-only and a switch when writable, a single writable number is a "number", and a
    // writable one with count 3 becomes "text".
    struct Case {
        tarvik::runtime::Variable v;
        const char *component;
        std::vector<const char *> fields;  // beyond those every entity has
    } cases[] = {
        {var("temp", 6, "float32", false, 0, "°C"), "sensor", {"unit_of_measurement"}},
        {var("speed", 6, "int16", true, 0, "rpm"), "number", {"command_topic", "min", "max", "step", "mode"}},
        {var("run", 0, "", false), "binary_sensor", {"payload_on", "payload_off"}},
        {var("lamp", 0, "", true), "switch", {"command_topic", "payload_on", "payload_off", "state_on", "state_off"}},
        {var("recipe", 6, "", true, 3), "text", {"command_topic", "command_template"}},
        {var("label", 6, "string", false, 8), "sensor", {}},
    };
    // The prefix has a slash on purpose: it must stay as it is in the state and availability
    // topics but add no level to the discovery topic, which is held to five levels below.
    const DiscoveryTopics t{"homeassistant", "plant/hall", "press"};
    static const QRegularExpression id("^[A-Za-z0-9_-]+$");
    for (const Case &c : cases) {
        const DiscoveryMessage m = discoveryMessage(t, c.v, 0);
        const QStringList levels = m.topic.split('/');
        ASSERT_EQ(levels.size(), 5) << m.topic.toStdString();
        EXPECT_EQ(levels[0], "homeassistant");
        EXPECT_EQ(levels[1], c.component) << c.v.name;
        EXPECT_TRUE(id.match(levels[2]).hasMatch() && id.match(levels[3]).hasMatch()) << m.topic.toStdString();
        EXPECT_EQ(levels[4], "config");
        const QJsonObject o = configOf(m);
        const QString state = QStringLiteral("plant/hall/press/0/") + c.v.name.c_str();
        EXPECT_EQ(o["state_topic"].toString(), state) << c.v.name;
        for (const char *f : {"name", "unique_id", "value_template", "device", "availability"})
            EXPECT_TRUE(o.contains(f)) << c.v.name << " lacks " << f;
        for (const char *f : c.fields) EXPECT_TRUE(o.contains(f)) << c.v.name << " lacks " << f;
        // The entities that need a command topic list it in `fields`; here only its value is
        // checked, the state topic with "/set" added.
        if (o.contains("command_topic")) {
            EXPECT_EQ(o["command_topic"].toString(), state + "/set");
        }
        if (o.contains("min")) {
            EXPECT_LT(o["min"].toDouble(), o["max"].toDouble());
        }
        EXPECT_FALSE(o["device"].toObject()["identifiers"].toArray().isEmpty());
        // Two topics in a fixed order: the gateway's own status, then the link of this controller.
        const QJsonArray avail = o["availability"].toArray();
        ASSERT_EQ(avail.size(), 2);
        EXPECT_EQ(avail[0].toObject()["topic"].toString(), "plant/hall/status");
        EXPECT_EQ(avail[1].toObject()["topic"].toString(), "plant/hall/press/link");
    }
}

TEST(Discovery, IdsStayApartAndValid) {
    const DiscoveryTopics t{"homeassistant", "tarvik", "press"};
    // "a b" and "a_b" would meet in one id if the space were simply replaced by an underscore; b
    // and c differ only in the station, 0 and 1.
    const auto a = discoveryMessage(t, var("a b", 6, "", false), 0), b = discoveryMessage(t, var("a_b", 6, "", false), 0),
               c = discoveryMessage(t, var("a_b", 6, "", false), 1);
    EXPECT_NE(a.topic, b.topic);
    EXPECT_NE(b.topic, c.topic);  // the station is part of the id
    EXPECT_NE(configOf(a)["unique_id"], configOf(b)["unique_id"]);
    // A name that is already a valid id comes back unchanged.
    EXPECT_EQ(discoveryId("a_b"), "a_b");
    // The space, the degree sign and the slash each become one underscore, and a further
    // underscore follows the name: a changed name gets an ending, which keeps it apart from a name
    // that was spelled that way from the start.
    EXPECT_TRUE(discoveryId("Temp °C/1").startsWith("Temp__C_1_"));
}
