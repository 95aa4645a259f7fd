// SPDX-License-Identifier: Apache-2.0
#include "library_info.h"

#include <QtCore/QFile>

#include <elf.h>

#include <cstring>

namespace tarvik::host {

namespace {

// Every read checks that the bytes are there first: the file may be cut
// short or not an ELF file at all.
struct Bytes {
    QByteArray data;
    template <typename T>
    bool at(uint64_t offset, T *out) const {
        // Testing the offset first keeps the subtraction from wrapping below zero. With 100 bytes,
        // offset 96 leaves 4, so an 8-byte T is refused and *out is left untouched.
        if (offset > uint64_t(data.size()) || uint64_t(data.size()) - offset < sizeof(T)) return false;
        memcpy(out, data.constData() + offset, sizeof(T));
        return true;
    }
    std::string cString(uint64_t offset) const {
        if (offset >= uint64_t(data.size())) return {};
        const char *s = data.constData() + offset;
        // The string ends at its NUL or, where the file stops before one, at the last byte read.
        return std::string(s, strnlen(s, size_t(uint64_t(data.size()) - offset)));
    }
};

// Finds each SHT_DYNAMIC section, follows its sh_link to the string table and looks up the
// DT_SONAME entry there. The 32 and 64 bit structures share field names but not layout, hence one
// template for both.
template <typename Ehdr, typename Shdr, typename Dyn>
std::string soname(const Bytes &b, std::string *error) {
    Ehdr eh;
    // The table is stepped by sizeof(Shdr) below, so entries of any other size would be misread.
    if (!b.at(0, &eh) || eh.e_shentsize != sizeof(Shdr)) return (*error = "no section table", "");
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr dyn, str;
        if (!b.at(eh.e_shoff + uint64_t(i) * sizeof(Shdr), &dyn)) return (*error = "section table cut short", "");
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        if (!b.at(eh.e_shoff + uint64_t(dyn.sh_link) * sizeof(Shdr), &str)) return (*error = "bad string table", "");
        for (uint64_t off = dyn.sh_offset; off + sizeof(Dyn) <= dyn.sh_offset + dyn.sh_size; off += sizeof(Dyn)) {
            Dyn d;
            // DT_NULL ends the dynamic array, but only this loop: later sections are still
            // searched.
            if (!b.at(off, &d) || d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_SONAME && d.d_un.d_val < str.sh_size) return b.cString(str.sh_offset + d.d_un.d_val);
        }
    }
    *error = "no SONAME";
    return "";
}

}  // namespace

std::string elfSoname(const std::string &path, std::string *error) {
    QFile f(QString::fromStdString(path));
    // A shared object of more than 256 MiB is not ours; do not read it whole.
    if (!f.open(QIODevice::ReadOnly) || f.size() > (256 << 20))
        return (*error = f.isOpen() ? "file too large" : f.errorString().toStdString(), "");
    Bytes b{f.readAll()};
    // The size test comes first, so the identification bytes, EI_CLASS among them, exist before
    // they are looked at.
    if (b.data.size() < EI_NIDENT || memcmp(b.data.constData(), ELFMAG, SELFMAG) != 0)
        return (*error = "not an ELF file", "");
    if (b.data[EI_CLASS] == ELFCLASS64) return soname<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(b, error);
    if (b.data[EI_CLASS] == ELFCLASS32) return soname<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(b, error);
    return (*error = "unknown ELF class", "");
}

}  // namespace tarvik::host
