// SPDX-License-Identifier: Apache-2.0
// Controller simulator: answers both frame formats over TCP and UDP.
//
// The request handling (handleRequest) is a pure function over a register
// store, so tests and fuzzers drive it without sockets; Simulator adds the
// listeners, fault injection and the machine mode.
#ifndef TARVIK_SIM_SIMULATOR_H
#define TARVIK_SIM_SIMULATOR_H

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::sim {

constexpr int kAreas = 4;
constexpr int kAreaWords = 65536;

// Registers of every station: four areas of 65536 words each, created on
// first touch. Thread-safe.
// Out-of-range stations, areas or addresses read as 0 and are not written.
class RegisterStore {
public:
    RegisterStore();
    ~RegisterStore();
    RegisterStore(const RegisterStore &) = delete;
    RegisterStore &operator=(const RegisterStore &) = delete;

    uint16_t word(int station, int area, int address) const;
    void setWord(int station, int area, int address, uint16_t value);
    bool bit(int station, int area, int bitNumber) const;  // word bitNumber/16, bit bitNumber%16
    void setBit(int station, int area, int bitNumber, bool value);

    // Runs of words under one lock, so a reply never mixes old and new values.
    void readWords(int station, int area, int start, int count, uint16_t *out) const;
    void writeWords(int station, int area, int start, const uint16_t *values, int count);
    void modifyWord(int station, int area, int address, uint16_t andMask, uint16_t orMask);  // (w & and) | or
    void addToWord(int station, int area, int address, int delta);  // wraps at 16 bits

private:
    struct Station;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Station>> stations_;  // index = station 0..255
    Station &at(int station);               // creates on first touch; mutex_ held
    const Station *find(int station) const;  // null when never touched; mutex_ held
};

enum class Format { automatic, A, B };

// What handleRequest did with one request.
struct Outcome {
    bool answered = false;       // false: refused, no reply
    std::vector<uint8_t> reply;  // exact reply bytes when answered
    std::string refusal;         // reason when refused
    int station = 0;
    bool isWrite = false;
};

// Length of the request at the start of `bytes`, once enough of it has
// arrived to tell: 0 when more bytes are needed, -1 when the start is no
// request at all (the stream cannot be resynchronised).
long requestLength(const uint8_t *bytes, size_t size, Format format);

// Validates and answers one complete request. A format A request serves
// `formatAStation` (the format carries no station).
Outcome handleRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation);

// Machine mode, as a pure step so tests need no clock: advances the
// self-changing registers of `stations` from elapsed time fromMs to toMs
// (milliseconds since the machine started).
void machineStep(RegisterStore &store, const std::vector<int> &stations, int64_t fromMs, int64_t toMs);

struct Faults {
    double dropShare = 0;         // share of requests not answered
    int delayMs = 0;              // delay before each reply
    double truncateShare = 0;     // share of replies cut short
    double garbageShare = 0;      // share of replies replaced by random bytes of the right length
    double wrongLengthShare = 0;  // share of replies one byte too long
    int closeEvery = 0;           // close a TCP connection at its Nth, 2Nth, ... request instead of answering (0: never)
    uint32_t seed = 1;
};

struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port (same number for TCP and UDP)
    Format format = Format::automatic;
    int formatAStation = 0;
    bool machineMode = false;  // a counter, a slow wave and toggling bits
    bool verbose = false;      // log refusals and faults to stderr
    Faults faults;
};

struct Stats {
    uint64_t requests = 0, replies = 0, refused = 0, dropped = 0, faulted = 0, connections = 0;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();  // stops
    bool start(std::string *error = nullptr);
    void stop();
    uint16_t port() const;
    RegisterStore &registers();
    Stats stats() const;
    void setFaults(const Faults &faults);  // takes effect for the next request

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SIMULATOR_H
