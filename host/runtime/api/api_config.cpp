// SPDX-License-Identifier: Apache-2.0
// Configurations through the public face: every way in ends in the file
// parser, so a configuration built in code obeys the rules a file does.
#include "impl.h"

#include "adhoc.h"
#include "comm_loop.h"
#include "present.h"
#include "report.h"
#include "quality.h"

#include <tarvik/version.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>

namespace tarvik::runtime {

const char *version() { return TARVIK_VERSION; }

// The cast goes by number, so the public and host enums must keep the same values in the same
// order.
const char *qualityName(Quality q) { return host::qualityName(host::Quality(int(q))); }

std::string statusName(int status) { return host::statusName(status); }

std::string statusLabel(int status) { return host::statusLabel(status); }

std::string isoTimestamp(int64_t msSinceEpoch) { return host::isoTimestampUtf8(msSinceEpoch).toStdString(); }

std::string fromQt(const QString &s) { return s.toStdString(); }

std::string ageText(int64_t ms) { return host::ageText(ms).toStdString(); }

// Only the quality and the age are carried over; the other fields of the host's struct keep their
// defaults.
std::string qualityText(const Value &v) {
    host::VariableQuality q;
    q.quality = host::Quality(int(v.quality));
    q.ageMs = v.ageMs;
    return host::qualityText(q).toStdString();
}

namespace {

// Returns false in every case so that callers can refuse and return in one statement. The caller
// may pass a null error when it doesn't want the reason.
bool refuse(const QString &why, std::string *error) {
    if (error) *error = why.toStdString();
    return false;
}

// As JSON text holds it: not finite is null, which the parser refuses as
// it would in a file.
QJsonValue number(double d) { return std::isfinite(d) ? QJsonValue(d) : QJsonValue(); }

// Every setting is written, defaults included, so the parser checks each value the caller set.
// publicSettings is the way back: a setting added to one has to be added to the other, or toJson
// loses it.
QJsonObject settingsJson(const Settings &s) {
    QJsonObject o{{"host", QString::fromStdString(s.host)},
                  {"transport", s.transport == Transport::udp ? "udp" : "tcp"},
                  {"timeoutMs", s.timeoutMs},
                  {"pollIntervalMs", s.pollIntervalMs},
                  {"maxRate", number(s.maxRate)},
                  {"frameFormat", s.frameFormat},
                  {"maxBlockWords", s.maxBlockWords},
                  {"retryLimit", s.retryLimit},
                  {"writeMode", s.writeMode},
                  {"writeRequeues", s.writeRequeues},
                  {"multiStation", s.multiStation},
                  {"defaultStation", s.defaultStation},
                  {"configTag", s.configTag},
                  {"maxAgeMs", s.maxAgeMs}};
    // Port 0 stands for not given. Written as a number it would be checked as a port, while a
    // missing key is simply absent.
    if (s.port != 0) o.insert("port", s.port);
    return o;
}

// Only what differs from a file's default, so that the parser's rules on
// which fields fit which format apply as they do to a file.
QJsonObject variableJson(const Variable &v) {
    QJsonObject o{{"name", QString::fromStdString(v.name)}, {"type", v.regType},
                  {"address", QString::fromStdString(v.address)}};
    // An empty text means the field was not set, so its key is left out.
    auto text = [&o](const char *key, const std::string &value) {
        if (!value.empty()) o.insert(key, QString::fromStdString(value));
    };
    // Here 0 means no count given, and below it a negative station means none given; station 0 is
    // a real value and is written.
    if (v.count != 0) o.insert("count", v.count);
    if (v.station >= 0) o.insert("station", v.station);
    text("display", v.display);
    text("format", v.format);
    text("wordOrder", v.wordOrder);
    text("byteOrder", v.byteOrder);
    text("unit", v.unit);
    // A scale of 1 and an offset of 0 change nothing and are left out. A scale that is not finite
    // differs from 1, so it is written as null and refused.
    if (v.scale != 1) o.insert("scale", number(v.scale));
    if (v.offset != 0) o.insert("offset", number(v.offset));
    if (v.writable) o.insert("writable", true);
    if (v.deadband != 0) o.insert("deadband", number(v.deadband));
    if (v.pollIntervalMs != 0) o.insert("pollIntervalMs", v.pollIntervalMs);
    return o;
}

// Reads the parsed configuration, so defaults the parser filled in show up here as plain values.
Settings publicSettings(const host::HostConfig &c) {
    Settings s;
    s.host = fromQt(c.host);
    s.transport = c.transport == host::TransportKind::udp ? Transport::udp : Transport::tcp;
    s.port = c.port;
    s.timeoutMs = c.timeoutMs;
    s.pollIntervalMs = c.pollIntervalMs;
    s.maxRate = c.maxRate;
    s.frameFormat = c.frameFormat;
    s.maxBlockWords = c.maxBlockWords;
    s.retryLimit = c.retryLimit;
    s.writeMode = c.writeMode;
    s.writeRequeues = c.writeRequeues;
    s.multiStation = c.multiStation;
    s.defaultStation = c.defaultStation;
    s.configTag = c.configTag;
    s.maxAgeMs = c.maxAgeMs;
    return s;
}

}  // namespace

// The result must pass through variableJson and the parser again, as adHoc and toJson need. That
// is why fields that don't fit the format stay empty here instead of carrying the host's defaults.
Variable publicVariable(const host::VariableConfig &v) {
    Variable p;
    p.name = fromQt(v.name);
    p.regType = v.regType;
    p.address = fromQt(v.address);
    p.count = v.count;
    p.station = v.station;
    // Only the fields that go with the variable's format, as in a file.
    const host::DataFormat f = v.format.type;
    // Display and format exclude each other: without a data format the variable has a display
    // name, with one it has a format name.
    if (f == host::DataFormat::none) p.display = host::displayName(v.display);
    else p.format = host::formatName(f);
    // Word order matters only when a value spans several registers; for a single-register format
    // it stays empty and variableJson writes no key.
    if (host::registersPerValue(f) > 1) p.wordOrder = host::orderName(v.format.wordOrder);
    if (f == host::DataFormat::string) p.byteOrder = host::orderName(v.format.byteOrder);
    p.scale = v.format.scale;
    p.offset = v.format.offset;
    p.unit = fromQt(v.format.unit);
    p.writable = v.writable;
    p.deadband = v.deadband;
    p.pollIntervalMs = v.pollIntervalMs;
    return p;
}

// Replaces the parsed configuration and rebuilds the public list from it. Both lists keep the same
// length and order, so one index names the same variable in either; Controller relies on this when
// it checks an index against one list and reads the other.
void Config::Impl::fill(host::HostConfig c) {
    config = std::move(c);
    variables.clear();
    variables.reserve(size_t(config.variables.size()));
    for (const auto &v : config.variables) variables.push_back(publicVariable(v));
}

Config::Config() : impl_(std::make_unique<Impl>()) {}
Config::~Config() = default;
// Copies the Impl itself, so the two configurations share no state through it.
Config::Config(const Config &o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Config &Config::operator=(const Config &o) {
    if (this != &o) *impl_ = *o.impl_;
    return *this;
}
// The source is left without an Impl. It may be destroyed or moved into, but its settings and
// variables can't be read until then.
Config::Config(Config &&o) noexcept : impl_(std::move(o.impl_)) {}
Config &Config::operator=(Config &&o) noexcept {
    impl_ = std::move(o.impl_);
    return *this;
}

// Parses into a local configuration and fills out only on success, so a refused text leaves the
// old contents of out in place.
bool Config::fromJson(const std::string &json, Config *out, std::string *error) {
    host::HostConfig c;
    QString why;
    if (!out) return refuse(QStringLiteral("no configuration to fill"), error);
    if (!host::parseConfig(QByteArray::fromStdString(json), &c, &why)) return refuse(why, error);
    out->impl_->fill(std::move(c));
    return true;
}

// Works as fromJson does, with loadConfigFile reading the path; here too out changes only on
// success.
bool Config::fromFile(const std::string &path, Config *out, std::string *error) {
    host::HostConfig c;
    QString why;
    if (!out) return refuse(QStringLiteral("no configuration to fill"), error);
    if (!host::loadConfigFile(QString::fromStdString(path), &c, &why)) return refuse(why, error);
    out->impl_->fill(std::move(c));
    return true;
}

// Parses twice. The first pass lets adHocConfig read the target texts and word its errors by
// argument, knowing only the host, port, transport, frame format and station. The second parses
// the resulting variables together with all settings, so that timeouts, retries and the rest are
// checked too.
bool Config::adHoc(const Settings &settings, const std::vector<std::string> &targets, Config *out,
                   std::string *error) {
    if (!out) return refuse(QStringLiteral("no configuration to fill"), error);
    // The targets' variables, with every other setting as given.
    QJsonObject doc = settingsJson(settings);
    host::HostConfig c;
    QString why;
    host::AdHocTarget t;
    t.host = QString::fromStdString(settings.host);
    // adHocConfig drops a port that isn't above 0, so a negative one passes this stage unseen;
    // settingsJson writes it and the second parse gets to judge it.
    t.port = settings.port;
    t.udp = settings.transport == Transport::udp;
    t.frameFormat = settings.frameFormat;
    t.station = settings.defaultStation;
    QStringList given;
    for (const auto &target : targets) given << QString::fromStdString(target);
    if (!host::adHocConfig(t, given, &c, &why)) return refuse(why, error);
    QJsonArray vars;
    // The parsed variables go back to JSON by way of the public form, which drops the fields that
    // don't fit their format.
    for (const auto &v : c.variables) vars.append(variableJson(publicVariable(v)));
    doc.insert("variables", vars);
    // The second parse's result replaces the first in c, and only this one reaches out.
    if (!host::parseConfigObject(doc, &c, &why)) return refuse(why, error);
    out->impl_->fill(std::move(c));
    return true;
}

// Writes settings and variables as a document and parses that, so a bad field is refused with the
// parser's message and out keeps what it held.
bool Config::build(const Settings &settings, const std::vector<Variable> &variables, Config *out,
                   std::string *error) {
    if (!out) return refuse(QStringLiteral("no configuration to fill"), error);
    QJsonObject doc = settingsJson(settings);
    QJsonArray vars;
    for (const auto &v : variables) vars.append(variableJson(v));
    doc.insert("variables", vars);
    host::HostConfig c;
    QString why;
    if (!host::parseConfigObject(doc, &c, &why)) return refuse(why, error);
    out->impl_->fill(std::move(c));
    return true;
}

Settings Config::settings() const { return publicSettings(impl_->config); }

const std::vector<Variable> &Config::variables() const { return impl_->variables; }

// A variable's own station counts only in multi-station mode. With default station 1, a variable
// of station 3 gives 3 there and 1 in single-station mode; a station of -1 gives the default in
// both.
int Config::stationOf(const Variable &v) const {
    return impl_->config.multiStation && v.station >= 0 ? v.station : impl_->config.defaultStation;
}

// Writes the same form that build hands to the parser. Variable fields at their defaults are left
// out, while settings are all written except a port of 0.
std::string Config::toJson() const {
    QJsonObject doc = settingsJson(settings());
    QJsonArray vars;
    for (const auto &v : impl_->variables) vars.append(variableJson(v));
    doc.insert("variables", vars);
    return QJsonDocument(doc).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace tarvik::runtime
