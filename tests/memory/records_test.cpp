// Memory records: their files, strict reading, recovery, merge, notepad, injection and the learner.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "memory/hooks.hpp"
#include "memory/injection.hpp"
#include "memory/learner.hpp"
#include "memory/notepad.hpp"
#include "memory/records.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace velmora::memory {
namespace {

using model::SessionEvent;
const std::string kId = "0b9d2f5e-3c1a-4f6e-9d7b-2a8c4e6f1b3d";

LearnedSkill skill(std::string name, uint8_t confidence, uint8_t rate = 70, std::vector<std::string> keywords = {}) {
    LearnedSkill s;
    s.skill_id = "id-" + name;
    s.name = std::move(name);
    s.confidence = confidence;
    s.success_rate = rate;
    s.applied_count = 1;
    s.triggers.keywords = std::move(keywords);
    return s;
}

TEST(ProjectMemoryFile, WritesEveryKeyInOrderPrettyWithoutFinalNewline) {
    ProjectMemory m;
    m.project_id = "00112233aabbccdd";
    m.project_path = "/w/é";
    m.last_updated = "2026-01-02T03:04:05+00:00";
    m.hot_paths.push_back({"src", 3});
    auto s = skill("Error: x", 70);
    s.code_example = CodeExample{"sh", "make"};
    m.learned_skills.push_back(s);
    EXPECT_EQ(to_pretty(m), R"({
  "project_id": "00112233aabbccdd",
  "project_path": "/w/é",
  "last_updated": "2026-01-02T03:04:05+00:00",
  "tech_stack": {
    "languages": [],
    "frameworks": [],
    "tooling": []
  },
  "build_info": {
    "build_cmd": null,
    "test_cmd": null,
    "lint_cmd": null,
    "format_cmd": null
  },
  "code_conventions": {
    "style_notes": [],
    "anti_patterns": []
  },
  "user_directives": [],
  "custom_notes": [],
  "hot_paths": [
    {
      "path": "src",
      "touches": 3
    }
  ],
  "learned_skills": [
    {
      "skill_id": "id-Error: x",
      "name": "Error: x",
      "description": "",
      "triggers": {
        "keywords": [],
        "file_globs": []
      },
      "problem_statement": "",
      "root_cause": "",
      "solution": "",
      "caveats": [],
      "code_example": {
        "language": "sh",
        "snippet": "make"
      },
      "confidence": 70,
      "learned_at": "",
      "applied_count": 1,
      "success_rate": 70,
      "related_files": []
    }
  ]
})");
    auto back = core::json::read_text<ProjectMemory>(to_pretty(m));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(to_pretty(*back), to_pretty(m));
}

TEST(ProjectMemoryFile, StrictReadingRefusesWhatIsNotARecord) {
    struct Case { const char* name; std::string text; bool ok; } cases[] = {
        {"empty object", "{}", true},
        {"unknown key", R"({"whatever": [1, {"a": null}]})", true},
        {"array form", R"(["id", "/p"])", true},
        {"null nested record", R"({"tech_stack": null})", false},
        {"confidence above 255", R"({"learned_skills": [{"confidence": 300}]})", false},
        {"negative count", R"({"learned_skills": [{"applied_count": -1}]})", false},
        {"touches above u32", R"({"hot_paths": [{"touches": 4294967296}]})", false},
        {"fraction for integer", R"({"learned_skills": [{"success_rate": 1.0}]})", false},
        {"string for list", R"({"user_directives": "x"})", false},
        {"repeated key", R"({"project_id": "a", "project_id": "b"})", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"trailing text", "{} x", false},
        {"surplus array values", R"(["a","b","c",{},{},{},[],[],[],[],1])", false},
        {"null optional", R"({"build_info": {"build_cmd": null}, "learned_skills": [{"code_example": null}]})", true},
    };
    for (auto& c : cases) EXPECT_EQ(core::json::read_text<ProjectMemory>(c.text).has_value(), c.ok) << c.name;
}

TEST(ProjectMemoryFile, SlugIsSixteenHexOfThePathAsGiven) {
    for (std::string p : {"", "/a", "/a/", "/A", "C:\\a"}) {
        auto s = project_slug(p);
        EXPECT_TRUE(is_slug(s)) << p;
    }
    EXPECT_NE(project_slug("/a"), project_slug("/a/"));
    EXPECT_EQ(project_slug("/a"), project_slug("/a"));
}

