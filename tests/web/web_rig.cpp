// SPDX-License-Identifier: Apache-2.0
// The web server over simulated controllers, driven on stdin, for the
// browser test and the load measurement:
//   web_rig [--controllers N] [--variables N] [--token-file F] [--poll MS] [--churn N]
// (--churn: N of the extra variables of each controller change every 100 ms)
// prints "serving URL" and "controller NAME PORT" lines, then takes
//   set C ADDRESS VALUE   a word of area 2 of controller C (0-based)
//   get C ADDRESS         answers "value V"
//   stop C / start C      its simulator
//   ticks                 answers "ticks T": the CPU time of this process in ms
// and ends at the end of stdin.
#include "plant.h"
#include "web_server.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

long cpuMs() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000L + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000L;
}

void command(webtest::Plant &plant, const std::string &line) {
    std::istringstream in(line);
    std::string verb;
    size_t c = 0;
    int address = 0, value = 0;
    in >> verb >> c >> address >> value;
    std::string error;
    if (verb == "ticks") return void(printf("ticks %ld\n", cpuMs()));
    if (c >= plant.size()) return void(printf("error no controller %zu\n", c));
    if (verb == "set") plant.unit(c).sim->registers().setWord(0, webtest::kArea, address, uint16_t(value));
    else if (verb == "get") return void(printf("value %d\n", plant.unit(c).sim->registers().word(0, webtest::kArea, address)));
    else if (verb == "stop") plant.stopSim(c);
    else if (verb == "start" && !plant.startSim(c, &error)) return void(printf("error %s\n", error.c_str()));
    printf("ok\n");
}

}  // namespace

int main(int argc, char **argv) {
    int controllers = 2, variables = 0, poll = 100, churn = 0;
    tarvik::web::HttpSettings s;
    s.port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--controllers")) controllers = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--variables")) variables = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--token-file")) s.tokenFile = argv[i + 1];
        else if (!strcmp(argv[i], "--poll")) poll = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--churn")) churn = atoi(argv[i + 1]);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    webtest::Plant plant;
    std::string error;
    for (int c = 0; c < controllers; ++c)
        if (!plant.add("plc" + std::to_string(c + 1), variables, &error, poll))
            return fprintf(stderr, "web_rig: %s\n", error.c_str()), 1;
    tarvik::web::WebServer server(s, plant.entries());
    if (!server.start(&error)) return fprintf(stderr, "web_rig: %s\n", error.c_str()), 1;
    printf("serving %s\n", server.url().c_str());
    for (size_t c = 0; c < plant.size(); ++c) printf("controller %s %d\n", plant.unit(c).name.c_str(), plant.unit(c).port);
    std::atomic<bool> done{false};
    std::thread churner([&] {
        for (uint16_t round = 1; churn > 0 && !done; ++round) {
            for (size_t c = 0; c < plant.size(); ++c)
                for (int i = 0; i < churn; ++i)
                    plant.unit(c).sim->registers().setWord(0, webtest::kArea, webtest::kExtraBase + i, round);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (std::string line; std::getline(std::cin, line);) command(plant, line);
    done = true;
    churner.join();
    server.stop();
    return 0;
}
