// SPDX-License-Identifier: Apache-2.0
#include "logwriter.h"
#include "report.h"
#include "screen.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using namespace tarvik::host;

namespace {

// Checks how lines are fitted to a terminal window and how logged rows are written, filtered and
// rotated. The screen tests build lists of numbered lines and compare what is left of them at
// several window sizes. The log tests make rows with fixed times and pass them to a LogWriter,
// which is set up first, then opened, then written to, and afterwards they read the files back
// from a temporary directory. ChangeFilter is tested apart from the writer, by the answers it
// gives to a sequence of rows.
std::vector<std::string> numbered(const char *prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

TEST(ScreenTest, FitsTheWindow) {
    auto head = numbered("h", 2), table = numbered("row", 10), notes = numbered("note", 4);
    struct {
        ScreenSize size;
        std::vector<std::string> expected;
    } cases[] = {
        // Everything fits (one row stays free for the cursor).
        {{17, 0}, {"h0", "h1", "row0", "row1", "row2", "row3", "row4", "row5", "row6", "row7", "row8", "row9", "note0",
                   "note1", "note2", "note3"}},
        // The notes shrink to the latest first.
        {{14, 0}, {"h0", "h1", "row0", "row1", "row2", "row3", "row4", "row5", "row6", "row7", "row8", "row9", "note3"}},
        // Then the table is cut, with a count of what is not shown.
        {{8, 0}, {"h0", "h1", "row0", "row1", "row2", "... 7 more variables", "note3"}},
        {{2, 0}, {"h0"}},
        // No line wider than the window.
        {{0, 3}, {"h0", "h1", "row", "row", "row", "row", "row", "row", "row", "row", "row", "row", "not", "not", "not",
                  "not"}},
    };
    for (const auto &c : cases) {
        // A size of 0 sets no limit in that direction. With 8 rows, 7 can be used: two for the
        // head and one for the latest note leave four for the table, which become three variables
        // and the line that counts the other 7.
        EXPECT_EQ(fitScreen(head, table, notes, c.size), c.expected) << c.size.rows;
        // Given only the rows a window of that height can show, the same.
        const size_t shown = c.size.rows > 0 ? std::min(table.size(), size_t(c.size.rows)) : table.size();
        const std::vector<std::string> first(table.begin(), table.begin() + long(shown));
        // The full table size is passed beside the shortened list because the count of hidden
        // variables depends on it: at 8 rows only 8 of the 10 are handed over, yet the line must
        // still say 7 more and not 5.
        EXPECT_EQ(fitScreen(head, first, table.size(), notes, c.size), c.expected) << c.size.rows;
    }
}

// Makes a row with a fixed time, so that the expected text can be written out in full. An unknown
// row still carries a value and raw words here, which lets the tests see that the writer leaves
// them out, and its age is -1.
LogRow row(const char *name, const char *value, const char *quality, bool known = true) {
    LogRow r;
    r.ms = 1798620620123;
    r.name = name;
    r.value = value;
    r.quality = quality;
    r.known = known;
    r.raw = {1, 2};
    r.ageMs = known ? 40 : -1;
    return r;
}

TEST(LogWriterTest, RowsAsCsvAndJsonLines) {
    EXPECT_EQ(LogWriter::csvLine(row("a", "1 2", "good")), "2026-12-30T08:50:20.123Z,a,1 2,,1 2,good,40");
    // A comma or a quote puts the field in quotes and doubles the quotes inside it. A blank alone,
    // as in the raw words 1 2, does not.
    EXPECT_EQ(LogWriter::csvLine(row("x,\"y\"", "\"Hi\"", "good")),
              "2026-12-30T08:50:20.123Z,\"x,\"\"y\"\"\",\"\"\"Hi\"\"\",,1 2,good,40");
    // For a row that is not known, the value, raw and age fields stay empty although the row holds
    // "0" and {1, 2}. The quality is still written.
    EXPECT_EQ(LogWriter::csvLine(row("a", "0", "never read", false)), "2026-12-30T08:50:20.123Z,a,,,,never read,");
    LogRow number = row("t", "21.5", "good");
    // With a number in json the value is printed unquoted as 21.5, not as the text of the row.
    number.json = 21.5;
    number.unit = "degC";
    EXPECT_EQ(LogWriter::jsonLine(number),
              R"({"age_ms":40,"name":"t","quality":"good","raw":[1,2],"timestamp":"2026-12-30T08:50:20.123Z","unit":"degC","value":21.5})");
    EXPECT_EQ(LogWriter::jsonLine(row("a", "0", "never read", false)),
              R"({"age_ms":null,"name":"a","quality":"never read","raw":null,"timestamp":"2026-12-30T08:50:20.123Z","value":null})");
}

// A file that cannot be opened gives a marker instead of empty bytes, so a failed check shows
// whether the file was absent or merely empty.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(LogWriterTest, AppendsAndRotatesWithoutLosingRows) {
    QTemporaryDir dir;
    QString path = dir.filePath("v.csv"), error;
    {
        LogWriter w;
        ASSERT_TRUE(w.open(path, LogKind::csv, 0, &error)) << qPrintable(error);
        ASSERT_TRUE(w.write(row("a", "1", "good"), &error));
    }
    {
        LogWriter w;  // a second run appends and writes no second header
        // The bytes already in the file count towards the limit. These rows take 42 or 43 bytes
        // each, so 150 has room for the header and two rows but not for a third: a from the first
        // run and b fill the file, and c starts the next.
        ASSERT_TRUE(w.open(path, LogKind::csv, 150, &error));
        ASSERT_TRUE(w.write(row("b", "2", "good"), &error));
        ASSERT_TRUE(w.write(row("c", "3", "stale"), &error));  // past 150 bytes: rotated first
        ASSERT_TRUE(w.write(row("d", "4", "stale"), &error));
        ASSERT_TRUE(w.write(row("e", "5", "stale"), &error));
    }
    // The newest rows in PATH, the file before it PATH.1, the oldest PATH.2.
    QByteArray first = readAll(path + ".2"), second = readAll(path + ".1"), live = readAll(path);
    EXPECT_EQ(first.count('\n'), 3) << first.constData();  // header, a, b
    EXPECT_TRUE(first.startsWith(LogWriter::csvHeader().toUtf8()));
    EXPECT_TRUE(second.contains(",c,") && second.contains(",d,")) << second.constData();
    EXPECT_TRUE(live.startsWith(LogWriter::csvHeader().toUtf8()) && live.contains(",e,")) << live.constData();
    // A wide log (or any other columns) is not appended under this header.
    LogWriter wide;
    // The columns must be set before open, because open compares the header they give with the one
    // already in the file.
    wide.setWide({"a", "b"});
    EXPECT_FALSE(wide.open(path, LogKind::csv, 0, &error));
    EXPECT_TRUE(error.contains("other columns")) << qPrintable(error);
    EXPECT_FALSE(LogWriter().open(dir.filePath("no/such/dir.csv"), LogKind::csv, 0, &error));
    EXPECT_TRUE(error.contains("No such file")) << qPrintable(error);
}

// A terminal is written as a stream: a header, the rows, nothing read back
// (a read would wait for the keyboard) and no rotation.
TEST(LogWriterTest, WritesIntoATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other end of the pseudo-terminal can be opened only after both of these calls.
    ASSERT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0);
    // ptsname returns a static buffer, so the name is copied at once.
    const QString terminal = QString::fromLocal8Bit(ptsname(master));
    QString error;
    {
        LogWriter w;
        ASSERT_TRUE(w.open(terminal, LogKind::csv, 0, &error)) << qPrintable(error);
        ASSERT_TRUE(w.write(row("a", "1", "good"), &error)) << qPrintable(error);
    }
    QByteArray shown;
    char buf[512];
    // The output may arrive in several pieces, so reading goes on until the row is seen. The poll
    // ends the test after two seconds of silence where a plain read would block.
    for (pollfd p{master, POLLIN, 0}; !shown.contains(",a,") && poll(&p, 1, 2000) > 0;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, int(n));
    }
    EXPECT_TRUE(shown.startsWith(LogWriter::csvHeader().toUtf8()) && shown.contains(",a,1,")) << shown.constData();
    LogWriter rotated;
    EXPECT_FALSE(rotated.open(terminal, LogKind::csv, 4096, &error));
    EXPECT_TRUE(error.contains("a device is not rotated")) << qPrintable(error);
    ::close(master);
}

