// SPDX-License-Identifier: Apache-2.0
// runtime-host CONFIG [NAME=VALUE]: opens the configuration, prints the
// first two variables with their quality once they have been read, and with
// NAME=VALUE writes VALUE (in the variable's format) and prints what became
// of the write. Exit status 0 when everything was read (and written).
//
// The driver is found by the runtime's default search: beside this
// program, in ../lib, or beside the runtime library itself.
#include <tarvik/runtime/runtime.h>

#include <cstdio>
#include <string>

namespace rt = tarvik::runtime;

namespace {

int fail(const std::string &what) {
    std::fprintf(stderr, "runtime-host: %s\n", what.c_str());
    return 1;
}

void print(const rt::Controller &c, size_t i) {
    const rt::Value v = c.value(i);
    std::printf("%s = %s%s%s (%s)\n", c.variable(i).name.c_str(), v.text.c_str(), v.unit.empty() ? "" : " ",
                v.unit.c_str(), rt::qualityName(v.quality));
}

// NAME=VALUE: queued, followed to its outcome, printed.
bool write(rt::Controller &c, const std::string &arg) {
    const size_t eq = arg.find('=');
    const int index = eq == std::string::npos ? -1 : c.indexOf(arg.substr(0, eq));
    if (index < 0) return fail("no variable named in " + arg + " (NAME=VALUE)"), false;
    std::string error;
    const uint64_t ticket = c.queueWrite(size_t(index), arg.substr(eq + 1), &error);
    if (!ticket) return fail("write refused: " + error), false;
    rt::WriteOutcome out;
    c.waitWrite(ticket, 10000, &out);
    std::printf("write %s: %s\n", arg.c_str(), out.final ? out.text.c_str() : "no outcome within 10 s");
    if (out.state != rt::WriteState::written) return false;
    // Read back from the controller, not from the local copy.
    if (!c.readNow({size_t(index)}, 5000, &error)) return fail(error), false;
    print(c, size_t(index));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) return fail("usage: runtime-host CONFIG [NAME=VALUE]");
    std::string error;
    rt::Config config;
    if (!rt::Config::fromFile(argv[1], &config, &error)) return fail(error);
    std::shared_ptr<rt::Driver> driver = rt::Driver::load("", false, &error);
    if (!driver) return fail(error);
    std::unique_ptr<rt::Controller> c = rt::Controller::open(driver, config, &error);
    if (!c) return fail(error);
    c->start();
    std::vector<size_t> shown;
    for (size_t i = 0; i < c->variableCount() && i < 2; ++i) shown.push_back(i);
    if (!c->readNow(shown, 5000, &error)) return fail(error);
    for (size_t i : shown) print(*c, i);
    const bool ok = argc < 3 || write(*c, argv[2]);
    c->stop();
    return ok ? 0 : 1;
}
