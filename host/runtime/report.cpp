// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include "comm_loop.h"

#include <QtCore/QDateTime>

namespace tarvik::host {

QString isoTimestamp(int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

std::string statusLabel(int code) { return std::to_string(code) + " (" + statusName(code) + ")"; }

}  // namespace tarvik::host
