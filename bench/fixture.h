// SPDX-License-Identifier: Apache-2.0
// What the benchmarks share: the driver fixture of the tests and random
// host variables.
#ifndef TARVIK_BENCH_FIXTURE_H
#define TARVIK_BENCH_FIXTURE_H

#include "support/driver.h"

#include "driver/driver.h"
#include "frames/frames.h"
#include "image/image.h"
#include "vars/lists.h"

#include <memory>
#include <random>
#include <vector>

namespace tarvik::bench {

namespace W = tarvik::ComInfoWord;

// The benchmarks' host serves station 1 in single-station mode.
struct Driver : support::Driver {
    explicit Driver(int multiStation = 0, int frameFormat = 0) : support::Driver(multiStation, frameFormat, 1) {}
};

// Address text as the host writes it for each register type: hexadecimal
// for codes 0, 1, 4, 5; decimal word plus one hexadecimal bit digit for the
// bit codes 2, 3; decimal for 6, 7.
inline QString addressText(int regType, int word, int bit) {
    switch (regType) {
    case 0: case 1: return QString::number(word * 16 + bit, 16).toUpper();
    case 4: case 5: return QString::number(word, 16).toUpper();
    case 2: case 3: return QString::number(word) + QString::number(bit, 16).toUpper();
    default: return QString::number(word);
    }
}

// Host variables with random-ish types, addresses and sizes, the same for
// every run (fixed seed).
struct HostVars {
    std::vector<std::unique_ptr<HostVarEntry>> owned;
    QList<HostVarEntry *> list;

    HostVars(int n, int stations, uint32_t seed = 7) {
        std::mt19937 rng(seed);
        owned.reserve(size_t(n));
        list.reserve(n);
        for (int i = 0; i < n; ++i) {
            auto e = std::make_unique<HostVarEntry>();
            const int type = int(rng() % 8);
            e->regType = uint8_t(type);
            e->station = uint8_t(stations > 1 ? 1 + rng() % unsigned(stations) : 1);
            // Words 0..59999, so that the longest variable still fits the
            // 65536-word area.
            e->addressText = addressText(type, int(rng() % 60000), int(rng() % 16));
            e->label = QStringLiteral("v") + QString::number(i);
            e->count = type <= 3 ? int(1 + rng() % 64) : int(1 + rng() % 32);  // bits / words
            list.append(e.get());
            owned.push_back(std::move(e));
        }
    }
};

}  // namespace tarvik::bench

#endif
