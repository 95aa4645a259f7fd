// SPDX-License-Identifier: Apache-2.0
// tarvik-host run as a user runs it, from a shell: its exit status and
// what it printed on each stream.
#ifndef TARVIK_TESTS_E2E_HOST_PROCESS_H
#define TARVIK_TESTS_E2E_HOST_PROCESS_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

namespace host_process {

struct Outcome {
    int status = -1;
    QString out, err;
};

inline QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QString writeFile(const QString &path, const QByteArray &text) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(path);
    f.write(text);
    return path;
}

// `arguments`: shell words after the program and its --driver; `shell`
// runs first in the same shell (a ulimit for the program). The streams
// pass through the files out and err of `dir`.
inline Outcome run(const QString &dir, const QString &arguments, const QString &shell = QString()) {
    const QString cmd =
        shell + QStringLiteral("'%1' --driver '%2' ").arg(TARVIK_HOST_PATH, TARVIK_DRIVER_PATH) + arguments;
    const QString out = dir + "/out", err = dir + "/err";
    const int raw = std::system(qPrintable(cmd + " >'" + out + "' 2>'" + err + "'"));
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, QString::fromUtf8(fileBytes(out)),
            QString::fromUtf8(fileBytes(err))};
}

}  // namespace host_process

#endif
