// SPDX-License-Identifier: Apache-2.0
// One variable as the commands show it: value (in its format), raw units,
// quality, timestamp and age, as text and as JSON.
#ifndef TARVIK_HOST_PRESENT_H
#define TARVIK_HOST_PRESENT_H

#include "runtime.h"

#include <QtCore/QJsonObject>

namespace tarvik::host {

struct VariableView {
    bool known = false;  // false: nothing read (or written) yet; the local zeros are no value
    QString value;       // formatted, without the unit; "-" when not known
    QString label;       // unit, or which bit comes first
    QJsonValue json;     // null when not known
    QList<int> raw;      // bits (0/1) or register words of the local copy
    VariableQuality quality;
};

VariableView viewOf(const Runtime &rt, const VariableConfig &var);

// "0.3 s", "12 s", "4 min", "-" for never.
QString ageText(int64_t ms);
// "good 0.3 s", "stale 12 s", "never read", ...
QString qualityText(const VariableQuality &q);

// name, type, address, station, format, unit, value, raw, quality,
// timestamp (ISO 8601 UTC, null when never read), age_ms, status and
// status_name (of the last read).
QJsonObject variableJson(const Runtime &rt, const VariableConfig &var);
// One line of `read`: name, type:address, station, value with its label, quality.
QString variableLine(const Runtime &rt, const VariableConfig &var);
// The note for a value read in parts: "temp: float32 at 6:99 is read in 2
// requests (words 99, 100); ...". Empty when it is not split.
QString splitNote(const VariableConfig &var, const SplitRead &split);
// The names of the configured variables a request item covers.
QStringList variablesServed(const Runtime &rt, const VarItem &item);

}  // namespace tarvik::host

#endif
