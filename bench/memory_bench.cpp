// The memory start step against a large project memory (1,000 skills, about 5 MB): the first start
// of the process and warm starts after it (median and worst of the warm rounds).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "memory/hooks.hpp"

namespace fs = std::filesystem;
using namespace velmora;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    // mkdtemp overwrites the six X's in this buffer, so the string must be mutable, and base is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velmora-memory-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path base = tmpl;
    const std::string project = "/home/dev/src/project";

    memory::ProjectMemory pm = memory::detect_project(project);
    for (int i = 0; i < 1000; ++i) {
        memory::LearnedSkill s;
        s.skill_id = core::uuid_v4();
        s.name = "Error: build step " + std::to_string(i) + " failed";
        s.description = "Recovered from: " + s.name;
        // The prompt timed below shares "docker", "build", "step" and "failed" with every skill,
        // while its "42" is a keyword of skill 42 alone.
        s.triggers.keywords = {"error", "build", "step", std::to_string(i), "failed", "docker", "compose", "cache"};
        s.problem_statement = s.name;
        // The filler makes up most of the file: 1000 times 4800 bytes is 4.8 MB before the other
        // fields.
        s.solution = std::string(4800, 'x');
        // Cycles through 70, 80 and 90, so skill 42 gets 70 (42 % 3 is 0).
        s.confidence = s.success_rate = static_cast<uint8_t>(70 + 10 * (i % 3));
        s.applied_count = 1;
        pm.learned_skills.push_back(std::move(s));
    }
    if (!memory::save_project_now(pm, base)) return 1;
    const auto size = fs::file_size(memory::project_memory_path(base, pm.project_id));

    core::Runtime rt(2);
    memory::MemoryService svc(base);
    // Times one start under a fresh session id. The id is made before the clock starts and the
    // event count is checked after it stops, so neither adds to the figure; a wrong count is only
    // reported.
    auto once = [&] {
        const auto id = core::uuid_v4();
        const auto t0 = std::chrono::steady_clock::now();
        auto step = core::block_on(rt, svc.start(id, "claude", project, "the docker build step 42 failed again"));
        const auto t1 = std::chrono::steady_clock::now();
        if (step.result.events.size() != 5) std::fprintf(stderr, "unexpected events: %zu\n", step.result.events.size());
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    };
    // Must come before the loop, or the first start's cost would land among the warm rounds.
    const double first = once();
    std::vector<double> warm;
    for (int i = 0; i < rounds; ++i) warm.push_back(once());
    std::sort(warm.begin(), warm.end());
    std::printf("project memory: %zu skills, %.1f MB\n", pm.learned_skills.size(), size / 1e6);
    std::printf("start step, first: %.2f ms\n", first);
    // Relies on the sort above: with 50 rounds the median is element 25, the upper of the two
    // middle values, and the last is the worst.
    std::printf("start step, warm (%d rounds): median %.2f ms, worst %.2f ms\n", rounds, warm[warm.size() / 2],
                warm.back());
    fs::remove_all(base);
    return 0;
}
