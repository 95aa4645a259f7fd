// SPDX-License-Identifier: Apache-2.0
#include "plant.h"

#include "mqtt_client.h"
#include "payloads.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <cmath>

namespace tarvik::gateway {

// Turns a plant's JSON text into a checked Plant, collecting errors in a list instead of stopping
// at the first. loadPlant reads the file and passes its text and directory to parsePlant, which
// fills a local Plant one section at a time. The section parsers share the error list through the
// Fields helper. Overrides go in after the file's shared settings and before the controllers,
// because a controller's topic lengths depend on the final prefix. The caller's Plant is replaced
// only when the whole pass adds no error.
const ControllerSpec *Plant::find(const QString &name) const {
    for (const auto &c : controllers)
        if (c.name == name) return &c;
    return nullptr;
}

bool controllerNameOk(const QString &name) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return re.match(name).hasMatch();
}

namespace {

// A bound on any file the plant names: a device or a runaway file is
// refused, not read until memory runs out.
constexpr qint64 kMaxFileBytes = 16 << 20;

// Each refusal uses the comma operator: the message is assigned first, then false is returned. The
// file's other checks follow the same pattern.
bool readFile(const QString &path, QByteArray *out, QString *error) {
    QFileInfo info(path);
    if (!info.exists()) return *error = QStringLiteral("%1: no such file").arg(path), false;
    // Tested before the open, because opening a FIFO for reading can block until a writer appears.
    if (!info.isFile()) return *error = QStringLiteral("%1: not a regular file").arg(path), false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return *error = QStringLiteral("%1: %2").arg(path, f.errorString()), false;
    *out = f.read(kMaxFileBytes + 1);
    // The read asks for one byte more than the bound, so 16777216 bytes pass and 16777217 show
    // that the file is too large, whatever size the file system reports.
    if (out->size() > kMaxFileBytes)
        return *error = QStringLiteral("%1: larger than %2 MiB").arg(path).arg(kMaxFileBytes >> 20), false;
    return true;
}

// A plant file or a controller's file, refused as a host configuration is:
// not JSON, not an object, or a key given twice.
bool parseObject(const QByteArray &json, QJsonObject *out, QString *error) {
    // This has to look at the raw text: once Qt has built a QJsonObject, a key holds a single
    // value and a duplicate can no longer be seen. An empty reason means the text passed.
    if (const std::string why = tarvik::runtime::jsonObjectError(json.toStdString()); !why.empty())
        return *error = QString::fromStdString(why), false;
    *out = QJsonDocument::fromJson(json).object();
    return true;
}

// Field checks of one object; every failure is added to the list with the
// object's path, and the check goes on so that one run names them all.
struct Fields {
    // Held by reference, so the object must outlive its Fields; the parsers below declare the
    // object first.
    const QJsonObject &obj;
    QString at;  // "mqtt." or ""
    QStringList *errors;

    // Returns false in every case, so a caller can report and give its own result in one
    // expression, as in "return fail(...)" or "parsed || fail(...)".
    bool fail(const QString &key, const QString &why) {
        errors->append(at + key + ": " + why);
        return false;
    }
    void onlyKnown(const QStringList &known) {
        for (const QString &k : obj.keys())
            if (!known.contains(k)) fail(k, QStringLiteral("unknown field"));
    }
    // An absent key or a bad value leaves *out as it was, so the initial values in the option
    // structs serve as the defaults. The integer and flag checks work the same way.
    void text(const QString &key, QString *out) {
        if (!obj.contains(key)) return;
        const QJsonValue v = obj.value(key);
        if (!v.isString() || v.toString().isEmpty()) fail(key, QStringLiteral("must be a non-empty string"));
        else *out = v.toString();
    }
    // Relative paths are taken from baseDir: "certs/ca.pem" under "/etc/plant" becomes
    // "/etc/plant/certs/ca.pem", while an absolute path stays as given. An empty result is left
    // empty, since resolving it would yield the directory itself.
    void path(const QString &key, const QString &baseDir, QString *out) {
        text(key, out);
        if (!out->isEmpty()) *out = QDir(baseDir).absoluteFilePath(*out);
    }
    // JSON has one number type, so whole numbers are recognised by value: 30.0 passes as 30 and
    // 30.5 is refused. The range test also comes before the cast, because converting a double
    // outside int's range is undefined.
    void integer(const QString &key, int lo, int hi, int *out) {
        if (!obj.contains(key)) return;
        const QJsonValue v = obj.value(key);
        const double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < lo || d > hi)
            fail(key, QStringLiteral("must be an integer %1..%2").arg(lo).arg(hi));
        else *out = int(d);
    }
    void flag(const QString &key, bool *out) {
        if (!obj.contains(key)) return;
        if (!obj.value(key).isBool()) fail(key, QStringLiteral("must be true or false"));
        else *out = obj.value(key).toBool();
    }
    // False means either absent or of the wrong type, and only the second adds an error. A caller
    // that must tell them apart has to test contains() itself, as defaultsOk does.
    bool object(const QString &key, QJsonObject *out) {
        if (!obj.contains(key)) return false;
        if (!obj.value(key).isObject()) return fail(key, QStringLiteral("must be an object"));
        *out = obj.value(key).toObject();
        return true;
    }
};

