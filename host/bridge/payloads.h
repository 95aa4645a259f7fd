// SPDX-License-Identifier: Apache-2.0
// The bridge's topic scheme and JSON payloads, without a broker: what a
// variable, a link, a write outcome and the metrics look like on the wire,
// and how a "set" payload is read.
#ifndef TARVIK_HOST_BRIDGE_PAYLOADS_H
#define TARVIK_HOST_BRIDGE_PAYLOADS_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::host::bridge {

// One variable as the bridge publishes it: its raw units and value as the
// runtime gives them (Value::raw, Value::json), with its quality.
struct VarSample {
    std::vector<int> raw;       // empty while never read
    std::string json = "null";  // "null" while never read
    tarvik::runtime::Quality quality = tarvik::runtime::Quality::neverRead;
    int64_t goodAtMs = 0;  // wall-clock time of the last good read; 0: never
};
// The sample of a runtime value: no value while it was never read well
// (the local copy's zeros, or a write not yet read back, are none).
VarSample sampleOf(const tarvik::runtime::Value &v);

// "2026-12-30T08:50:19.123Z"
QString isoTime(int64_t epochMs);

// Topic levels may not hold '/', '+', '#' or a control character; an empty
// level is refused too.
bool topicLevelOk(const QString &level);
// A prefix may have several levels but no wildcard and no empty level, and
// may not start with '$'.
bool prefixOk(const QString &prefix);

QString varTopic(const QString &prefix, int station, const QString &name);

// The levels the bridge's own topics end in (set, result, link, status,
// metrics): a variable of that name would share a topic with them.
bool reservedTopicWord(const QString &name);
// Whether two topic prefixes (or any two runs of topic levels) overlap: one
// is the other, or lies under it level by level ("p" and "p/0", not "p"
// and "p0"), so that the topics under them can collide.
bool topicPrefixesOverlap(const QString &a, const QString &b);

// A "set" topic split into station and variable name; false when the topic
// is not <prefix>/<station>/<name>/set, or its result topic would pass
// MQTT's 65535 bytes.
bool parseSetTopic(const QString &prefix, const QString &topic, int *station, QString *name);

// {"quality": "...", "raw": [...], "ts": "...Z" | null, "value": ...}
QByteArray valuePayload(const VarSample &s);
// A value's JSON as a single number, for the deadband test; false for
// arrays, strings, true/false and null.
bool scalarOf(const std::string &json, double *out);

// A set request: the payload is the value (as JSON: number, true/false,
// array, or a string in the host's write syntax; for a variable with a data
// format, its value in that format), or an object
// {"value": ..., "id": ...} whose id comes back in the result. It becomes
// the runtime's write text, which Controller::checkWrite then judges.
struct SetRequest {
    QString text;  // "12.5", "1,0,1", "0x10": as queueWrite takes it
    QJsonValue id{QJsonValue::Undefined};  // undefined when the request had none
};
bool parseSetPayload(const tarvik::runtime::Variable &var, const QByteArray &payload, SetRequest *out, QString *error);
// The id of a set payload that is refused before it is read as a value;
// undefined when there is none.
QJsonValue setRequestId(const QByteArray &payload);

// What became of one set request.
enum class WriteOutcome { written, partlyWritten, dropped, refused, replaced };
const char *writeOutcomeName(WriteOutcome o);

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::refused;
    uint64_t seq = 0;
    QJsonValue id{QJsonValue::Undefined};
    QString reason;       // empty when written
    int unitsWritten = 0;  // bits or words confirmed by the controller
    int units = 0;         // bits or words asked for
};
QByteArray resultPayload(const WriteResult &r, int64_t nowMs);

// The controller link as seen for one station.
enum class Link { online, offline, reconnecting };
const char *linkName(Link l);
QByteArray linkPayload(Link state, int64_t sinceMs, const QString &cause);

}  // namespace tarvik::host::bridge

#endif
