// SPDX-License-Identifier: Apache-2.0
#include "present.h"

#include "comm_loop.h"
#include "report.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QStringList>

#include <algorithm>

namespace tarvik::host {

namespace {

// Cuts the unit and the space before it: "21.5 bar" with unit "bar" is 8 characters, less 3, less
// 1, which leaves "21.5". Text that does not end that way, and bit views, pass through unchanged.
QString withoutUnit(const VariableConfig &var, const QString &text) {
    const QString &unit = var.format.unit;
    if (tarvik::isWordView(var.regType) && !unit.isEmpty() && text.endsWith(' ' + unit)) return text.left(text.size() - unit.size() - 1);
    return text;
}

// A word number as the variable's address is written: hexadecimal for
// types 4 and 5.
QString wordText(int regType, int64_t word) {
    // Word 255 reads "FF" for types 4 and 5, "255" for the others.
    return regType == 4 || regType == 5 ? QString::number(word, 16).toUpper() : QString::number(word);
}

}  // namespace

// The common base of variableJson and variableLine, so both agree on when a variable has a value
// to show.
VariableView viewOf(const Runtime &rt, const VariableConfig &var) {
    VariableView v;
    QByteArray bytes = rt.value(var);
    v.quality = rt.quality(var);
    // lastGoodMs stays -1 until all of the variable has been read, so one read only in part is not
    // known yet. A pending write makes it known without a read; if that write then fails, it is
    // unknown again.
    v.known = v.quality.lastGoodMs >= 0 || v.quality.quality == Quality::writePending;
    v.label = valueLabel(var);
    if (tarvik::isBitView(var.regType))
        for (int i = 0; i < var.count && i < bytes.size(); ++i) v.raw.append(int(bytes[i]));
    else
        v.raw = wordsOf(bytes).mid(0, var.count);
    v.value = v.known ? withoutUnit(var, formatValue(var, bytes)) : QStringLiteral("-");
    // Left alone, json is a default QJsonValue, which is null.
    if (v.known) v.json = jsonValue(var, bytes);
    return v;
}

QString ageText(int64_t ms) {
    if (ms < 0) return QStringLiteral("-");
    // Tenths are shown below ten seconds only. Beyond that the integer divisions drop the
    // remainder: 119999 ms gives "119 s" and 120000 ms gives "2 min".
    if (ms < 10000) return QStringLiteral("%1 s").arg(double(ms) / 1000, 0, 'f', 1);
    if (ms < 120000) return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 min").arg(ms / 60000);
}

QString qualityText(const VariableQuality &q) {
    QString name = QString::fromLatin1(qualityName(q.quality));
    // A value never read has age -1 and shows the bare name; a failed one that was read before
    // keeps its age.
    return q.ageMs >= 0 ? name + ' ' + ageText(q.ageMs) : name;
}

QJsonObject variableJson(const Runtime &rt, const VariableConfig &var) {
    VariableView v = viewOf(rt, var);
    QJsonArray raw;
    for (int u : v.raw) raw.append(u);
    // What is not known becomes null here instead of being left out, so these keys can be relied
    // on. raw needs its own test because viewOf fills it even for an unknown variable, whose zeros
    // would look like readings.
    QJsonObject o{{"name", var.name},
                  {"type", var.regType},
                  {"address", var.address},
                  {"station", rt.config().stationOf(var)},
                  {"value", v.json},
                  {"raw", v.known ? QJsonValue(raw) : QJsonValue()},
                  {"quality", qualityName(v.quality.quality)},
                  {"timestamp", v.quality.lastGoodMs >= 0 ? QJsonValue(isoTimestamp(v.quality.lastGoodMs)) : QJsonValue()},
                  {"age_ms", v.quality.ageMs >= 0 ? QJsonValue(double(v.quality.ageMs)) : QJsonValue()},
                  {"status", v.quality.lastStatus >= 0 ? QJsonValue(v.quality.lastStatus) : QJsonValue()},
                  {"status_name", v.quality.lastStatus >= 0 ? QJsonValue(statusName(v.quality.lastStatus).c_str())
                                                            : QJsonValue()}};
    // Unlike the keys above, format and unit are absent when they do not apply.
    if (tarvik::isWordView(var.regType) && var.format.type != DataFormat::none) o.insert("format", formatName(var.format.type));
    if (!var.format.unit.isEmpty()) o.insert("unit", var.format.unit);
    return o;
}

// Overlap is enough: a variable the item covers only in part is named too.
QStringList variablesServed(const Runtime &rt, const VarItem &item) {
    std::vector<int> served;
    rt.variables().forEachOverlap(itemSpan(item, rt.config().multiStation), [&](int i) { served.push_back(i); });
    std::sort(served.begin(), served.end());  // in the configuration's order
    QStringList names;
    for (int i : served) names << rt.config().variables[i].name;
    return names;
}

QString splitNote(const VariableConfig &var, const SplitRead &split) {
    if (!split.split) return QString();
    constexpr int kShown = 6;  // a string cut into dozens of parts needs no full list
    QStringList parts;
    for (const auto &[first, last] : split.parts) {
        // Tested before each part is added, so exactly six parts are listed in full, while a
        // seventh turns into "...". The request count in the note still comes from split.parts and
        // stays complete.
        if (parts.size() == kShown) {
            parts << QStringLiteral("...");
            break;
        }
        // A part of one word is written once, a longer one as a range: words 10 to 12 give
        // "10-12", or "A-C" for types 4 and 5.
        parts << (first == last ? wordText(var.regType, first)
                                : wordText(var.regType, first) + '-' + wordText(var.regType, last));
    }
    return QStringLiteral("%1: %2 at %3:%4 is read in %5 requests (words %6); its parts may come from different "
                          "moments; a maxBlockWords that puts it in one block avoids this")
        .arg(var.name, formatName(var.format.type)).arg(var.regType).arg(var.address)
        .arg(split.parts.size()).arg(parts.join(QStringLiteral(", ")));
}

QString variableLine(const Runtime &rt, const VariableConfig &var) {
    VariableView v = viewOf(rt, var);
    QString value = v.label.isEmpty() ? v.value : v.value + ' ' + v.label;
    // Negative widths pad on the right, which lines up the columns; longer text is not cut but
    // pushes the rest along. Address and station are joined first so that the padding applies to
    // the whole field.
    return QStringLiteral("%1 %2 %3 = %4  %5")
        .arg(var.name, -14)
        .arg(QStringLiteral("%1:%2").arg(var.regType).arg(var.address), -10)
        .arg(QStringLiteral("st %1").arg(rt.config().stationOf(var)), -6)
        .arg(value, -24)
        .arg(qualityText(v.quality));
}

}  // namespace tarvik::host
