// Output folders: the files of a run appear together or not at all, earlier files stay until
// then and come back when a commit fails, nothing follows a planted link, runs committing into
// one folder at once do not mix their files, and a fatal signal leaves no private folder.
#include "io/output_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wav_fixture.h"

namespace anc::room {
namespace {

namespace fs = std::filesystem;

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(MakeOutputDir, MakesMissingFoldersAndNamesWhatIsInTheWay) {
    TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    struct Case {
        std::string dir;
        std::string error; // "" when the folder is made (or already there)
    };
    const Case cases[] = {
        {dir.path.string(), ""},
        {dir.file("new"), ""},
        {dir.file("a/b/c"), ""},
        {dir.file("plain"), dir.file("plain") + ": exists and is not a folder"},
        {dir.file("plain/sub"), dir.file("plain/sub") + ": cannot be created (Not a directory)"},
        {"", "the folder name is empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_output_dir(c.dir), c.error) << c.dir;
        if (c.error.empty()) {
            EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
        }
    }
}

// The folder holds an earlier a.txt; out has begun in it and holds a new a.txt and b.txt.
void begin_new_a_and_b(const TempDir& dir, OutputFolder& out) {
    std::ofstream(dir.file("a.txt")) << "earlier a";
    ASSERT_EQ(out.begin(dir.path.string()), "");
    EXPECT_EQ(out.write("a.txt", "new a"), "");
    EXPECT_EQ(out.write("b.txt", "new b"), "");
}

TEST(OutputFolder, TheFilesAppearTogetherOnlyAtCommit) {
    TempDir dir;
    OutputFolder out;
    ASSERT_NO_FATAL_FAILURE(begin_new_a_and_b(dir, out));
    EXPECT_EQ(contents(dir.file("a.txt")), "earlier a");
    EXPECT_FALSE(fs::exists(dir.file("b.txt")));
    EXPECT_EQ(out.commit(), "");
    EXPECT_EQ(contents(dir.file("a.txt")), "new a");
    EXPECT_EQ(contents(dir.file("b.txt")), "new b");
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a.txt", "b.txt"})); // no private folder
}

TEST(OutputFolder, DiscardLeavesTheFolderAsItWas) {
    TempDir dir;
    {
        OutputFolder out;
        ASSERT_NO_FATAL_FAILURE(begin_new_a_and_b(dir, out));
    } // abandoned without a commit
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"a.txt"});
    EXPECT_EQ(contents(dir.file("a.txt")), "earlier a");
}

TEST(OutputFolder, ACommitThatFailsPutsTheEarlierFilesBack) {
    TempDir dir;
    fs::create_directories(dir.file("b.txt/in the way"));
    OutputFolder out;
    ASSERT_NO_FATAL_FAILURE(begin_new_a_and_b(dir, out));
    EXPECT_EQ(out.write("c.txt", "new c"), "");
    const std::string error = out.commit();
    EXPECT_EQ(error.rfind(dir.file("b.txt") + ": cannot be moved into place", 0), 0u) << error;
    EXPECT_EQ(contents(dir.file("a.txt")), "earlier a");
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST(OutputFolder, LinksPlantedUnderTheFinalNamesAreReplacedNotFollowed) {
    TempDir dir, elsewhere;
    std::ofstream(elsewhere.file("victim")) << "precious";
    fs::create_symlink(elsewhere.file("victim"), dir.file("a.txt"));
    OutputFolder out;
    ASSERT_EQ(out.begin(dir.path.string()), "");
    EXPECT_EQ(out.write("a.txt", "new a"), "");
    EXPECT_EQ(out.commit(), "");
    EXPECT_EQ(contents(elsewhere.file("victim")), "precious");
    EXPECT_FALSE(fs::is_symlink(dir.file("a.txt")));
    EXPECT_EQ(contents(dir.file("a.txt")), "new a");
}

TEST(OutputFolder, RunsCommittingIntoOneFolderAtOnceDoNotMixTheirFiles) {
    TempDir dir;
    const char* names[] = {"a", "b", "c", "d"};
    auto run = [&](const std::string& tag) {
        for (int i = 0; i < 200; ++i) {
            OutputFolder out;
            ASSERT_EQ(out.begin(dir.path.string()), "");
            for (const char* name : names) {
                ASSERT_EQ(out.write(name, tag), "");
            }
            ASSERT_EQ(out.commit(), "");
        }
    };
    std::thread one(run, "one"), two(run, "two");
    // Seen under the folder's lock, as another commit would see it, the four files always
    // come from one run.
    int mixed = 0;
    for (int i = 0; i < 400; ++i) {
        const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        std::set<std::string> tags;
        for (const char* name : names) {
            if (fs::exists(dir.file(name))) {
                tags.insert(contents(dir.file(name)));
            }
        }
        close(fd);
        mixed += tags.size() > 1;
    }
    one.join();
    two.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a", "b", "c", "d"}));
}

// The handler a program had before, which restores something and ends the process the way a
// terminal's restore does, or handles the signal and lets the process go on.
int before_fd = -1;
extern "C" void note_and_reraise(int signal_number) {
    (void)!write(before_fd, "r", 1);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}
extern "C" void note_and_go_on(int) {
    (void)!write(before_fd, "g", 1);
}

TEST(OutputFolder, AFatalSignalRemovesThePrivateFolderAfterTheHandlerBefore) {
    struct Case {
        void (*before)(int); // nullptr: the default action
        bool ends;           // the process ends by the signal
        const char* noted;   // what the handler before wrote
    };
    const Case cases[] = {
        {nullptr, true, ""},
        {note_and_reraise, true, "r"},
        {note_and_go_on, false, "g"},
    };
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(sig) + " " + c.noted);
            TempDir dir;
            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(pipe_fds[0]);
                before_fd = pipe_fds[1];
                if (c.before != nullptr) {
                    signal(sig, c.before);
                }
                OutputFolder out;
                if (out.begin(dir.path.string(), true) != "" || out.write("a.txt", "a") != "" ||
                    out.write("b.txt", "b") != "") {
                    _exit(3);
                }
                raise(sig);
                const bool kept = !out.stage.empty() && fs::exists(out.staged("b.txt"));
                out.discard();
                _exit(kept ? 0 : 4);
            }
            close(pipe_fds[1]);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            char noted[8] = {};
            const ssize_t got = read(pipe_fds[0], noted, sizeof noted);
            close(pipe_fds[0]);
            EXPECT_EQ(std::string(noted, got > 0 ? static_cast<std::size_t>(got) : 0), c.noted);
            if (c.ends) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
                EXPECT_TRUE(listing(dir.path).empty());
            } else {
                // Handled: the run went on with its files, and ended without a commit.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                EXPECT_TRUE(listing(dir.path).empty());
            }
        }
    }
}

} // namespace
} // namespace anc::room
