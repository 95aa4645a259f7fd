// SPDX-License-Identifier: Apache-2.0
// The bearer token that guards writes. Compared in constant time over
// fixed-length digests, so neither the token's characters nor its length
// show in how long a refusal takes. The token is never logged.
#ifndef TARVIK_WEB_TOKEN_H
#define TARVIK_WEB_TOKEN_H

#include <string>

namespace tarvik::web {

class Token {
public:
    Token() = default;
    explicit Token(const std::string &secret);
    bool configured() const { return configured_; }
    // `header` is the request's Authorization value ("Bearer SECRET").
    bool accepts(const std::string &header) const;

private:
    bool configured_ = false;
    std::string digest_;  // SHA-256 of the secret; the secret itself is not kept
};

}  // namespace tarvik::web

#endif