TEST(ProjectMemoryFile, LoadCreatesRepairsAndKeepsAnUnreadableFileAside) {
    test_support::TempHome home;
    const auto base = home.path() / ".velmora";
    const std::string proj = "/work/p";
    const auto file = project_memory_path(base, project_slug(proj));

    auto first = load_or_create_project_now(base, proj);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_FALSE(first->existed);
    EXPECT_TRUE(std::filesystem::exists(file));

    test_support::write_text(file, "{}");
    auto repaired = load_or_create_project_now(base, proj);
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(repaired->existed);
    EXPECT_EQ(repaired->memory.project_id, project_slug(proj));
    EXPECT_EQ(repaired->memory.project_path, proj);
    EXPECT_EQ(repaired->memory.last_updated, "");
    EXPECT_EQ(*core::read_file(file), "{}");

    const std::string bad = R"({"learned_skills": [{"name": "precious", "confidence": 300}]})";
    test_support::write_text(file, bad);
    test_support::LogCapture log;
    auto fresh = load_or_create_project_now(base, proj);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->existed);
    EXPECT_EQ(log.starting_with("memory: project_memory.json corrupt").size(), 1u);
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*core::read_file(aside[0]), bad);
    EXPECT_TRUE(core::json::read_text<ProjectMemory>(*core::read_file(file)).has_value());
}

TEST(ProjectMemoryFile, AHandEditAfterALoadIsReadAgain) {
    test_support::TempHome home;
    const auto base = home.path() / ".velmora";
    auto first = load_or_create_project_now(base, "/p");
    ASSERT_TRUE(first);
    auto again = load_or_create_project_now(base, "/p");
    ASSERT_TRUE(again && again->existed);
    test_support::write_text(first->path, R"({"learned_skills": [{"name": "edited"}]})");
    auto edited = load_or_create_project_now(base, "/p");
    ASSERT_TRUE(edited && edited->existed);
    ASSERT_EQ(edited->memory.learned_skills.size(), 1u);
    EXPECT_EQ(edited->memory.learned_skills[0].name, "edited");
}

TEST(ProjectMemoryFile, SavesNeverGoWhereTheFileContentPoints) {
    test_support::TempHome home;
    const auto base = home.path() / ".velmora";
    ProjectMemory m = detect_project("/p");
    m.project_id = "../../escaped";
    EXPECT_FALSE(save_project_now(m, base));
    EXPECT_FALSE(std::filesystem::exists(base / "escaped.json"));
    m.project_id = project_slug("/p");
    EXPECT_TRUE(save_project_now(m, base));
    EXPECT_TRUE(std::filesystem::exists(project_memory_path(base, m.project_id)));
}

TEST(ProjectMemoryMerge, ArithmeticOfTheSameName) {
    struct Case { uint8_t stored, incoming, want; } cases[] = {
        {75, 70, 85}, {80, 70, 90}, {85, 70, 90}, {95, 70, 90}, {50, 90, 90}, {0, 0, 10}, {255, 70, 90},
    };
    for (auto& c : cases) {
        ProjectMemory m;
        auto stored = skill("n", c.stored, 42);
        stored.description = "kept";
        m.learned_skills.push_back(stored);
        auto incoming = skill("n", c.incoming, 90, {"new"});
        incoming.skill_id = "other";
        incoming.description = "dropped";
        incoming.learned_at = "later";
        EXPECT_EQ(m.add_or_update_skill(incoming), "id-n");
        ASSERT_EQ(m.learned_skills.size(), 1u);
        const auto& s = m.learned_skills[0];
        EXPECT_EQ(s.confidence, c.want) << int(c.stored) << " " << int(c.incoming);
        EXPECT_EQ(s.applied_count, 2u);
        EXPECT_EQ(s.learned_at, "later");
        EXPECT_EQ(s.triggers.keywords, std::vector<std::string>{"new"});
        EXPECT_EQ(s.description, "kept");
        EXPECT_EQ(s.success_rate, 42);
    }
    ProjectMemory m;
    m.learned_skills = {skill("n", 70), skill("n", 70)};
    m.learned_skills[0].applied_count = 4294967295u;
    m.add_or_update_skill(skill("n", 70));
    EXPECT_EQ(m.learned_skills[0].applied_count, 4294967295u);
    EXPECT_EQ(m.learned_skills[1].applied_count, 1u);
    EXPECT_EQ(m.add_or_update_skill(skill("N", 70)), "id-N");
    EXPECT_EQ(m.learned_skills.size(), 3u);
}

