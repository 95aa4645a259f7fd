// SPDX-License-Identifier: Apache-2.0
// The public header on its own, built with every warning an error: it
// needs nothing before it and nothing of Qt.
#include <tarvik/runtime/runtime.h>

#ifdef QT_VERSION
#error "the runtime's public header must not pull in Qt"
#endif

int tarvikRuntimeHeaderAlone() { return int(tarvik::runtime::Quality::good); }
