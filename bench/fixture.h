// SPDX-License-Identifier: Apache-2.0
// A fresh driver object on the heap (it carries a 512 KiB image) with a
// configuration record that lives as long as it does.
#ifndef TARVIK_BENCH_FIXTURE_H
#define TARVIK_BENCH_FIXTURE_H

#include "driver/driver.h"
#include "frames/frames.h"
#include "image/image.h"
#include "vars/lists.h"

#include <memory>
#include <random>
#include <vector>

namespace tarvik::bench {

namespace W = tarvik::ComInfoWord;

struct Driver {
    std::unique_ptr<Tarvik> t = std::make_unique<Tarvik>();
    ComInfo info{};

    explicit Driver(int multiStation = 0, int frameFormat = 0) {
        info.word[W::maxBlockWords] = 100;
        info.word[W::defaultStation] = 1;
        info.word[W::retryLimit] = 2;
        info.word[W::writeMode] = 2;
        info.word[W::multiStation] = multiStation;
        info.word[W::frameFormat] = frameFormat;
        tarvik::setComInfo(*t, &info);
    }
    Tarvik &operator*() { return *t; }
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
