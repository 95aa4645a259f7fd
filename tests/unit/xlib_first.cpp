// SPDX-License-Identifier: Apache-2.0
// A host on X11 includes Xlib's header, whose macros (Status, Bool, None,
// Success, True, False...) must not break ours when it comes first. Qt's
// own headers cannot follow Xlib's (X.h defines CursorShape), so a Qt host
// has them in first, as here.
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <X11/Xlib.h>

#include <tarvik/tarvik.h>

int main() {
    Status xStatus = 0;  // Xlib's macro, still usable beside our names
    ComInfo info{};
    info.word[tarvik::ComInfoWord::writeMode] = 2;
    ResultRecord result;
    result.currentItem.status = tarvik::StatusCode::good;
    const bool ok = result.sourceList == tarvik::SourceList::none && tarvik::RegType::word2 == 6 &&
                    tarvik::StatusCode::foreignGood == 100 && info.word[tarvik::ComInfoWord::writeMode] == 2;
    return ok && xStatus == 0 ? 0 : 1;
}
