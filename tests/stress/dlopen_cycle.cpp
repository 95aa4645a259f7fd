// SPDX-License-Identifier: Apache-2.0
// Loads libtarvik.so, fills every list, leaves a request pending and block
// cache entries held, unloads it, and does that again a few times. Run
// under valgrind: unloading must free all of it, with no invalid access;
// and each load must start from a fresh driver object.
//
// Usage: dlopen_cycle PATH_TO_LIBTARVIK [CYCLES]
#include <tarvik/tarvik.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Api {
    decltype(&SetComInfo) setComInfo;
    decltype(&RegistCallBackFuncIntf) registerCallbacks;
    decltype(&ComCommunication) comCommunication;
    decltype(&DataCom) dataCom;
    decltype(&ReCreatReadVarList) reCreatReadVarList;
    decltype(&AddListWriteVar) addListWriteVar;
    decltype(&AddListOnceReadVar) addListOnceReadVar;
    decltype(&GetRegisterData) getRegisterData;
    decltype(&SetRegisterData) setRegisterData;
};

int failures = 0;
void check(bool ok, const char *what, int cycle) {
    if (ok) return;
    std::fprintf(stderr, "dlopen_cycle: cycle %d: %s\n", cycle, what);
    ++failures;
}

template <class Fn>
void bind(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!fn) {
        std::fprintf(stderr, "dlopen_cycle: %s missing: %s\n", name, dlerror());
        std::exit(1);
    }
}

void onItem(int, int, int, int) {}
void onFail(QList<VarItem>, int, int) {}

// A read reply of the length the packet asks for, register words 0x1234.
QByteArray replyFor(const RequestPacket &p) {
    QByteArray reply(p.replyLength, '\0');
    for (int i = p.dataOffset; i + 1 < reply.size(); i += 2) {
        reply[i] = char(0x34);
        reply[i + 1] = char(0x12);
    }
    return reply;
}

void exercise(const Api &api, ComInfo &info, int cycle) {
    // A fresh object: nothing queued before or after the configuration.
    check(api.comCommunication() == nullptr, "a request before SetComInfo", cycle);
    info = ComInfo{};
    info.word[tarvik::ComInfoWord::maxBlockWords] = 16;
    info.word[tarvik::ComInfoWord::retryLimit] = 1;
    info.word[tarvik::ComInfoWord::multiStation] = 1;
    info.word[tarvik::ComInfoWord::writeMode] = 2;
    api.setComInfo(&info);
    api.registerCallbacks(onItem, onFail);
    check(api.comCommunication() == nullptr, "requests left over from an earlier load", cycle);

    std::vector<HostVarEntry> entries(6);
    QList<HostVarEntry *> vars;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].regType = uint8_t(4 + i % 4);
        entries[i].station = uint8_t(1 + i % 3);
        entries[i].addressText = QString::number(int(10 * i));
        entries[i].label = QStringLiteral("var %1").arg(i);
        entries[i].count = 40;
        vars.append(&entries[i]);
    }
    check(api.reCreatReadVarList(&vars) > 0, "no cyclic blocks", cycle);

    // Answer a few cyclic reads, so replies fill the block cache.
    for (int i = 0; i < 4; ++i) {
        RequestPacket *p = api.comCommunication();
        check(p != nullptr, "no cyclic request", cycle);
        if (!p) break;
        QByteArray reply = replyFor(*p);
        api.dataCom(&reply, reply.size());
    }

    const QString label = QStringLiteral("write");
    for (int i = 0; i < 20; ++i) {
        const QString at = QString::number(100 + i);
        QByteArray values(64, char(i));
        api.setRegisterData(const_cast<QString *>(&label), 6, const_cast<QString *>(&at), 1 + i % 3, &values, 32,
                            1, i);
        QByteArray bit(1, char(1));
        api.setRegisterData(const_cast<QString *>(&label), 1, const_cast<QString *>(&at), 2, &bit, 1, 1, i);
    }
    for (int i = 0; i < 20; ++i) {
        VarItem item;
        item.requestKind = 2;
        item.requestId = i;
        item.regType = 5;
        item.addressText = QString::number(300 + 7 * i);
        item.count = 30;
        item.station = 1 + i % 3;
        check(api.addListOnceReadVar(&item, 0) > 0, "one-shot read refused", cycle);
    }
    for (int station = 0; station < 4; ++station) {
        QByteArray out;
        const QString at = QStringLiteral("400");
        api.getRegisterData(nullptr, 4, const_cast<QString *>(&at), station, &out, 200);
        check(out.size() == 400, "block cache read", cycle);
    }

    // One request handed out and never answered.
    check(api.comCommunication() != nullptr, "no request to leave pending", cycle);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dlopen_cycle LIBTARVIK [CYCLES]\n");
        return 2;
    }
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 4;
    ComInfo info{};  // the host's record outlives every load
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "dlopen_cycle: %s\n", dlerror());
            return 1;
        }
        Api api{};
        bind(lib, "SetComInfo", api.setComInfo);
        bind(lib, "RegistCallBackFuncIntf", api.registerCallbacks);
        bind(lib, "ComCommunication", api.comCommunication);
        bind(lib, "DataCom", api.dataCom);
        bind(lib, "ReCreatReadVarList", api.reCreatReadVarList);
        bind(lib, "AddListWriteVar", api.addListWriteVar);
        bind(lib, "AddListOnceReadVar", api.addListOnceReadVar);
        bind(lib, "GetRegisterData", api.getRegisterData);
        bind(lib, "SetRegisterData", api.setRegisterData);
        exercise(api, info, cycle);
        if (dlclose(lib) != 0) {
            std::fprintf(stderr, "dlopen_cycle: dlclose: %s\n", dlerror());
            return 1;
        }
        // Only an unloaded library gets a fresh driver object next time.
        if (void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
            std::fprintf(stderr, "dlopen_cycle: cycle %d: the library stayed loaded after dlclose\n", cycle);
            dlclose(still);
            ++failures;
        }
    }
    std::printf("dlopen_cycle: %d cycles, %d failures\n", cycles, failures);
    return failures == 0 ? 0 : 1;
}