// The broker address is a top-level field and the tuning sits in the optional "mqtt" object, so a
// plant with only a broker runs on the MqttOptions defaults.
void parseMqtt(const QJsonObject &top, const QString &baseDir, MqttOptions *m, QStringList *errors) {
    Fields t{top, QString(), errors};
    QString broker;
    t.text("broker", &broker);
    if (!broker.isEmpty()) {
        QString why;
        // A parsed address turns MQTT on. Otherwise the right side records the reason and its
        // false becomes the value of enabled.
        m->enabled = bridge::parseBrokerAddress(broker, &m->host, &m->port, &why) || t.fail("broker", why);
    }
    QJsonObject o;
    if (!t.object("mqtt", &o)) return;
    Fields f{o, QStringLiteral("mqtt."), errors};
    // "password" is listed as known so that it draws only the specific message below and not
    // "unknown field" as well.
    f.onlyKnown({"version", "clientId", "keepAliveS", "persistentSession", "username", "passwordFile", "passwordEnv",
                 "caFile", "certFile", "keyFile", "heartbeatS", "metricsS", "password"});
    if (o.contains("password"))
        f.fail("password", QStringLiteral("a password is not kept in the configuration: use passwordFile "
                                          "(readable only by the gateway's user) or passwordEnv"));
    if (o.contains("version")) {
        const QJsonValue v = o.value("version");
        // Version 5 may be a string or a number, but 3.1.1 can only be a string as it is no JSON
        // number. It is stored as 3.
        if (v == QJsonValue("5") || v == QJsonValue(5)) m->version = 5;
        else if (v == QJsonValue("3.1.1")) m->version = 3;
        else f.fail("version", QStringLiteral("must be \"5\" or \"3.1.1\""));
    }
    f.text("clientId", &m->clientId);
    f.integer("keepAliveS", 5, 65535, &m->keepAliveS);
    f.flag("persistentSession", &m->persistentSession);
    f.text("username", &m->username);
    f.path("passwordFile", baseDir, &m->passwordFile);
    f.text("passwordEnv", &m->passwordEnv);
    f.path("caFile", baseDir, &m->caFile);
    f.path("certFile", baseDir, &m->certFile);
    f.path("keyFile", baseDir, &m->keyFile);
    f.integer("heartbeatS", 1, 86400, &m->heartbeatS);
    f.integer("metricsS", 1, 86400, &m->metricsS);
}

void parseHttp(const QJsonObject &top, const QString &baseDir, HttpOptions *h, QStringList *errors) {
    Fields t{top, QString(), errors};
    QJsonObject o;
    if (!t.object("http", &o)) return;
    // The section's presence is what enables HTTP, so an empty "http": {} serves on the default
    // address.
    h->enabled = true;
    Fields f{o, QStringLiteral("http."), errors};
    f.onlyKnown({"listen", "tokenFile", "cert", "key", "variableMetrics", "trendPoints", "trendIntervalMs"});
    f.flag("variableMetrics", &h->variableMetrics);
    f.integer("trendPoints", 0, 100000, &h->trendPoints);
    f.integer("trendIntervalMs", 100, 3600000, &h->trendIntervalMs);
    f.text("listen", &h->listen);
    QString host;
    int port = 0;
    QString why;
    // Only the verdict is used here: host and port are dropped and the text in h->listen is what
    // is passed on. With no "listen" field the default address goes through the same test.
    if (!bridge::parseBrokerAddress(h->listen, &host, &port, &why)) f.fail("listen", why);
    f.path("tokenFile", baseDir, &h->tokenFile);
    f.path("cert", baseDir, &h->cert);
    f.path("key", baseDir, &h->key);
    // The two must be both set or both empty. The error names the empty one: a cert without a key
    // is reported at http.key.
    if (h->cert.isEmpty() != h->key.isEmpty())
        f.fail(h->cert.isEmpty() ? "cert" : "key", QStringLiteral("TLS needs both cert and key"));
}

