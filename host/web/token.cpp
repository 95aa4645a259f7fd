// SPDX-License-Identifier: Apache-2.0
#include "token.h"

#include <QtCore/QCryptographicHash>

namespace tarvik::web {

namespace {

// Checks a bearer header against a SHA-256 digest: the constructor hashes the secret once, and
// accepts() hashes what follows the scheme and compares.
std::string sha256(const std::string &s) {
    return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Sha256).toStdString();
}

}  // namespace

Token::Token(const std::string &secret) : configured_(true), digest_(sha256(secret)) {}

bool Token::accepts(const std::string &header) const {
    static const std::string scheme = "Bearer ";
    if (!configured_ || header.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string given = sha256(header.substr(scheme.size()));
    unsigned char diff = 0;
    // Both digests are 32 bytes, so indexing given by digest_.size() stays in range.
    for (size_t i = 0; i < digest_.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ digest_[i]);
    return diff == 0;
}

}  // namespace tarvik::web
