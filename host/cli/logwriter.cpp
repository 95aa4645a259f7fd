// SPDX-License-Identifier: Apache-2.0
#include "logwriter.h"

#include <tarvik/runtime/runtime.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarvik::host {

namespace {

QString csvField(const QString &s) {
    if (!s.contains(QRegularExpression(QStringLiteral("[\",\\r\\n]")))) return s;
    return '"' + QString(s).replace('"', QStringLiteral("\"\"")) + '"';
}

QString isoTimestamp(int64_t ms) { return QString::fromStdString(tarvik::runtime::isoTimestamp(ms)); }

QString rawText(const QList<int> &raw) {
    QStringList parts;
    for (int u : raw) parts << QString::number(u);
    return parts.join(' ');
}

}  // namespace

LogWriter::~LogWriter() {
    if (ownFile_ && fd_ >= 0) ::close(fd_);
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

bool LogWriter::open(const QString &path, LogKind kind, int64_t rotateBytes, QString *error,
                     std::function<bool()> fifoWait) {
    path_ = path;
    kind_ = kind;
    rotateBytes_ = rotateBytes;
    fifoWait_ = std::move(fifoWait);
    if (path == QLatin1String("-")) {
        fd_ = STDOUT_FILENO;
        ownFile_ = false;
        return kind_ != LogKind::csv || writeAll(headerLine().toUtf8() + '\n', error);
    }
    return reopen(false, error);
}

namespace {

bool fifoAt(const QByteArray &name) {
    struct stat st {};
    return lstat(name.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A write to a FIFO whose reader has gone raises SIGPIPE, which would end
// the program without a word; blocked for the call, it becomes EPIPE.
ssize_t writeNoSigpipe(int fd, const char *data, size_t n) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t w = ::write(fd, data, n);
    const int saved = errno;
    const timespec none{0, 0};
    if (w < 0 && errno == EPIPE) sigtimedwait(&pipe, nullptr, &none);  // the one this write raised
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

}  // namespace

// O_NOFOLLOW: a symbolic link at the path is refused rather than followed
// to whatever file it names. O_NONBLOCK: a FIFO opens at once (or fails
// with ENXIO while no reader has it open) instead of hanging in open().
bool LogWriter::openPath(QString *error) {
    const QByteArray name = QFile::encodeName(path_);
    // ENXIO is also a device with nothing behind it (/dev/tty without a terminal).
    const bool fifo = fifoAt(name);
    if (fifo && !fifoWait_)
        return *error = QStringLiteral("%1: a FIFO; log into one only with --fifo").arg(path_), false;
    for (;;) {
        fd_ = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != ENXIO || !fifo || !fifoWait_()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for the FIFO's reader
    }
    if (fd_ < 0 && errno == ELOOP)
        return *error = QStringLiteral("%1: a symbolic link; the log is not written through it").arg(path_), false;
    if (fd_ < 0 && errno == ENXIO && fifo)
        return *error = QStringLiteral("%1: no reader opened the FIFO").arg(path_), false;
    if (fd_ < 0) return *error = QStringLiteral("%1: %2").arg(path_, strerror(errno)), false;
    struct stat st {};
    if (fstat(fd_, &st) == 0 && acceptOpened(st.st_mode, error)) return true;
    ::close(fd_);
    fd_ = -1;
    return false;
}

// A regular file; a FIFO with --fifo; a character device (/dev/null, a
// terminal) as a stream, with writes that wait: a terminal stopped with
// Ctrl-S holds the log back instead of failing it. A block device is
// refused: a log appended to a disk would overwrite what is on it.
bool LogWriter::acceptOpened(unsigned mode, QString *error) {
    stream_ = !S_ISREG(mode);
    if (S_ISREG(mode) || (S_ISFIFO(mode) && fifoWait_)) return true;
    if (!S_ISCHR(mode))
        return *error = QStringLiteral("%1: not a regular file or a character device").arg(path_), false;
    if (rotateBytes_ > 0 || period_ != RotatePeriod::none)
        return *error = QStringLiteral("%1: a device is not rotated: give a file").arg(path_), false;
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
    return *error = QStringLiteral("%1: %2").arg(path_, strerror(errno)), false;
}

bool LogWriter::reopen(bool rotate, QString *error) {
    if (ownFile_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (rotate && !shiftRotated(error)) return false;
    // Append: what an earlier run logged is never overwritten.
    ownFile_ = true;
    if (!openPath(error)) return false;
    size_ = stream_ ? 0 : int64_t(lseek(fd_, 0, SEEK_END));
    struct stat st {};
    // Rows already there are of the hour or day the file was last written.
    filePeriod_ = size_ > 0 && fstat(fd_, &st) == 0 ? periodOf(int64_t(st.st_mtime) * 1000) : -1;
    if (size_ == 0 && kind_ == LogKind::csv) return writeAll(headerLine().toUtf8() + '\n', error);
    return sameColumns(error);
}

// A FIFO whose reader is slow: wait for room while allowed to.
bool LogWriter::waitForRoom() {
    pollfd p{fd_, POLLOUT, 0};
    while (fifoWait_ && fifoWait_())
        if (poll(&p, 1, 50) > 0) return true;
    return false;
}

bool LogWriter::writeAll(const QByteArray &bytes, QString *error) {
    const int64_t before = size_;
    if (!ownFile_) fflush(stdout);  // what the screen printed goes first
    for (int done = 0; done < bytes.size();) {
        ssize_t w = writeNoSigpipe(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (w > 0) {
            done += w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && waitForRoom()) continue;
        const int cause = errno;
        // Take the cut row back out, so the file ends with a whole one.
        if (!stream_ && ownFile_ && done > 0) (void)ftruncate(fd_, before);
        *error = QStringLiteral("%1: %2").arg(path_ == QLatin1String("-") ? QStringLiteral("standard output") : path_,
                                             cause == EAGAIN ? QStringLiteral("the FIFO's reader stopped reading")
                                                             : QString::fromLocal8Bit(strerror(cause)));
        return false;
    }
    size_ += bytes.size();
    return true;
}

bool LogWriter::write(const LogRow &row, QString *error) {
    return writeLine(row.ms, (kind_ == LogKind::csv ? csvLine(row) : jsonLine(row)).toUtf8() + '\n', error);
}

bool LogWriter::writeLine(int64_t ms, const QByteArray &line, QString *error) {
    if (fd_ < 0) return (*error = QStringLiteral("log not open"), false);
    if (!rotateIfDue(ms, line.size(), error)) return false;
    // One write per row, so a reader (or a crash) sees whole rows.
    return writeAll(line, error);
}

// --- rotation, the wide form and reopening ---

void LogWriter::setRotation(RotatePeriod period, int keep) {
    period_ = period;
    keep_ = keep;
}

void LogWriter::setWide(const QStringList &names) { wide_ = names; }

QString LogWriter::headerLine() const {
    if (wide_.isEmpty()) return csvHeader();
    QStringList columns{QStringLiteral("timestamp")};
    for (const QString &n : wide_) columns << csvField(n);
    return columns.join(',');
}

bool LogWriter::writeWide(int64_t ms, const QStringList &cells, QString *error) {
    QStringList fields{isoTimestamp(ms)};
    for (const QString &c : cells) fields << csvField(c);
    return writeLine(ms, fields.join(',').toUtf8() + '\n', error);
}

// Rows appended under another header would make the file unreadable as
// CSV: a file that starts with other columns is refused, not mixed.
bool LogWriter::sameColumns(QString *error) {
    if (kind_ != LogKind::csv || stream_ || size_ == 0) return true;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return true;  // written to, not read: nothing to compare
    const QByteArray first = f.readLine(65536).trimmed(), want = headerLine().toUtf8();
    if (first == want) return true;
    *error = QStringLiteral("%1 holds a log with other columns (%2); give a new file for these (%3)")
                 .arg(path_, QString::fromUtf8(first.left(120)), QString::fromUtf8(want.left(120)));
    return false;
}

bool LogWriter::reopenAfterHangup(QString *error) { return !ownFile_ || reopen(false, error); }

int64_t LogWriter::periodOf(int64_t ms) const {
    return period_ == RotatePeriod::hourly ? ms / 3600000 : period_ == RotatePeriod::daily ? ms / 86400000 : 0;
}

// Before a row: a new file when the row would pass the size bound or falls
// into another hour or day than the file's rows. A file of only its header
// is never rotated.
bool LogWriter::rotateIfDue(int64_t ms, int64_t lineBytes, QString *error) {
    if (!ownFile_ || stream_) return true;
    const int64_t headerBytes = kind_ == LogKind::csv ? headerLine().toUtf8().size() + 1 : 0;
    const bool rows = size_ > headerBytes;
    const bool bySize = rotateBytes_ > 0 && rows && size_ + lineBytes > rotateBytes_;
    const bool byTime = period_ != RotatePeriod::none && rows && filePeriod_ >= 0 && periodOf(ms) != filePeriod_;
    if ((bySize || byTime) && !reopen(true, error)) return false;
    if (period_ != RotatePeriod::none) filePeriod_ = periodOf(ms);
    return true;
}

// PATH.N becomes PATH.N+1 from the oldest down, then PATH becomes PATH.1,
// so PATH.1 is always the most recent before PATH; past `keep_` the oldest
// are deleted.
bool LogWriter::shiftRotated(QString *error) {
    auto numbered = [&](int n) { return QFile::encodeName(path_ + '.' + QString::number(n)); };
    int last = 0;
    while (QFile::exists(QFile::decodeName(numbered(last + 1)))) ++last;
    for (; keep_ > 0 && last >= keep_; --last) ::unlink(numbered(last).constData());
    for (int n = last; n >= 0; --n) {
        const QByteArray from = n == 0 ? QFile::encodeName(path_) : numbered(n);
        if (::rename(from.constData(), numbered(n + 1).constData()) != 0)
            return *error = QStringLiteral("%1: cannot rotate: %2").arg(path_, strerror(errno)), false;
    }
    return true;
}

bool ChangeFilter::changed(size_t index, const LogRow &row, double deadband) {
    if (last_.size() <= index) last_.resize(index + 1);
    Last &l = last_[index];
    bool valueMoved = l.value != row.value || l.raw != row.raw;
    if (valueMoved && deadband > 0 && l.json.isDouble() && row.json.isDouble())
        valueMoved = std::fabs(row.json.toDouble() - l.json.toDouble()) >= deadband;
    const bool differs = !l.seen || l.quality != row.quality || valueMoved;
    // What was last logged, so that slow drift adds up past the deadband.
    if (differs) l = {true, row.value, row.quality, row.raw, row.json};
    return differs;
}

}  // namespace tarvik::host
