// SPDX-License-Identifier: Apache-2.0
// tarvik-host: runs the driver against a controller (or the built-in
// simulator) and shows, reads, writes or traces its variables.
#include "cli.h"

#include <tarvik/version.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <csignal>

namespace {
std::atomic<bool> g_interrupted{false};
void onSignal(int) { g_interrupted = true; }
}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvik-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Past a file size limit (ulimit -f) a write fails with EFBIG and is
    // reported; the default action would end the program without a word.
    signal(SIGXFSZ, SIG_IGN);
    return tarvik::host::runCli(QCoreApplication::arguments(), g_interrupted);
}