TEST(ProjectMemoryMerge, SkillListBySuccessRateKeepsFileOrderForTies) {
    ProjectMemory m;
    m.learned_skills = {skill("a", 0, 70), skill("b", 0, 90), skill("c", 0, 70), skill("d", 0, 80)};
    std::vector<std::string> names;
    for (auto& s : skills_by_success_rate(m)) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
}

// ---- Session memory and notepad ----

SessionMemory full_session() {
    auto m = SessionMemory::make(kId, "shell", "/p");
    m.created_at = m.updated_at = "T0";
    m.priority_context.critical_decisions = {"a_b"};
    m.priority_context.next_steps = {"ship"};
    m.working_memory.current_task = "task";
    m.working_memory.subtasks_pending = {{"1", "write", "", std::nullopt}};
    m.working_memory.subtasks_completed = {{"2", "read", "done", "n"}};
    m.working_memory.last_action = LastAction{"stdout", "hi", "T1"};
    m.manual_notes = {{"x", "use *this*", {"x_y", "z"}, "T2"}, {"y", " two\nlines ", {}, "T3"}};
    m.retry_history = {{2, "flaky", "T4"}};
    return m;
}

TEST(SessionNotepad, RendersEachSectionAsItsTemplate) {
    auto fresh = SessionMemory::make(kId, "shell", "/p");
    fresh.created_at = fresh.updated_at = "T0";
    const std::string head = "# Session Notepad\n\n- session_id: `" + kId +
                             "`\n- runtime: `shell`\n- project_path: `/p`\n- created_at: T0\n- updated_at: T0\n\n";
    EXPECT_EQ(render_markdown(fresh), head + "## Priority Context\n\n## Working Memory\n\n");
    EXPECT_EQ(render_markdown(full_session()),
              head +
                  "## Priority Context\n\n### Critical decisions\n\n- a_b\n\n### Next steps\n\n- ship\n\n"
                  "## Working Memory\n\n- current_task: task\n### Pending subtasks\n\n- [ ] write \u2014 \n"
                  "### Completed subtasks\n\n- [x] read \u2014 done\n"
                  "### Last action\n\n- kind: stdout\n- summary: hi\n- at: T1\n\n"
                  "## Manual Notes\n\n- [T2] _x\\_y, z_ use \\*this\\*\n- [T3]  two\nlines \n\n"
                  "## Retry history\n\n- attempt 2 @ T4: flaky\n");
    EXPECT_EQ(escape_markdown("()*[\\]_`~#>-+!|<é"), "\\(\\)\\*\\[\\\\\\]\\_\\`\\~#>-+!|<é");
}

