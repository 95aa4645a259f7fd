// SPDX-License-Identifier: Apache-2.0
// Files a user names on the command line, opened so that a FIFO or a
// device cannot hang the program in open() (where a signal does not end
// the wait) and a secret left readable by everyone is noticed.
#ifndef TARVIK_HOST_FILES_H
#define TARVIK_HOST_FILES_H

#include <QtCore/QFile>
#include <QtCore/QString>

namespace tarvik::host {

// Opens `path` for reading into *file; refuses, naming the path, what
// cannot be opened or is not a regular file (a FIFO, a device, a folder).
bool openRegularFile(const QString &path, QFile *file, QString *error);

// For a password or a private key: refused when every user of the machine
// may read it, as ssh refuses such a key. The group may (a service's
// files are often shared with its group).
bool privateEnough(const QFile &file, const QString &path, QString *error);

}  // namespace tarvik::host

#endif