TEST(LogWriterTest, ChangesAreValueOrQualityNotAge) {
    ChangeFilter f;
    LogRow r = row("a", "1", "good");
    EXPECT_TRUE(f.changed(0, r));
    // Only the age differs from the row before, and that is no change.
    r.ageMs = 900;
    EXPECT_FALSE(f.changed(0, r));
    r.quality = "stale";
    EXPECT_TRUE(f.changed(0, r));
    // The value text is still "1" here, so a difference in the raw words is enough.
    r.raw = {1, 3};
    EXPECT_TRUE(f.changed(0, r));
    EXPECT_TRUE(f.changed(5, r));  // another variable
    // Each index is compared with its own last row, so the row just passed for 5 leaves 0 as it
    // was.
    EXPECT_FALSE(f.changed(0, r));
}

constexpr int64_t kHour = 3600000;

TEST(LogWriterTest, RotatesByTimeKeepingTheNewestFiles) {
    QTemporaryDir dir;
    const QString path = dir.filePath("v.csv");
    QString error;
    LogWriter w;
    w.setRotation(RotatePeriod::hourly, 2);
    ASSERT_TRUE(w.open(path, LogKind::csv, 0, &error)) << qPrintable(error);
    // Integer division drops the part of the hour that has passed: 1798620000000 becomes
    // 1798617600000. The rows h0 and h0b then fall into one hour, the second in its last
    // millisecond, and h1 opens the next exactly on the boundary.
    const int64_t start = 1798620000000 / kHour * kHour;  // on an hour
    const struct {
        int64_t ms;
        const char *name;
    } rows[] = {{start, "h0"}, {start + kHour - 1, "h0b"}, {start + kHour, "h1"}, {start + 2 * kHour, "h2"},
                {start + 3 * kHour + 5, "h3"}};
    for (const auto &r : rows) {
        LogRow x = row(r.name, "1", "good");
        // Rotation follows the time in the row and not the clock, which lets a test of four hours
        // run in an instant.
        x.ms = r.ms;
        ASSERT_TRUE(w.write(x, &error)) << qPrintable(error);
    }
    // The writer is still open here, so each row must have reached its file by the time write
    // returns.
    const QByteArray live = readAll(path), one = readAll(path + ".1"), two = readAll(path + ".2");
    EXPECT_TRUE(live.startsWith(LogWriter::csvHeader().toUtf8()) && live.contains(",h3,")) << live.constData();
    EXPECT_TRUE(one.contains(",h2,") && !one.contains(",h3,")) << one.constData();
    EXPECT_TRUE(two.contains(",h1,")) << two.constData();
    EXPECT_FALSE(QFile::exists(path + ".3"));  // --keep 2: the hour of h0 and h0b is gone
}

