// SPDX-License-Identifier: Apache-2.0
#include "scenario.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <vector>

namespace tarvik::sim {

namespace {

// A fully written station dumps to about 1.6 MB, so this holds some 40 of
// them; a larger dump is written but refused when loaded.
constexpr qint64 kMaxFileBytes = 64 << 20;
constexpr int kBitsPerArea = kAreaWords * 16;

// One checked entry, applied only once the whole file has passed.
struct Entry {
    int station = 0, area = 0, start = 0;
    bool isBits = false;
    std::vector<uint16_t> words;
    std::vector<uint8_t> bits;  // 1 or 0 per bit
};

bool integer(const QJsonValue &v, double min, double max, int &out)
{
    const double d = v.toDouble(NAN);
    if (!v.isDouble() || d != std::floor(d) || d < min || d > max) return false;
    out = static_cast<int>(d);
    return true;
}

bool field(const QJsonObject &o, const char *key, int max, int &out, QString &why)
{
    if (integer(o.value(QLatin1String(key)), 0, max, out)) return true;
    why = QStringLiteral("\"%1\" must be a whole number 0..%2").arg(QLatin1String(key)).arg(max);
    return false;
}

bool word(const QJsonValue &v, uint16_t &out)
{
    int n = 0;
    if (integer(v, -32768, 65535, n)) {
        out = static_cast<uint16_t>(n);
        return true;
    }
    const QString text = v.toString();
    bool ok = false;
    const uint hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) && text.size() <= 6
                         ? text.mid(2).toUInt(&ok, 16) : 0;
    out = static_cast<uint16_t>(hex);
    return ok;
}

bool readWords(const QJsonObject &o, Entry &e, QString &why)
{
    if (!field(o, "start", kAreaWords - 1, e.start, why)) return false;
    const QJsonArray words = o.value(QLatin1String("words")).toArray();
    if (words.isEmpty()) return why = QStringLiteral("\"words\" must be a list of at least one word"), false;
    if (e.start + words.size() > kAreaWords) return why = QStringLiteral("\"words\" run past word 65535"), false;
    for (int i = 0; i < words.size(); ++i) {
        uint16_t w = 0;
        if (!word(words[i], w))
            return why = QStringLiteral("words[%1] must be 0..65535, -32768..-1 or \"0x\" and up to 4 hex digits")
                             .arg(i), false;
        e.words.push_back(w);
    }
    return true;
}

bool readBits(const QJsonObject &o, Entry &e, QString &why)
{
    e.isBits = true;
    if (!field(o, "bit", kBitsPerArea - 1, e.start, why)) return false;
    const QString bits = o.value(QLatin1String("bits")).toString();
    if (bits.isEmpty() || bits.count(QLatin1Char('0')) + bits.count(QLatin1Char('1')) != bits.size())
        return why = QStringLiteral("\"bits\" must be a string of 0 and 1, bit \"bit\" first"), false;
    if (e.start + bits.size() > kBitsPerArea) return why = QStringLiteral("\"bits\" run past word 65535"), false;
    for (QChar c : bits) e.bits.push_back(c == QLatin1Char('1') ? 1 : 0);
    return true;
}

bool readEntry(const QJsonValue &v, Entry &e, QString &why)
{
    static const QSet<QString> known = {"station", "area", "start", "words", "bit", "bits"};
    if (!v.isObject()) return why = QStringLiteral("must be an object"), false;
    const QJsonObject o = v.toObject();
    for (const QString &key : o.keys())
        if (!known.contains(key)) return why = QStringLiteral("unknown field \"%1\"").arg(key), false;
    if (!field(o, "station", kStations - 1, e.station, why) || !field(o, "area", kAreas - 1, e.area, why))
        return false;
    const bool words = o.contains(QLatin1String("words")), bits = o.contains(QLatin1String("bits"));
    if (words == bits) return why = QStringLiteral("needs either \"words\" (with \"start\") or \"bits\" (with \"bit\")"), false;
    if (words && (o.contains(QLatin1String("bit")))) return why = QStringLiteral("\"bit\" belongs with \"bits\""), false;
    if (bits && (o.contains(QLatin1String("start")))) return why = QStringLiteral("\"start\" belongs with \"words\""), false;
    return words ? readWords(o, e, why) : readBits(o, e, why);
}

bool readEntries(const QByteArray &json, std::vector<Entry> &entries, QString &why)
{
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError)
        return why = QStringLiteral("not JSON: %1 at byte %2").arg(parse.errorString()).arg(parse.offset), false;
    const QJsonObject root = doc.object();
    if (!doc.isObject() || root.size() != 1 || !root.value(QLatin1String("registers")).isArray())
        return why = QStringLiteral("must be an object with one field, \"registers\", a list"), false;
    const QJsonArray list = root.value(QLatin1String("registers")).toArray();
    for (int i = 0; i < list.size(); ++i) {
        Entry e;
        QString what;
        if (!readEntry(list[i], e, what)) return why = QStringLiteral("registers[%1]: %2").arg(i).arg(what), false;
        entries.push_back(std::move(e));
    }
    return true;
}

