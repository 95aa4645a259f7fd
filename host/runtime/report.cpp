// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include "comm_loop.h"

#include <QtCore/QDateTime>

namespace tarvik::host {

namespace {

char *digits(char *at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = char('0' + value % 10);
    return at + width;
}

}  // namespace

// By hand from the day count (the civil calendar's 400-year cycle), as
// QDateTime writes it: a value published or logged costs the text, not a
// calendar object and a locale's formatter.
QByteArray isoTimestampUtf8(int64_t ms) {
    constexpr int64_t kDayMs = 86400000, kYear10000 = 253402300800000;  // 10000-01-01
    if (ms < 0 || ms >= kYear10000)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")).toLatin1();
    const int64_t z = ms / kDayMs + 719468, era = z / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2), t = ms % kDayMs;
    char text[24], *at = text;
    at = digits(at, year, 4), *at++ = '-', at = digits(at, month, 2), *at++ = '-', at = digits(at, day, 2);
    *at++ = 'T', at = digits(at, t / 3600000, 2), *at++ = ':', at = digits(at, t / 60000 % 60, 2), *at++ = ':';
    at = digits(at, t / 1000 % 60, 2), *at++ = '.', at = digits(at, t % 1000, 3), *at++ = 'Z';
    return QByteArray(text, int(at - text));
}

QString isoTimestamp(int64_t ms) { return QString::fromLatin1(isoTimestampUtf8(ms)); }

std::string statusLabel(int code) { return std::to_string(code) + " (" + statusName(code) + ")"; }

}  // namespace tarvik::host