TEST(LogWriterTest, DailyFilesAndWideRowsAndAReopenAfterHangup) {
    QTemporaryDir dir;
    const QString path = dir.filePath("w.csv");
    QString error;
    LogWriter w;
    w.setRotation(RotatePeriod::daily, 0);
    // The second name holds a comma, so it has to be quoted in the header too.
    w.setWide({"temp", "a,b"});
    ASSERT_TRUE(w.open(path, LogKind::csv, 0, &error)) << qPrintable(error);
    const int64_t day = 24 * kHour, start = 1798620000000 / day * day;
    // An empty value keeps its column, and the line ends in a comma. This row and the next are one
    // hour apart but on two UTC days.
    ASSERT_TRUE(w.writeWide(start + 23 * kHour, {"21.5", ""}, &error));
    ASSERT_TRUE(w.writeWide(start + day, {"22", "1 2"}, &error));  // the next day: a new file
    EXPECT_EQ(readAll(path + ".1"), "timestamp,temp,\"a,b\"\n" + isoTimestamp(start + 23 * kHour).toUtf8() + ",21.5,\n");
    // logrotate moved the file away: SIGHUP, and the rows go on in a new one.
    ASSERT_TRUE(QFile::rename(path, path + ".moved"));
    // After the rename the open file is still the moved one, and rows would go on into it.
    // Reopening creates PATH again, with a header of its own.
    ASSERT_TRUE(w.reopenAfterHangup(&error)) << qPrintable(error);
    ASSERT_TRUE(w.writeWide(start + day + 1, {"23", "3"}, &error));
    EXPECT_TRUE(readAll(path + ".moved").endsWith(",22,1 2\n"));
    EXPECT_EQ(readAll(path), "timestamp,temp,\"a,b\"\n" + isoTimestamp(start + day + 1).toUtf8() + ",23,3\n");
}

// A value is measured against the last one logged, not the last one seen, or a slow drift would
// never show. From 20.0 the moves to 20.3 and 20.6 are held and 21.0 is logged, as it reaches the
// deadband of 1.0 exactly. A change of quality is logged whatever the distance, and its value
// becomes the new base: from 21.2, 20.8 is held and 20.1 is not.
TEST(LogWriterTest, ADeadbandHoldsSmallMovesBackUntilTheyAddUp) {
    ChangeFilter f;
    const struct {
        double value;
        const char *quality;
        bool logged;
    } steps[] = {{20.0, "good", true},  {20.3, "good", false}, {20.6, "good", false},  // 0.6 from 20.0
                 {21.0, "good", true},  {21.2, "stale", true}, {20.8, "stale", false}, {20.1, "stale", true}};
    for (const auto &s : steps) {
        LogRow r = row("t", qPrintable(QString::number(s.value)), s.quality);
        r.json = s.value;
        // The raw words move with every value, so this also shows that a raw difference does not
        // get past the deadband.
        r.raw = {int(s.value * 10)};
        EXPECT_EQ(f.changed(0, r, 1.0), s.logged) << s.value << " " << s.quality;
    }
}

}  // namespace