TEST(SessionMemoryFile, GoldenJsonRoundTripAndStrictReading) {
    auto m = SessionMemory::make(kId, "shell", "/p");
    m.created_at = m.updated_at = "T0";
    EXPECT_EQ(to_pretty(m), R"({
  "session_id": ")" + kId + R"(",
  "runtime_id": "shell",
  "project_path": "/p",
  "created_at": "T0",
  "updated_at": "T0",
  "priority_context": {
    "critical_decisions": [],
    "blocking_issues": [],
    "important_discoveries": [],
    "next_steps": []
  },
  "working_memory": {
    "current_task": "",
    "subtasks_completed": [],
    "subtasks_pending": [],
    "last_action": null
  },
  "manual_notes": [],
  "retry_history": []
})");
    auto full = full_session();
    auto back = core::json::read_text<SessionMemory>(to_pretty(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(to_pretty(*back), to_pretty(full));
    struct Case { std::string text; bool ok; } cases[] = {
        {"{}", true},
        {R"({"session_id": null})", false},
        {R"({"manual_notes": null})", false},
        {R"({"working_memory": {"last_action": null, "subtasks_pending": [{"note": null}]}})", true},
        {R"({"retry_history": [{"attempt": -1}]})", false},
        {R"({"retry_history": [{"attempt": 4294967296}]})", false},
        {R"({"a": 1, "a": 2})", true},  // an unknown key, even repeated, is skipped
        {R"({"runtime_id": "a", "runtime_id": "b"})", false},
        {"{} {}", false},
    };
    for (auto& c : cases) EXPECT_EQ(core::json::read_text<SessionMemory>(c.text).has_value(), c.ok) << c.text;
}

TEST(SessionMemoryFile, LoadAndSaveWithTheirErrors) {
    test_support::TempHome home;
    const auto base = home.path() / ".velmora";
    auto none = load_session_now(base, kId);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto m = SessionMemory::make(kId, "shell", "/p");
    const auto created = m.created_at;
    ASSERT_TRUE(save_session_now(m, base, kId));
    EXPECT_EQ(*core::read_file(notepad_md_path(base, kId)), render_markdown(m));
    auto loaded = load_session_now(base, kId);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->created_at, created);

    test_support::write_text(memory_json_path(base, kId), R"({"session_id": null})");
    auto bad = load_session_now(base, kId);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "parsing memory.json");

    // A hand-edited id never picks the folder: a save goes where the caller's UUID says, or nowhere.
    m.session_id = "../../elsewhere";
    EXPECT_FALSE(save_session_now(m, base, "../../elsewhere"));
    EXPECT_FALSE(std::filesystem::exists(base / "elsewhere"));
}

// ---- Learner and injection ----

