// SPDX-License-Identifier: Apache-2.0
#include "discovery.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <cmath>

namespace tarvik::gateway {

namespace {

// Turns one variable into the retained config message from which Home Assistant builds an entity.
// The register type, format and count decide the component, and the same tests pick the value
// template and the command fields, so what the entity shows and what it sends fit its kind.
// discoveryMessage ties these together with the ids and topics; it keeps no state, so the same
// input gives the same topic again.
bool isBit(const tarvik::runtime::Variable &v) { return v.regType >= 0 && v.regType <= 3; }
bool isString(const tarvik::runtime::Variable &v) { return v.format == "string"; }
// One number on the value topic (not an array, not text).
bool isScalar(const tarvik::runtime::Variable &v) {
    // Text is ruled out first, because any other format counts as one number whatever the count;
    // only without a format does the count decide.
    if (isString(v)) return false;
    return !v.format.empty() || v.count <= 1;
}

// The range a writable number may take, in engineering units.
void numberRange(const tarvik::runtime::Variable &v, double *lo, double *hi, double *step) {
    const std::string &f = v.format;
    // Raw limits, unsigned 16-bit unless a format says otherwise; the 64-bit ones stop at 2^53 -
    // 1, up to which a double holds every whole number. A negative scale swaps the ends, hence min
    // and max below: scale -0.1 with offset 0 turns 0..65535 into -6553.5..0.
    double a = 0, b = 65535;
    *step = 1;
    if (f == "int16" || (f.empty() && v.display == "signed")) a = -32768, b = 32767;
    else if (f == "int32") a = -2147483648.0, b = 2147483647.0;
    else if (f == "uint32") a = 0, b = 4294967295.0;
    else if (f == "int64") a = -9.007199254740991e15, b = 9.007199254740991e15;
    else if (f == "uint64") a = 0, b = 9.007199254740991e15;
    else if (f == "float32" || f == "float64") a = -1e15, b = 1e15, *step = 0.001;
    *lo = std::min(a * v.scale + v.offset, b * v.scale + v.offset);
    *hi = std::max(a * v.scale + v.offset, b * v.scale + v.offset);
    // One raw count moves the value by the scale, so scale 0.1 gives step 0.1, but never less than
    // 0.001. Float formats keep the step set above.
    if (v.scale != 1 && *step == 1) *step = std::max(0.001, std::fabs(v.scale));
}

QJsonArray availability(const DiscoveryTopics &t) {
    // Both must hold: the gateway runs and the controller answers.
    return QJsonArray{
        QJsonObject{{"topic", t.prefix + "/status"}, {"payload_available", "online"},
                    {"payload_not_available", "offline"}},
        QJsonObject{{"topic", t.prefix + "/" + t.controller + "/link"},
                    {"value_template", "{{ 'online' if value_json.state == 'online' else 'offline' }}"},
                    {"payload_available", "online"}, {"payload_not_available", "offline"}}};
}

void addCommand(QJsonObject &o, const tarvik::runtime::Variable &v, const QString &state) {
    o.insert("command_topic", state + "/set");
    const QString c = componentOf(v);
    if (c == "switch") {
        // Commands go out as true and false while the value template yields ON and OFF. Without
        // state_on and state_off the state would be compared with the command payloads and never
        // match.
        o.insert("payload_on", "true");
        o.insert("payload_off", "false");
        o.insert("state_on", "ON");
        o.insert("state_off", "OFF");
    } else if (c == "number") {
        double lo, hi, step;
        numberRange(v, &lo, &hi, &step);
        o.insert("min", lo);
        o.insert("max", hi);
        o.insert("step", step);
        o.insert("mode", "box");
    } else {
        // Text goes to the set topic as a JSON string, which the gateway
        // reads in the host's write syntax ("1,2,3" for several values).
        o.insert("command_template", "{{ value | tojson }}");
        o.insert("max", 255);
    }
}

QString valueTemplate(const tarvik::runtime::Variable &v) {
    // Must agree with componentOf: a single bit becomes ON or OFF, while several values are joined
    // as "1,2,3", the form a text entity also sends back.
    if (isBit(v) && v.count <= 1) return "{{ 'ON' if value_json.value else 'OFF' }}";
    if (isScalar(v) || isString(v)) return "{{ value_json.value }}";
    return "{{ value_json.value | join(',') }}";
}

}  // namespace

QString discoveryId(const QString &text) {
    static const QRegularExpression bad(QStringLiteral("[^A-Za-z0-9_-]"));
    QString id = text;
    id.replace(bad, QStringLiteral("_"));
    // Only a non-empty text that needed no replacement passes as it is. "pump 1" becomes "pump_1_"
    // and 8 hex digits, which keeps it apart from a variable really named "pump_1"; the digest
    // covers the whole text, so cutting at 64 loses no distinction.
    if (id == text && !id.isEmpty()) return id;
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return id.left(64) + "_" + QString::fromLatin1(digest);
}

const char *componentOf(const tarvik::runtime::Variable &v) {
    // Tested before isScalar, which a single bit passes too.
    if (isBit(v) && v.count <= 1) return v.writable ? "switch" : "binary_sensor";
    if (isScalar(v)) return v.writable ? "number" : "sensor";
    return v.writable ? "text" : "sensor";
}

DiscoveryMessage discoveryMessage(const DiscoveryTopics &t, const tarvik::runtime::Variable &v, int station) {
    const QString name = QString::fromStdString(v.name);
    const QString node = discoveryId(t.prefix) + "_" + t.controller;
    const QString object = QString::number(station) + "_" + discoveryId(name);
    const QString state = t.prefix + "/" + t.controller + "/" + QString::number(station) + "/" + name;
    QJsonObject o{{"name", name},
                  {"unique_id", "tarvik_" + node + "_" + object},
                  {"object_id", node + "_" + object},
                  {"state_topic", state},
                  {"value_template", valueTemplate(v)},
                  {"json_attributes_topic", state},
                  {"json_attributes_template", "{{ {'quality': value_json.quality, 'ts': value_json.ts} | tojson }}"},
                  {"availability", availability(t)},
                  {"availability_mode", "all"},
                  {"device", QJsonObject{{"identifiers", QJsonArray{"tarvik_" + node}},
                                         {"name", t.controller},
                                         {"model", "controller"}}},
                  {"origin", QJsonObject{{"name", "tarvik-gateway"}, {"sw_version", tarvik::runtime::version()}}}};
    // A switch gets its own payloads in addCommand, where payload_on means the command sent, not
    // the state read.
    if (componentOf(v) == QLatin1String("binary_sensor")) o.insert("payload_on", "ON"), o.insert("payload_off", "OFF");
    if (!v.unit.empty() && isScalar(v) && !isBit(v)) o.insert("unit_of_measurement", QString::fromStdString(v.unit));
    if (v.writable) addCommand(o, v, state);
    // The component is part of the topic, so a sensor made writable moves to another topic. The
    // gateway compares these topics on a reload and clears the old one.
    return {t.discoveryPrefix + "/" + componentOf(v) + "/" + node + "/" + object + "/config",
            QJsonDocument(o).toJson(QJsonDocument::Compact)};
}

}  // namespace tarvik::gateway
