// SPDX-License-Identifier: Apache-2.0
// What the unit tests share: a fresh driver object, host variables, the
// blocks of a list and items to build frames from.
#ifndef TARVIK_TESTS_FIXTURE_H
#define TARVIK_TESTS_FIXTURE_H

#include "support/driver.h"

#include "driver/driver.h"
#include "frames/frames.h"
#include "image/image.h"
#include "vars/address.h"
#include "vars/lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace W = tarvik::ComInfoWord;

inline QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

using Driver = tarvik::support::Driver;

// Host variable records that stay alive for the rebuild.
struct HostVars {
    std::vector<std::unique_ptr<HostVarEntry>> owned;
    QList<HostVarEntry *> list;
    HostVars &add(int regType, const char *address, int count, int station = 0, const char *label = "") {
        auto e = std::make_unique<HostVarEntry>();
        e->regType = uint8_t(regType);
        e->station = uint8_t(station);
        e->addressText = QString::fromLatin1(address);
        e->label = QString::fromLatin1(label);
        e->count = count;
        list.append(e.get());
        owned.push_back(std::move(e));
        return *this;
    }
};

struct Block {
    int regType, start, count, station;
    bool operator==(const Block &o) const {
        return regType == o.regType && start == o.start && count == o.count && station == o.station;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << "{type " << b.regType << ", start " << b.start << ", count " << b.count << ", station " << b.station
              << "}";
}
template <class List>
std::vector<Block> blocksOf(const List &list) {
    std::vector<Block> out;
    for (const VarItem &i : list) out.push_back({i.regType, i.startAddress, i.count, i.station});
    return out;
}

inline VarItem readItem(int regType, int start, int count, int station = 0) {
    VarItem item;
    item.regType = regType;
    item.startAddress = start;
    item.count = count;
    item.station = station;
    return item;
}

// Builds a format A read of `item` into the queue, as the scheduler would,
// so that a reply can be stored for it.
inline RequestPacket &queueRead(tarvik::DriverState &t, const VarItem &item) {
    RequestPacket &packet = t.packetQueue.spare();
    tarvik::buildReadRequest(item, packet);
    t.packetQueue.append();
    return packet;
}

#endif
