// SPDX-License-Identifier: Apache-2.0
#include "json_scan.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

namespace tarvik::host {

namespace {

// A cursor over text already known to be JSON: it trusts the grammar and
// only has to find where each token ends.
class Scan {
public:
    explicit Scan(const QByteArray &s) : s_(s) {}

    QString duplicate;        // first duplicate key path found
    QStringList *numbers = nullptr;  // where numbers go; null: skipped
    QString onlyMember;       // top-level member whose numbers count

    void value(const QString &path, int depth) {
        space();
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        if (c == '{') return object(path, depth);
        if (c == '[') return array(path, depth);
        if (c == '"') return void(string());
        const int start = i_;
        while (i_ < s_.size() && !QByteArray(",]} \t\r\n").contains(s_[i_])) ++i_;
        if (numbers && c != 't' && c != 'f' && c != 'n')
            numbers->append(QString::fromLatin1(s_.mid(start, i_ - start)));
    }

private:
    void space() {
        while (i_ < s_.size() && QByteArray(" \t\r\n").contains(s_[i_])) ++i_;
    }
    // The string at the cursor, escapes decoded, so "a" and "\u0061" are
    // the same key.
    QString string() {
        QByteArray raw;
        for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
            if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
                raw.append(s_[i_]);
                continue;
            }
            const char e = s_[++i_];
            if (e == 'u') {
                raw.append(QString(QChar(s_.mid(i_ + 1, 4).toUShort(nullptr, 16))).toUtf8());
                i_ += 4;
            } else {
                raw.append(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e);
            }
        }
        ++i_;
        return QString::fromUtf8(raw);
    }
    // At the end of the text: only for text that is not JSON after all,
    // which then ends the scan instead of reading past it.
    bool end() const { return i_ >= s_.size(); }
    void object(const QString &path, int depth) {
        QSet<QString> keys;
        QStringList *outer = numbers;
        for (++i_;;) {
            space();
            if (end() || s_[i_] == '}') break;
            const QString key = string(), at = path.isEmpty() ? key : path + '.' + key;
            if (keys.contains(key) && duplicate.isEmpty()) duplicate = at;
            keys.insert(key);
            space();
            ++i_;  // ':'
            if (depth == 0 && !onlyMember.isNull()) numbers = key == onlyMember ? outer : nullptr;
            value(at, depth + 1);
            numbers = outer;
            space();
            if (end()) break;
            if (s_[i_] == ',') ++i_;
        }
        ++i_;
    }
    void array(const QString &path, int depth) {
        for (int n = 0;; ++n) {
            ++i_;  // '[' or ','
            space();
            if (end() || s_[i_] == ']') break;
            value(QStringLiteral("%1[%2]").arg(path).arg(n), depth + 1);
            space();
            if (end() || s_[i_] == ']') break;
        }
        ++i_;
    }

    const QByteArray &s_;
    int i_ = 0;
};

}  // namespace

QString duplicateJsonKey(const QByteArray &json) {
    Scan scan(json);
    scan.value(QString(), 0);
    return scan.duplicate;
}

bool parseJsonObject(const QByteArray &json, QJsonObject *out, QString *error, const QString &whole) {
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    if (doc.isNull()) {
        const QByteArray before = json.left(perr.offset);
        const int line = before.count('\n') + 1, column = perr.offset - (before.lastIndexOf('\n') + 1) + 1;
        *error =
            whole + QStringLiteral("not JSON: %1 at line %2, column %3").arg(perr.errorString()).arg(line).arg(column);
        return false;
    }
    if (!doc.isObject()) return *error = whole + QStringLiteral("top level must be an object"), false;
    // Qt keeps the last of a key given twice, silently; the file is refused.
    if (const QString twice = duplicateJsonKey(json); !twice.isEmpty())
        return *error = twice + QStringLiteral(": given twice (only one can count)"), false;
    *out = doc.object();
    return true;
}

QStringList jsonNumberTexts(const QByteArray &json, const QString &member) {
    QStringList out;
    Scan scan(json);
    scan.numbers = &out;
    scan.onlyMember = member.isEmpty() ? QString() : member;
    scan.value(QString(), 0);
    return out;
}

QString integerText(const QString &number) {
    QString t = number;
    const bool negative = t.startsWith('-');
    if (negative) t.remove(0, 1);
    const int e = t.indexOf(QRegExp(QStringLiteral("[eE]")));
    const int exponent = e < 0 ? 0 : t.mid(e + 1).toInt();
    QString mantissa = e < 0 ? t : t.left(e);
    const int point = mantissa.indexOf('.');
    int scale = point < 0 ? 0 : mantissa.size() - point - 1;  // digits after the point
    mantissa.remove('.');
    // mantissa * 10^(exponent - scale), exactly.
    const int shift = exponent - scale;
    if (shift < -400 || shift > 40) return number;
    QString digits = shift >= 0 ? mantissa + QString(shift, '0') : mantissa;
    if (shift < 0) {
        const QString dropped = digits.right(-shift);
        if (dropped.count('0') != dropped.size()) return number;  // a fraction
        digits.chop(-shift);
    }
    while (digits.size() > 1 && digits.startsWith('0')) digits.remove(0, 1);
    if (digits.isEmpty()) digits = QStringLiteral("0");
    if (digits.size() > 40) return number;
    return negative && digits != QLatin1String("0") ? '-' + digits : digits;
}

}  // namespace tarvik::host