TEST(Learner, TokenizerSplitsLowerCasesAndDropsStopWords) {
    struct Case { std::string text; std::vector<std::string> want; } cases[] = {
        {"Can't connect to DB_HOST", {"can", "connect", "db", "host"}},
        {"Fix it", {"fix"}},
        {"a b c", {}},
        {"Do it!", {"do"}},
        {"ÉCOLE straße ΣΊΣΥΦΟΣ", {"école", "straße", "σίσυφος"}},
        {"v2 ⅻ x²y fix-fix", {"v2", "ⅻ", "x²y", "fix", "fix"}},
        {"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(learner::tokenize(c.text), c.want) << c.text;
}

TEST(Learner, InjectionChoosesByKeywordHitsThenRate) {
    ProjectMemory m;
    EXPECT_TRUE(learner::inject_skills(m, "anything").empty());
    m.learned_skills = {skill("rate90", 0, 90), skill("docker", 0, 70, {"docker"}), skill("Docker", 0, 70, {"Docker"}),
                        skill("rate0", 0, 0), skill("two", 0, 70, {"docker", "build"})};
    auto names = [](const std::vector<LearnedSkill>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.name);
        return out;
    };
    EXPECT_EQ(names(learner::inject_skills(m, "Docker build docker")), (std::vector<std::string>{"two", "docker", "rate90"}));
    EXPECT_EQ(names(learner::inject_skills(m, "zzz")), (std::vector<std::string>{"rate90", "docker", "Docker"}));
    m.learned_skills = {skill("a", 0, 0), skill("b", 0, 0, {"zz"})};
    EXPECT_EQ(names(learner::inject_skills(m, "")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(learner::inject_skills(m, "yy").empty());
}

SessionEvent out(std::string l) { return SessionEvent(model::Stdout{kId, std::move(l), "t"}); }
SessionEvent err(std::string l) { return SessionEvent(model::Stderr{kId, std::move(l), "t"}); }
SessionEvent done(std::optional<int32_t> code) { return SessionEvent(model::Completed{kId, code, "t"}); }
SessionEvent other() { return SessionEvent(model::Stopped{kId, "r", "t"}); }

TEST(Learner, ExtractionSequences) {
    auto many = [](size_t n) { return std::vector<SessionEvent>(n, other()); };
    auto join = [](std::vector<std::vector<SessionEvent>> parts) {
        std::vector<SessionEvent> v;
        for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char* name;
        std::vector<SessionEvent> events;
        int confidence;  // 0: no skill
        std::string problem, solution;
    } cases[] = {
        {"one pair", {err("Error: build failed"), out("Build succeeded")}, 70, "Error: build failed", "Build succeeded"},
        {"success after 20 events", join({{err("error")}, many(20), {out("ok")}}), 0, "", ""},
        {"success as the 20th", join({{err("error")}, many(19), {out("ok")}}), 70, "error", "ok"},
        {"error last", {out("ok"), err("error")}, 0, "", ""},
        {"three pairs", {err("e1 error"), out("ok"), err("e2 error"), out("ok"), err("e3 error"), out("ok")}, 90, "e1 error", "ok"},
        {"four pairs", {err("error"), out("ok"), err("error"), out("ok"), err("error"), out("ok"), err("error"), out("ok")}, 90, "error", "ok"},
        {"substrings", {err("failsafe"), out("unsuccessful")}, 70, "failsafe", "unsuccessful"},
        {"exit 0", {err("Error"), done(0)}, 70, "Error", ""},
        {"exit 1", {err("Error"), done(1)}, 0, "", ""},
        {"no exit", {err("Error"), done(std::nullopt)}, 0, "", ""},
        {"errors on stdout only", {out("error"), out("ok")}, 0, "", ""},
        {"three lines kept", {err("error"), out("a"), out("  "), out("b"), out("c"), out("d"), out("done")}, 70, "error", "a\nb\nc"},
        {"two errors apart", join({{err("first error")}, many(4), {err("second error"), out("ok")}}), 80, "first error", "ok"},
        {"first fails later succeeds", join({{err("first error")}, many(21), {err("second error"), out("ok")}}), 70, "second error", "ok"},
        {"upper-case words", {err("PANIC: ÉRROR"), out("PASSED")}, 70, "PANIC: ÉRROR", "PASSED"},
    };
    for (auto& c : cases) {
        auto s = learner::extract_skill(c.events, "");
        if (c.confidence == 0) {
            EXPECT_FALSE(s) << c.name;
            continue;
        }
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->confidence, c.confidence) << c.name;
        EXPECT_EQ(s->success_rate, c.confidence) << c.name;
        EXPECT_EQ(s->problem_statement, c.problem) << c.name;
        EXPECT_EQ(s->solution, c.solution) << c.name;
        EXPECT_EQ(s->applied_count, 1u);
        EXPECT_EQ(s->skill_id.size(), 36u);
    }
}

// Taken one event at a time, the scan finds what looking ahead from each error finds: the same pairs and the same
// first pair, over many mixed sequences (errors whose windows overlap, end together or run out).
TEST(Learner, TheScanOfOneEventAtATimeFindsWhatEachErrorsWindowHolds) {
    // Looking ahead from each error, as the learner's rule says.
    const auto reference = [](const std::vector<SessionEvent>& events) {
        const auto has = [](const std::string& line, std::initializer_list<const char*> words) {
            const std::string lower = core::unicode_lower(line);
            return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
        };
        unsigned pairs = 0;
        std::optional<std::pair<std::string, std::string>> first;
        for (size_t k = 0; k < events.size(); ++k) {
            const auto* e = std::get_if<model::Stderr>(&events[k].kinds());
            if (!e || !has(e->line, {"error", "fail", "cannot", "exception", "panic", "refused"})) continue;
            std::string solution;
            size_t kept = 0;
            bool success = false;
            for (size_t j = k + 1; j < events.size() && j <= k + learner::kWindow && !success; ++j) {
                if (const auto* o = std::get_if<model::Stdout>(&events[j].kinds())) {
                    if (kept < learner::kMaxSolutionLines && !core::trim_unicode(o->line).empty())
                        solution += (kept++ ? "\n" : "") + o->line;
                    success = has(o->line, {"success", "ok", "passed", "succeeded", "done"});
                } else if (const auto* d = std::get_if<model::Completed>(&events[j].kinds())) {
                    success = d->exit_code == 0;
                }
            }
            if (!success) continue;
            ++pairs;
            if (!first) first.emplace(e->line, solution);
        }
        return std::pair{pairs, first};
    };
    std::mt19937 random(7);
    const std::vector<std::function<SessionEvent(int)>> kinds = {
        [](int n) { return err("error " + std::to_string(n)); }, [](int n) { return err("note " + std::to_string(n)); },
        [](int n) { return out("line " + std::to_string(n)); },  [](int) { return out("ok"); },
        [](int) { return out("  "); },                           [](int) { return done(0); },
        [](int) { return done(1); },                             [](int) { return other(); },
    };
    for (int round = 0; round < 500; ++round) {
        std::vector<SessionEvent> events;
        const int length = int(random() % 80);
        // Rounds differ in how often success comes, so that windows overlap, expire and end together.
        const unsigned rare = 2 + random() % 12;
        for (int n = 0; n < length; ++n) {
            size_t pick = random() % kinds.size();
            if ((pick == 3 || pick == 5) && random() % rare != 0) pick = 2;
            events.push_back(kinds[pick](n));
        }
        const auto [pairs, first] = reference(events);
        const auto s = learner::extract_skill(events, "");
        ASSERT_EQ(s.has_value(), pairs > 0) << round;
        if (!s) continue;
        EXPECT_EQ(s->confidence, std::min(60u + 10u * pairs, 90u)) << round;
        EXPECT_EQ(s->problem_statement, first->first) << round;
        EXPECT_EQ(s->solution, first->second) << round;
    }
}

TEST(Learner, SkillTextLimitsKeywordsAndRedaction) {
    std::string e144;
    for (int i = 0; i < 144; ++i) e144 += "é";
    const std::string line = "Error " + e144;  // 150 characters
    std::vector<SessionEvent> evs{err(line), out("fixed; done")};
    auto s = learner::extract_skill(evs, "Fix the build error again");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "Error " + e144.substr(0, 54 * 2));
    EXPECT_EQ(s->description, "Recovered from: Error " + e144.substr(0, 114 * 2));
    EXPECT_EQ(s->problem_statement, line);
    EXPECT_EQ(s->triggers.keywords, (std::vector<std::string>{"error", e144, "fix", "build", "again"}));

    Redactor redact = [](std::string_view t) {
        std::string r(t);
        for (auto p = r.find("abc"); p != std::string::npos; p = r.find("abc")) r.replace(p, 3, "***");
        return r;
    };
    std::vector<SessionEvent> secret{err("error: key abc refused"), out("export KEY=abc; done")};
    auto cleaned = learner::extract_skill(secret, "use abc", redact);
    ASSERT_TRUE(cleaned);
    for (const auto* text : {&cleaned->name, &cleaned->description, &cleaned->problem_statement, &cleaned->solution})
        EXPECT_EQ(text->find("abc"), std::string::npos) << *text;
    for (auto& k : cleaned->triggers.keywords) EXPECT_NE(k, "abc");
}

TEST(Injection, LayoutOfTheBlock) {
    auto m = SessionMemory::make(kId, "shell", "/p");
    EXPECT_EQ(injection::format_session_start_injection(m, {}), "");
    auto s = skill("Error: x", 70);
    s.problem_statement = "Error: x";
    s.solution = "a\nb";
    auto bare = skill("bare", 80);
    std::vector<LearnedSkill> skills{s, bare};
    EXPECT_EQ(injection::format_session_start_injection(m, std::span(skills).first(1)),
              "<session-memory>\n## Learned Skills (top matches)\n### Error: x (confidence 70)\n- problem: Error: x\n"
              "- solution: a\nb\n</session-memory>\n");
    m.priority_context.blocking_issues = {"ci red"};
    m.working_memory.subtasks_pending = {{"1", "fix", "open", std::nullopt}};
    m.working_memory.current_task = "not shown";
    EXPECT_EQ(injection::format_session_start_injection(m, std::span(skills).subspan(1)),
              "<session-memory>\n## Priority Context\n### Blocking issues\n- ci red\n## Pending Subtasks\n"
              "- [ ] fix (open)\n\n## Learned Skills (top matches)\n### bare (confidence 80)\n</session-memory>\n");
}

TEST(Hooks, EventSummaries) {
    struct Case { SessionEvent ev; std::string want; } cases[] = {
        {out(std::string(250, 'x')), std::string(200, 'x')},
        {err("boom"), "boom"},
        {done(0), "completed (exit Some(0))"},
        {done(-1), "completed (exit Some(-1))"},
        {done(std::nullopt), "completed (exit None)"},
        {SessionEvent(model::Failed{kId, std::string(300, 'm'), "t"}), "failed: " + std::string(300, 'm')},
        {other(), "stopped: r"},
        {SessionEvent(model::SkillInjected{kId, "s", "t"}), "skill_injected"},
    };
    for (auto& c : cases) EXPECT_EQ(hooks::summarize_event(c.ev), c.want) << c.ev.type_name();
}

}  // namespace
}  // namespace velmora::memory
