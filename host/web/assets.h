// SPDX-License-Identifier: Apache-2.0
// The panel's files, embedded into the program at build time (embed.cmake):
// the page, its script and style, and the plotting library from npm.
#ifndef TARVIK_WEB_ASSETS_H
#define TARVIK_WEB_ASSETS_H

#include <cstddef>
#include <string>

namespace tarvik::web {

struct Asset {
    const char *path;  // "/" for the page, "/panel.js", ...
    const char *type;  // Content-Type
    const unsigned char *data;
    size_t size;
};

const Asset *findAsset(const char *path);
inline const Asset *findAsset(const std::string &path) { return findAsset(path.c_str()); }

}  // namespace tarvik::web

#endif
