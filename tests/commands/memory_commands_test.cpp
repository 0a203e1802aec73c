// The memory and notepad commands on real memory files in a private home.
#include <fstream>

#include "support/page_args.hpp"
#include "support/start_task.hpp"
#include "commands/memory_commands.hpp"
#include "commands_fixture.hpp"
#include "core/ids.hpp"
#include "memory/records.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Gives each test a session whose memory file already exists, since saving a note does not create
// one for an unknown session.
class MemoryCommands : public CommandsTest {
protected:
    std::string session = core::uuid_v4();

    // The file is saved under `base`, the same root the runtime manager was created with, so the
    // commands find it. The project folder is only named here; a test that needs it on disk
    // creates it.
    void SetUp() override {
        CommandsTest::SetUp();
        auto m = memory::SessionMemory::make(session, "shell", (home.path() / "proj").string());
        ASSERT_TRUE(memory::save_session_now(m, base, session));
    }

    // The content goes through the JSON library, so a carriage return or a quote arrives escaped.
    // The id is pasted as it stands, and `tags` is a raw fragment with its own leading comma, such
    // as `,"tags":null`, or empty to leave the key out.
    static std::string note(const std::string& id, const nlohmann::json& content, const std::string& tags = "") {
        return R"({"args":{"session_id":")" + id + R"(","content":)" + content.dump() + tags + "}}";
    }
};

