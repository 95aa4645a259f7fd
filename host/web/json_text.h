// SPDX-License-Identifier: Apache-2.0
// JSON text written by hand where the server writes thousands of values a
// second (the live stream, the tables): appending to one string costs far
// less than building a document first.
#ifndef TARVIK_WEB_JSON_TEXT_H
#define TARVIK_WEB_JSON_TEXT_H

#include <cstdint>
#include <string>

namespace tarvik::web {

// `s` as a JSON string, quotes included; control characters as \uXXXX.
void appendJsonString(std::string *out, const std::string &s);
std::string jsonString(const std::string &s);
// A double as JSON: null for NaN and infinities, which JSON cannot hold.
void appendJsonNumber(std::string *out, double v);
// "2027-01-01T02:52:47.123Z" for a time in ms since the epoch; "" for < 0.
std::string isoTime(int64_t ms);

}  // namespace tarvik::web

#endif
