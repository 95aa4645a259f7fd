// SPDX-License-Identifier: Apache-2.0
// The start of every end-to-end test over MQTT (the bridge's and the
// gateway's): a folder of its own (kept with KEEP=1), a mosquitto broker on
// a free port (the test is skipped where mosquitto cannot run) and a
// subscriber to everything on it.
#ifndef TARVIK_TESTS_BRIDGE_BROKER_TEST_H
#define TARVIK_TESTS_BRIDGE_BROKER_TEST_H

#include "rig.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace rig {

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dir.setAutoRemove(!getenv("KEEP"));
        broker = std::make_unique<Broker>(path("").toStdString());
        if (!broker->start()) GTEST_SKIP() << "mosquitto cannot run here (scripts/install-deps.sh mqtt)";
        sub = std::make_unique<Subscriber>(broker->port(), "#");
    }

    QString path(const QString &name) const { return dir.path() + '/' + name; }
    // What a file of the folder holds (a program's log); empty if none.
    QByteArray fileText(const QString &name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The first message on `topic` (from index `from` on) whose JSON passes `pred`.
    bool waitJson(const QString &topic, const std::function<bool(const QJsonObject &)> &pred, int timeoutMs = 5000,
                  Message *out = nullptr, size_t from = 0) {
        return sub->waitFor([&](const Message &m) { return m.topic == topic && pred(m.json()); }, timeoutMs, out, from);
    }

    QTemporaryDir dir;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> sub;
};

}  // namespace rig

#endif