QByteArray entryJson(int station, int area, int start, const uint16_t *words, int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) list.append(int(words[i]));
    const QJsonObject o{{"station", station}, {"area", area}, {"start", start}, {"words", list}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

bool loadScenario(const QByteArray &json, RegisterStore &store, QString *error)
{
    std::vector<Entry> entries;
    QString why;
    if (!readEntries(json, entries, why)) {
        if (error) *error = why;
        return false;
    }
    for (const Entry &e : entries) {
        if (e.isBits) store.writeBits(e.station, e.area, e.start, e.bits.data(), int(e.bits.size()));
        else store.writeWords(e.station, e.area, e.start, e.words.data(), int(e.words.size()));
    }
    return true;
}

// One line per run of non-zero words keeps a dump readable and diffable.
QByteArray dumpScenario(const RegisterStore &store)
{
    QByteArrayList lines;
    std::vector<uint16_t> words(kAreaWords);
    for (int station = 0; station < kStations; ++station) {
        if (!store.touched(station)) continue;
        for (int area = 0; area < kAreas; ++area) {
            store.readWords(station, area, 0, kAreaWords, words.data());
            for (int i = 0; i < kAreaWords;) {
                if (!words[size_t(i)]) {
                    ++i;
                    continue;
                }
                int end = i;
                while (end < kAreaWords && words[size_t(end)]) ++end;
                lines.append("  " + entryJson(station, area, i, words.data() + i, end - i));
                i = end;
            }
        }
    }
    return "{\"registers\": [\n" + lines.join(",\n") + (lines.isEmpty() ? "" : "\n") + "]}\n";
}

namespace {

// A FIFO or a device at the path would hang open() or feed it for ever;
// O_NONBLOCK returns at once for a FIFO, and the file is taken only when
// it is a regular one.
bool openRegular(const QString &path, QFile &file, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    if (error) *error = path + ": " + (fd < 0 ? QString::fromLocal8Bit(strerror(errno))
                                              : QStringLiteral("not a regular file (a FIFO, a device or a folder)"));
    if (fd >= 0) ::close(fd);
    return false;
}

// A new file beside `path`, so that the rename over it stays in one file
// system; with the permissions a plain create would have given it.
bool tempBeside(const QString &path, QTemporaryFile &file, QString *error)
{
    file.setFileTemplate(path + QStringLiteral(".tmp-XXXXXX"));
    if (!file.open()) {
        if (error) *error = path + ": " + file.errorString();
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(file.handle(), 0666 & ~mask);
    return true;
}

}  // namespace

bool loadScenarioFile(const QString &path, RegisterStore &store, QString *error)
{
    QFile file;
    if (!openRegular(path, file, error)) return false;
    if (file.size() > kMaxFileBytes) {
        if (error) *error = path + QStringLiteral(": larger than %1 bytes").arg(kMaxFileBytes);
        return false;
    }
    QString why;
    if (loadScenario(file.readAll(), store, &why)) return true;
    if (error) *error = path + ": " + why;
    return false;
}

// Written whole to a temporary file and renamed over the path: the old
// file stays whole until the new one is complete, and a symbolic link at
// the path is replaced, never written through (its target is not ours).
bool dumpScenarioFile(const QString &path, const RegisterStore &store, QString *error)
{
    QTemporaryFile file;
    if (!tempBeside(path, file, error)) return false;
    const QByteArray text = dumpScenario(store);
    if (file.write(text) == text.size() && file.flush() && fsync(file.handle()) == 0 &&
        ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0) {
        file.setAutoRemove(false);  // it is the dump now
        return true;
    }
    if (error) *error = path + ": " + QString::fromLocal8Bit(strerror(errno));
    return false;
}

bool canDumpTo(const QString &path, QString *error)
{
    QTemporaryFile file;  // the same temporary file beside the target as the dump makes, removed again
    return tempBeside(path, file, error);
}

}  // namespace tarvik::sim
