// SPDX-License-Identifier: Apache-2.0
// The bridge's controller side over a host runtime: what tarvik-host bridge
// runs, and what the benchmarks time it with.
#ifndef TARVIK_HOST_BRIDGE_RUNTIME_CONTROLLER_H
#define TARVIK_HOST_BRIDGE_RUNTIME_CONTROLLER_H

#include "bridge.h"
#include "runtime.h"

namespace tarvik::host::bridge {

class RuntimeController : public Controller {
public:
    explicit RuntimeController(Runtime &rt) : rt_(rt) {}
    int write(const VariableConfig &v, const QByteArray &bytes, int count, QString *error) override {
        return rt_.queueWrite(v, bytes, count, error);
    }
    WriteReport report(int ticket) override { return rt_.writeReport(ticket); }
    VarSample sample(const VariableConfig &v) override {
        VariableQuality q = rt_.quality(v);
        VarSample s;
        s.quality = QString::fromUtf8(qualityName(q.quality));
        s.goodAtMs = q.lastGoodMs > 0 ? q.lastGoodMs : 0;
        if (s.goodAtMs > 0) s.bytes = rt_.value(v);  // never-read zeros are no value
        return s;
    }
    uint64_t changes(uint64_t cursor, std::vector<int> *out, bool *all) override {
        return rt_.changes(cursor, out, all);
    }
    int64_t staleAfterMs() override { return rt_.staleAfterMs(); }
    int64_t lastPassMs() override { return rt_.loop().lastPassMs(); }

private:
    Runtime &rt_;
};

}  // namespace tarvik::host::bridge

#endif