void parseDiscovery(const QJsonObject &top, Plant *p, QStringList *errors) {
    Fields t{top, QString(), errors};
    t.flag("homeAssistant", &p->homeAssistant);
    t.text("discoveryPrefix", &p->discoveryPrefix);
    // When the field is not a non-empty string, text() has already reported it and left the
    // default in place, so this test then looks at the default and not at the bad value.
    if (top.contains("discoveryPrefix") && !bridge::prefixOk(p->discoveryPrefix))
        t.fail("discoveryPrefix", QStringLiteral("must be topic levels without +, # or a control character"));
}

}  // namespace

namespace {

// Keys that defaultsOk refuses in "defaults", because each controller must give its own.
const QStringList kNotDefaults = {"name", "config", "variables"};

// The controller's own fields: inline, or a tarvik-host configuration file.
bool controllerFields(const QJsonObject &entry, const QString &baseDir, ControllerSpec *out, QJsonObject *fields,
                      QString *error) {
    if (!entry.contains("config")) {
        *fields = entry;
        // The name is the gateway's own field; what remains is handed to the runtime's
        // configuration parser, the same as the content of a configuration file.
        fields->remove("name");
        return true;
    }
    // An entry with "config" may hold nothing but its name, so there is no question of whether the
    // entry or the file wins.
    for (const QString &k : entry.keys())
        if (k != "name" && k != "config")
            return *error = k + QStringLiteral(": not beside \"config\" (put it in the file, or the plant's defaults)"),
                   false;
    if (!entry.value("config").isString() || entry.value("config").toString().isEmpty())
        return *error = QStringLiteral("config: must be the path of a configuration file"), false;
    // Set before the file is read, because later messages use source to say which file is at
    // fault, and an empty source stands for an inline controller.
    out->source = QDir(baseDir).absoluteFilePath(entry.value("config").toString());
    QByteArray text;
    if (!readFile(out->source, &text, error)) return *error = "config: " + *error, false;
    if (!parseObject(text, fields, error)) return *error = out->source + ": " + *error, false;
    return true;
}

// Merges the defaults with the controller's fields, lets the runtime parse the result and records
// its fingerprint. On failure *out may be partly filled, so the caller must drop it.
bool parseController(const QJsonObject &entry, const QJsonObject &defaults, const QString &baseDir,
                     ControllerSpec *out, QString *error) {
    QJsonObject fields;
    if (!controllerFields(entry, baseDir, out, &fields, error)) return false;
    QJsonObject merged = defaults;
    // The controller's value replaces the default key by key: a default pollIntervalMs of 200 and
    // a controller's 500 give 500. The merge is one level deep, so a nested object or list
    // replaces the default's as a whole.
    for (auto it = fields.begin(); it != fields.end(); ++it) merged.insert(it.key(), it.value());
    std::string why;
    const QByteArray json = QJsonDocument(merged).toJson(QJsonDocument::Compact);
    if (!tarvik::runtime::Config::fromJson(json.toStdString(), &out->config, &why)) {
        *error = (out->source.isEmpty() ? QString() : out->source + ": ") + QString::fromStdString(why);
        return false;
    }
    // Taken from the parsed configuration after the merge, not from the entry's text, so a changed
    // default shows up in each controller that uses it, and moving a value from the defaults into
    // the entry changes nothing.
    out->fingerprint = out->config.toJson();
    return true;
}

// A variable's value and result topics must be topics MQTT takes.
bool topicsOk(const Plant &p, const ControllerSpec &c, QString *error) {
    const auto &vars = c.config.variables();
    for (size_t i = 0; i < vars.size(); ++i) {
        const QString name = QString::fromStdString(vars[i].name);
        if (!bridge::topicLevelOk(name))
            return *error = QStringLiteral("variables[%1].name: cannot be a topic level (empty, /, +, # or a "
                                           "control character)").arg(i), false;
        if (bridge::reservedTopicWord(name))
            return *error = QStringLiteral("variables[%1].name: \"%2\" is a word of the gateway's own topics "
                                           "(set, result, link, status, metrics): rename the variable").arg(i).arg(name),
                   false;
        // The levels are prefix, controller, station and variable, as in "tarvik/press/1/counter".
        const QString topic = p.prefix + '/' + c.name + '/' + QString::number(c.config.stationOf(vars[i])) + '/' + name;
        // Measured with "/result" because that topic is 7 bytes longer than the value's own, and
        // in UTF-8 because MQTT stores a string's length as a 16-bit count of bytes, not of
        // characters.
        if ((topic + "/result").toUtf8().size() > 65535)
            return *error = QStringLiteral("variables[%1].name: makes a topic longer than MQTT's 65535 bytes").arg(i),
                   false;
    }
    return true;
}

// Qt yields an empty object or string for a value of another type, so a name such as 5 comes back
// empty and then fails controllerNameOk.
QString entryName(const QJsonValue &v) { return v.toObject().value("name").toString(); }

// Names are checked before the fields, so that a bad name is told even
// when its fields are bad too.
bool nameOk(const QJsonValue &v, const QSet<QString> &seen, QString *error) {
    if (!v.isObject()) return *error = QStringLiteral("must be an object"), false;
    if (!v.toObject().contains("name")) return *error = QStringLiteral("name: missing"), false;
    const QString name = entryName(v);
    if (!controllerNameOk(name))
        return *error = QStringLiteral("name: must be 1..64 of A-Z, a-z, 0-9, _ and -"), false;
    if (bridge::reservedTopicWord(name))
        return *error = QStringLiteral("name: \"%1\" is a word of the gateway's own topics").arg(name), false;
    // With "Press" already seen, "press" is refused too. The set holds lower-case names, so
    // whatever is compared with it must be lowered first.
    if (seen.contains(name.toLower()))
        return *error = QStringLiteral("name: used by an earlier controller (names are told apart without case)"),
               false;
    return true;
}

void parseControllers(const QJsonObject &top, const QJsonObject &defaults, const QString &baseDir, Plant *p,
                      QStringList *errors) {
    if (!top.value("controllers").isArray() || top.value("controllers").toArray().isEmpty())
        return errors->append(QStringLiteral("controllers: must be a list of at least one controller"));
    const QJsonArray list = top.value("controllers").toArray();
    QSet<QString> seen;
    for (int i = 0; i < list.size(); ++i) {
        QString at = QStringLiteral("controllers[%1]").arg(i), error;
        if (!nameOk(list[i], seen, &error)) {
            errors->append(at + ": " + error);
            // An entry without a usable name is skipped, but the loop goes on so that the later
            // entries are still checked.
            continue;
        }
        ControllerSpec c;
        c.name = entryName(list[i]);
        // Recorded before the fields are parsed, so a later duplicate is reported even when this
        // controller turns out to be bad.
        seen.insert(c.name.toLower());
        at += " \"" + c.name + "\": ";
        // The order matters: topicsOk reads the configuration that parseController fills, and ||
        // skips it when parsing failed. A controller thus adds at most one error, under a label
        // such as: controllers[2] "press".
        if (!parseController(list[i].toObject(), defaults, baseDir, &c, &error) || !topicsOk(*p, c, &error))
            errors->append(at + error);
        else p->controllers.push_back(std::move(c));
    }
}

// The defaults are checked once, on their own, so that a bad one is told
// once and not for every controller.
bool defaultsOk(const QJsonObject &top, QJsonObject *defaults, QStringList *errors) {
    Fields t{top, QString(), errors};
    // Absent defaults are fine and leave the object empty. This must come before object(), which
    // also returns false for an absent key.
    if (!top.contains("defaults")) return true;
    if (!t.object("defaults", defaults)) return false;
    for (const QString &k : kNotDefaults)
        if (defaults->contains(k)) return t.fail("defaults." + k, QStringLiteral("belongs to each controller"));
    QJsonObject probe = *defaults;
    // The runtime parses whole configurations, so the defaults are tried with one made-up
    // variable. It goes into a copy and does not reach the real controllers.
    probe.insert("variables", QJsonArray{QJsonObject{{"name", "x"}, {"type", 6}, {"address", "0"}}});
    tarvik::runtime::Config c;
    std::string why;
    if (tarvik::runtime::Config::fromJson(QJsonDocument(probe).toJson().toStdString(), &c, &why)) return true;
    // Splits the reason at its first ": " so that the field joins the path: "a: b: c" becomes
    // "defaults.a: b: c".
    return t.fail("defaults." + QString::fromStdString(why).section(": ", 0, 0), QString::fromStdString(why).section(": ", 1));
}

// Puts the command line over the file and then makes the checks that need the final values of
// several sections, so it must run even when no override is given.
void applyOverrides(const Overrides &o, Plant *p, QStringList *errors) {
    if (!o.prefix.isEmpty()) p->prefix = o.prefix;
    // Runs after the override, so a malformed prefix string in the file does no harm when the
    // command line replaces it.
    if (!bridge::prefixOk(p->prefix))
        errors->append(QStringLiteral("prefix: \"%1\": topic levels may not be empty or hold +, # or a control "
                                      "character, and the first may not start with $").arg(p->prefix));
    QString why;
    if (!o.broker.isEmpty()) {
        if (bridge::parseBrokerAddress(o.broker, &p->mqtt.host, &p->mqtt.port, &why)) p->mqtt.enabled = true;
        else errors->append("--broker: " + why);
    }
    if (!o.httpListen.isEmpty()) {
        QString host;
        int port = 0;
        if (!bridge::parseBrokerAddress(o.httpListen, &host, &port, &why))
            errors->append(QStringLiteral("--http-listen \"%1\": expected HOST:PORT or [IPV6]:PORT, a port 1..65535")
                               .arg(o.httpListen));
        // Enabled even when the address was refused, so that the last check here does not also
        // complain that there is nothing to serve.
        p->http.enabled = true;
        p->http.listen = o.httpListen;
    }
    // Compared only when discovery is on, and only now that the prefix is final.
    if (p->homeAssistant && bridge::topicPrefixesOverlap(p->prefix, p->discoveryPrefix))
        errors->append(QStringLiteral("discoveryPrefix: \"%1\" overlaps the prefix \"%2\": discovery messages would "
                                      "land among the values").arg(p->discoveryPrefix, p->prefix));
    // A prefix of "plant/a" gives "tarvik-gateway-plant-a". The copy is needed because replace()
    // edits the string in place and would change the prefix itself.
    if (p->mqtt.clientId.isEmpty()) p->mqtt.clientId = "tarvik-gateway-" + QString(p->prefix).replace('/', '-');
    if (!p->mqtt.enabled && !p->http.enabled)
        errors->append(QStringLiteral("broker: missing: the gateway needs a broker to publish to, an http section "
                                      "to serve, or both"));
}

}  // namespace

