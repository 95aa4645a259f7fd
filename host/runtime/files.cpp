// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::host {

bool openRegularFile(const QString &path, QFile *file, QString *error) {
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of
    // waiting for a writer; it changes nothing for a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return *error = QStringLiteral("%1: %2").arg(path, strerror(errno)), false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("%1: not a regular file (a FIFO, a device or a folder)").arg(path);
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return *error = QStringLiteral("%1: %2").arg(path, file->errorString()), false;
    }
    return true;
}

bool privateEnough(const QFile &file, const QString &path, QString *error) {
    struct stat st {};
    if (fstat(file.handle(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return true;
    *error = QStringLiteral("%1: readable by every user of the machine; make it private (chmod o-rwx %1)").arg(path);
    return false;
}

}  // namespace tarvik::host