TEST_F(MemoryCommands, ManualNoteLimits) {
    struct Case {
        std::string content;
        std::vector<std::string> tags;
        std::string error;  // empty: accepted
    };
    // The two-byte last letter tells a limit in characters from one in bytes: this tag is
    // accepted, and one more letter makes 65 characters and is refused.
    const std::string tag64 = std::string(63, 'a') + "\xC3\xA9";  // 64 characters, 65 bytes
    // Content is measured in bytes before any trimming, so 8192 letters pass and one trailing
    // blank makes 8193 and fails. Tab and newline are allowed in content but a tab is not allowed
    // in a tag. The bytes C2 85 encode the control character U+0085, so the check reaches beyond
    // ASCII. Blank and repeated tags are accepted.
    const Case cases[] = {
        {std::string(8192, 'x'), {}, ""},
        {std::string(8192, 'x') + " ", {}, "content exceeds 8192 bytes"},
        {"  \n \n", {}, "content must not be empty"},
        {"a\tb\nc", {}, ""},
        {"a\rb", {}, "content contains illegal control characters"},
        {"a\xC2\x85", {}, "content contains illegal control characters"},
        {"x", std::vector<std::string>(16, ""), ""},
        {"x", std::vector<std::string>(17, "t"), "too many tags (max 16)"},
        {"x", {tag64, " ", tag64}, ""},
        {"x", {tag64 + "b"}, "tag exceeds 64 chars: " + tag64 + "b"},
        {"x", {"a\tb"}, "tag contains illegal control characters"},
    };
    for (const auto& c : cases) {
        auto r = validate_manual_note(c.content, c.tags);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.content.substr(0, 20) << ": " << r.error();
        } else {
            // Stops the test here, because error() may be read only from a refusal. The text is
            // cut to 20 bytes to keep an 8 KB note out of the message.
            ASSERT_FALSE(r) << c.content.substr(0, 20);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(MemoryCommands, ProjectPathRules) {
    EXPECT_EQ(validate_project_path("  ").error(), "project_path must not be empty");
    EXPECT_EQ(validate_project_path("rel/dir").error(), "project_path must be absolute");
    // The path is refused for the `..` itself, although it would resolve to a plain `/b`.
    EXPECT_EQ(validate_project_path("/a/../b").error(), "project_path must not contain `..`");
    EXPECT_EQ(validate_project_path("/").error(), "project_path must not be the filesystem root");
    // A path that exists is resolved through links and `.` parts, so two spellings of one folder
    // give one project path.
    fs::create_directories(home.path() / "real");
    fs::create_symlink(home.path() / "real", home.path() / "link");
    // The expected side is made canonical as well, since the temporary home may itself lie behind
    // a link.
    EXPECT_EQ(*validate_project_path((home.path() / "link" / ".").string()), fs::canonical(home.path() / "real").string());
    // A path that does not exist cannot be resolved and comes back unchanged, double slash
    // included.
    EXPECT_EQ(*validate_project_path("/no/such//dir"), "/no/such//dir");
}

TEST_F(MemoryCommands, NotesAreSavedAndReadBackWithTheNotepad) {
    // Blanks count only in deciding whether a note is empty; the stored text keeps them.
    auto saved = ok("runtime_save_notepad_manual_note", note(session, "  keep the blanks  ", R"(,"tags":["a","b"])"));
    ASSERT_EQ(saved["manual_notes"].size(), 1u);
    EXPECT_EQ(saved["manual_notes"][0]["content"], "  keep the blanks  ");
    EXPECT_EQ(saved["manual_notes"][0]["tags"], nlohmann::json::array({"a", "b"}));
    // Null tags are taken as none and read back as an empty list, not as null.
    ok("runtime_save_notepad_manual_note", note(session, "second", R"(,"tags":null)"));
    auto pad = ok("runtime_get_notepad", R"({"args":{"session_id":")" + session + R"("}})");
    ASSERT_EQ(pad["json"]["manual_notes"].size(), 2u);
    EXPECT_EQ(pad["json"]["manual_notes"][1]["tags"], nlohmann::json::array());
    EXPECT_NE(pad["markdown"].get<std::string>().find("second"), std::string::npos);
    // Ordered JSON keeps the keys as they were inserted, so this fixes `markdown` as the first
    // one.
    EXPECT_EQ(pad.begin().key(), "markdown");
}

TEST_F(MemoryCommands, RefusalsTouchNoFile) {
    const auto file = memory::memory_json_path(base, session);
    // Taken before the refused calls and compared at the end, so a rewrite of the session file
    // shows up even if its content stayed the same.
    const auto before = fs::last_write_time(file);
    EXPECT_EQ(err("runtime_get_notepad", R"({"args":{"session_id":"abc"}})"), "invalid session_id: must be a UUID");
    EXPECT_EQ(err("runtime_save_notepad_manual_note", note("abc", "x")), "invalid session_id: must be a UUID");
    EXPECT_EQ(err("runtime_save_notepad_manual_note", note(session, "a\rb")), "content contains illegal control characters");
    const std::string other = core::uuid_v4();
    // A well-formed id without a memory file passes the UUID check and fails at the lookup. The
    // next line makes sure that the lookup left no folder behind.
    EXPECT_EQ(err("runtime_save_notepad_manual_note", note(other, "x")), "session memory for " + other + " not found");
    EXPECT_FALSE(fs::exists(memory::session_memory_dir(base, other)));
    // The upper-case form is still a valid UUID, but it is not folded to lower case: the lookup
    // fails and the message repeats the id as given.
    std::string upper = session;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(err("runtime_get_notepad", R"({"args":{"session_id":")" + upper + R"("}})"),
              "session memory for " + upper + " not found");
    EXPECT_EQ(fs::last_write_time(file), before);
}

// Notes saved at once for one session all survive.
TEST_F(MemoryCommands, ConcurrentNotesAreAllKept) {
    // Saving a note reads the file, appends and writes it back; if two saves overlapped unguarded,
    // one note would be lost and the final count would fall below 12.
    constexpr int kNotes = 12;
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < kNotes; ++i) {
        std::string name = "runtime_save_notepad_manual_note";
        std::string args = note(session, "note " + std::to_string(i));
        // Goes to the dispatcher directly because call() blocks until the answer and would run the
        // saves one after another.
        auto task = dispatcher->invoke(std::move(name), test_support::page_args(args));
        calls.push_back(test_support::start_task(rt, std::move(task)));
    }
    // Waits for all the answers before the notepad is read, so the count cannot be taken too
    // early.
    for (auto& f : calls) EXPECT_TRUE(f.get());
    auto pad = ok("runtime_get_notepad", R"({"args":{"session_id":")" + session + R"("}})");
    EXPECT_EQ(pad["json"]["manual_notes"].size(), static_cast<size_t>(kNotes));
}

TEST_F(MemoryCommands, AProjectNeverSeenGetsItsMemoryFileAndSkillsComeBestFirst) {
    const fs::path proj = home.path() / "proj";
    // The folder must exist before fs::canonical is used on it, as that throws for an absent path.
    fs::create_directories(proj);
    const std::string args = R"({"args":{"project_path":")" + proj.string() + R"("}})";
    auto first = ok("runtime_get_project_memory", args);
    EXPECT_EQ(first["project_path"], fs::canonical(proj).string());
    // The second read finds the file the first one made and must return the same text.
    EXPECT_EQ(ok("runtime_get_project_memory", args).dump(), first.dump());
    EXPECT_EQ(ok("runtime_list_learned_skills", args), nlohmann::ordered_json::array());

    // Three skills of rates 60, 90, 60 in file order A, B, C.
    auto loaded = memory::load_or_create_project_now(base, fs::canonical(proj).string());
    ASSERT_TRUE(loaded);
    // The best rate comes first and equal rates keep their file order: 60, 90, 60 for A, B, C
    // gives B, A, C.
    for (auto [name, rate] : {std::pair{"A", 60}, std::pair{"B", 90}, std::pair{"C", 60}}) {
        memory::LearnedSkill s;
        s.skill_id = name;
        s.name = name;
        s.success_rate = static_cast<uint8_t>(rate);
        loaded->memory.learned_skills.push_back(s);
    }
    // Saved to the path it was loaded from, behind the commands' back, so the next call has to
    // read the file again to see the skills.
    ASSERT_TRUE(memory::save_project_to(loaded->memory, loaded->path));
    auto skills = ok("runtime_list_learned_skills", args);
    ASSERT_EQ(skills.size(), 3u);
    EXPECT_EQ(skills[0]["skill_id"], "B");
    EXPECT_EQ(skills[1]["skill_id"], "A");
    EXPECT_EQ(skills[2]["skill_id"], "C");
    EXPECT_EQ(err("runtime_get_project_memory", R"({"args":{"project_path":"/"}})"),
              "project_path must not be the filesystem root");
}

}  // namespace
}  // namespace velmora::commands