bool parsePlant(const QByteArray &json, const QString &baseDir, const Overrides &o, Plant *out, QStringList *errors) {
    QJsonObject top;
    QString error;
    if (!parseObject(json, &top, &error)) return errors->append("file: " + error), false;
    // The caller's list may already hold errors, so success is judged by whether it grew and not
    // by whether it is empty.
    const int before = errors->size();
    Plant p;
    Fields t{top, QString(), errors};
    t.onlyKnown({"broker", "mqtt", "prefix", "homeAssistant", "discoveryPrefix", "http", "defaults", "driver",
                 "controllers"});
    t.text("prefix", &p.prefix);
    t.path("driver", baseDir, &p.driver);
    parseMqtt(top, baseDir, &p.mqtt, errors);
    parseHttp(top, baseDir, &p.http, errors);
    parseDiscovery(top, &p, errors);
    applyOverrides(o, &p, errors);
    QJsonObject defaults;
    // With bad defaults the controllers are not parsed at all, since each merge would run into the
    // same fault again.
    if (defaultsOk(top, &defaults, errors)) parseControllers(top, defaults, baseDir, &p, errors);
    if (errors->size() != before) return false;
    *out = std::move(p);
    return true;
}

// Relative paths in the plant are resolved from the plant file's directory, not from the working
// directory.
bool loadPlant(const QString &path, const Overrides &o, Plant *out, QStringList *errors) {
    QByteArray text;
    QString error;
    if (!readFile(path, &text, &error)) return errors->append(error), false;
    // A separate list, so that the file's path is put before this load's errors and not before
    // those the caller already had.
    QStringList found;
    const bool ok = parsePlant(text, QFileInfo(path).absolutePath(), o, out, &found);
    for (const QString &e : found) errors->append(path + ": " + e);
    return ok;
}

}  // namespace tarvik::gateway
