// SPDX-License-Identifier: Apache-2.0
// The built library as a host loads it: by name, with C linkage.
#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct Library {
    void *handle = dlopen(TARVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <class F>
    F get(const char *name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

TEST(Exports, EveryFunctionResolvesByItsCName) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : {"SetComInfo", "RegistCallBackFuncIntf", "FlashLocalRegister", "QueryFinishFlag",
                             "ComCommunication", "DataCom", "PLCAddressChangeIntef", "ReCreatReadVarList",
                             "AddListReadVar", "AddListWriteVar", "AddListOnceReadVar", "GetRegisterData",
                             "SetRegisterData", "_ZN6TarvikC1Ev"})
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    auto finished = lib.get<int (*)()>("QueryFinishFlag");
    EXPECT_EQ(finished(), 1);
    auto convert = lib.get<int (*)(unsigned, QString *)>("PLCAddressChangeIntef");
    QString text = QStringLiteral("100F");
    EXPECT_EQ(convert(2, &text), 1615);
    EXPECT_EQ(convert(4, nullptr), -1);
    // Internals stay hidden.
    EXPECT_EQ(dlsym(lib.handle, "_ZN6tarvik12parseAddressEjRK7QString"), nullptr);
}

// The names the library's dynamic symbol table defines, read from the file.
std::set<std::string> definedDynamicSymbols(const char *path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::set<std::string> names;
    if (file.size() < sizeof(ElfW(Ehdr))) return names;
    const auto *ehdr = reinterpret_cast<const ElfW(Ehdr) *>(file.data());
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(file.data() + ehdr->e_shoff);
    for (int i = 0; i < ehdr->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char *strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto *syms = reinterpret_cast<const ElfW(Sym) *>(file.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(ElfW(Sym)); ++k) {
            const int bind = ELF32_ST_BIND(syms[k].st_info);
            if (syms[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
                names.insert(strings + syms[k].st_name);
        }
    }
    return names;
}

// Hosts see the C functions and the driver class's constructor and
// destructor, nothing more: no weak standard-library instances that could
// bind to a host's own.
TEST(Exports, OnlyTheCFunctionsAndTheClassAreExported) {
    const std::set<std::string> expected = {
        "SetComInfo", "RegistCallBackFuncIntf", "FlashLocalRegister", "QueryFinishFlag", "ComCommunication",
        "DataCom", "PLCAddressChangeIntef", "ReCreatReadVarList", "AddListReadVar", "AddListWriteVar",
        "AddListOnceReadVar", "GetRegisterData", "SetRegisterData", "_ZN6TarvikC1Ev", "_ZN6TarvikC2Ev",
        "_ZN6TarvikD1Ev", "_ZN6TarvikD2Ev"};
    EXPECT_EQ(definedDynamicSymbols(TARVIK_LIBRARY_PATH), expected);
}

TEST(Exports, OneCycleThroughTheLoadedLibrary) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto setComInfo = lib.get<void (*)(ComInfo *)>("SetComInfo");
    auto rebuild = lib.get<int (*)(QList<HostVarEntry *> *)>("ReCreatReadVarList");
    auto next = lib.get<RequestPacket *(*)()>("ComCommunication");
    auto dataCom = lib.get<ResultRecord *(*)(QByteArray *, int)>("DataCom");
    auto get = lib.get<int (*)(void *, int, QString *, int, QByteArray *, int)>("GetRegisterData");

    EXPECT_EQ(dataCom(nullptr, 0)->sourceList, 100);  // fresh instance, nothing configured
    ComInfo info{};
    info.word[tarvik::ComInfoWord::maxBlockWords] = 64;
    setComInfo(&info);
    EXPECT_EQ(info.word[tarvik::ComInfoWord::forcedEight], 8);

    HostVarEntry var;
    var.regType = 4;
    var.addressText = QStringLiteral("A");
    var.count = 2;
    QList<HostVarEntry *> vars{&var};
    EXPECT_EQ(rebuild(&vars), 0);
    RequestPacket *p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->frame.toHex(), QByteArray("007f001a140007100000000000000000010000000110" "0a00" "00000000" "0200"));
    QByteArray reply(p->replyLength, 0);
    reply[30] = 0x34;
    reply[31] = 0x12;
    EXPECT_EQ(dataCom(&reply, reply.size())->currentItem.status, 1);
    QString text = QStringLiteral("A");
    QByteArray out;
    EXPECT_EQ(get(nullptr, 4, &text, 0, &out, 1), 1);
    EXPECT_EQ(out, QByteArray::fromHex("3412"));
}

}  // namespace
