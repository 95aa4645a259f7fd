// SPDX-License-Identifier: Apache-2.0
#include "logwriter.h"

#include "report.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <cerrno>
#include <cstring>

namespace tarvik::host {

namespace {

QString csvField(const QString &s) {
    if (!s.contains(QRegularExpression(QStringLiteral("[\",\\r\\n]")))) return s;
    return '"' + QString(s).replace('"', QStringLiteral("\"\"")) + '"';
}

QString rawText(const QList<int> &raw) {
    QStringList parts;
    for (int u : raw) parts << QString::number(u);
    return parts.join(' ');
}

}  // namespace

LogWriter::~LogWriter() {
    if (ownFile_ && file_) fclose(file_);
}

QString LogWriter::csvHeader() { return QStringLiteral("timestamp,name,value,unit,raw,quality,age_ms"); }

QString LogWriter::csvLine(const LogRow &r) {
    QStringList f{isoTimestamp(r.ms), csvField(r.name), r.known ? csvField(r.value) : QString(), csvField(r.unit),
                  r.known ? rawText(r.raw) : QString(), r.quality, r.ageMs >= 0 ? QString::number(r.ageMs) : QString()};
    return f.join(',');
}

QString LogWriter::jsonLine(const LogRow &r) {
    QJsonArray raw;
    for (int u : r.raw) raw.append(u);
    QJsonObject o{{"timestamp", isoTimestamp(r.ms)},
                  {"name", r.name},
                  {"value", !r.known ? QJsonValue() : r.json.isNull() ? QJsonValue(r.value) : r.json},
                  {"raw", r.known ? QJsonValue(raw) : QJsonValue()},
                  {"quality", r.quality},
                  {"age_ms", r.ageMs >= 0 ? QJsonValue(double(r.ageMs)) : QJsonValue()}};
    if (!r.unit.isEmpty()) o.insert("unit", r.unit);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool LogWriter::open(const QString &path, LogKind kind, int64_t rotateBytes, QString *error) {
    path_ = path;
    kind_ = kind;
    rotateBytes_ = rotateBytes;
    if (path == QLatin1String("-")) {
        file_ = stdout;
        ownFile_ = false;
        if (kind_ == LogKind::csv) fprintf(file_, "%s\n", qPrintable(csvHeader()));
        return true;
    }
    return reopen(false, error);
}

bool LogWriter::reopen(bool rotate, QString *error) {
    if (ownFile_ && file_) fclose(file_);
    file_ = nullptr;
    QByteArray name = QFile::encodeName(path_);
    // The first free PATH.N: an earlier rotation is never overwritten.
    int n = 1;
    while (rotate && QFile::exists(path_ + '.' + QString::number(n))) ++n;
    if (rotate && rename(name.constData(), (name + '.' + QByteArray::number(n)).constData()) != 0) {
        *error = QStringLiteral("%1: cannot rotate: %2").arg(path_, strerror(errno));
        return false;
    }
    // Append: what an earlier run logged is never overwritten.
    file_ = fopen(name.constData(), "a");
    ownFile_ = true;
    if (!file_) {
        *error = QStringLiteral("%1: %2").arg(path_, strerror(errno));
        return false;
    }
    fseek(file_, 0, SEEK_END);
    size_ = ftell(file_);
    if (size_ == 0 && kind_ == LogKind::csv) {
        QByteArray h = csvHeader().toUtf8() + '\n';
        fwrite(h.constData(), 1, size_t(h.size()), file_);
        size_ += h.size();
    }
    return true;
}

bool LogWriter::write(const LogRow &row, QString *error) {
    if (!file_) return (*error = QStringLiteral("log not open"), false);
    QByteArray line = (kind_ == LogKind::csv ? csvLine(row) : jsonLine(row)).toUtf8() + '\n';
    if (ownFile_ && rotateBytes_ > 0 && size_ > 0 && size_ + line.size() > rotateBytes_ && !reopen(true, error))
        return false;
    // One row per flush, so a reader (or a crash) sees whole rows.
    if (fwrite(line.constData(), 1, size_t(line.size()), file_) != size_t(line.size()) || fflush(file_) != 0) {
        *error = QStringLiteral("%1: %2").arg(path_, strerror(errno));
        return false;
    }
    size_ += line.size();
    return true;
}

bool ChangeFilter::changed(size_t index, const LogRow &row) {
    if (last_.size() <= index) last_.resize(index + 1);
    Last &l = last_[index];
    bool differs = !l.seen || l.value != row.value || l.quality != row.quality || l.raw != row.raw;
    l = {true, row.value, row.quality, row.raw};
    return differs;
}

}  // namespace tarvik::host
