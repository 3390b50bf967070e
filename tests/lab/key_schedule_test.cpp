// Key schedule tests: the KEYS texts with their names and codes, --key options, keys files with
// comments, and the errors each reports.
#include "lab/key_schedule.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "tests/support/wav_fixture.h"

namespace anc::lab {
namespace {

std::vector<int> codes(const std::vector<KeyPress>& keys) {
    std::vector<int> out;
    for (const KeyPress& k : keys) {
        out.push_back(k.key);
    }
    return out;
}

TEST(KeySchedule, KeyOptionsGiveBlockAndCodes) {
    struct Row {
        const char* text;
        long block;
        std::vector<int> codes;
    } rows[] = {
        {"0:x", 0, {'x'}},
        {"12:xzr", 12, {'x', 'z', 'r'}},
        {"3:{space}{enter}", 3, {32, 13}},
        {"3:a{65}b", 3, {'a', 65, 'b'}},
        {"1:{0}{127}{128}{255}", 1, {0, 127, -128, -1}}, // the low 8 bits, a signed character
        {"4:a:b}", 4, {'a', ':', 'b', '}'}},             // only the first colon separates
        {"7: ", 7, {' '}},
    };
    for (const Row& row : rows) {
        std::vector<KeyPress> keys;
        ASSERT_EQ(parse_key_option(row.text, keys), "") << row.text;
        EXPECT_EQ(codes(keys), row.codes) << row.text;
        for (const KeyPress& k : keys) {
            EXPECT_EQ(k.block, row.block) << row.text;
        }
    }
}

TEST(KeySchedule, BadKeyOptionsSayWhatIsWrong) {
    struct Row {
        const char* text;
        const char* error;
    } rows[] = {
        {"x", "--key wants B:KEYS with B a block number, got 'x'"},
        {"a:x", "--key wants B:KEYS with B a block number, got 'a:x'"},
        {"-1:x", "--key wants B:KEYS with B a block number, got '-1:x'"},
        {":x", "--key wants B:KEYS with B a block number, got ':x'"},
        {"1234567890:x", "--key wants B:KEYS with B a block number, got '1234567890:x'"},
        {"3:", "--key: no keys given for block 3"},
        {"3:{Space}", "--key: unknown key '{Space}' in keys '{Space}' (use {space}, {enter} or a "
                      "code {0} to {255})"},
        {"3:{256}", "--key: unknown key '{256}' in keys '{256}' (use {space}, {enter} or a code "
                    "{0} to {255})"},
        {"3:{}",
         "--key: unknown key '{}' in keys '{}' (use {space}, {enter} or a code {0} to {255})"},
        {"3:x{12", "--key: unclosed '{' in keys 'x{12'"},
    };
    for (const Row& row : rows) {
        std::vector<KeyPress> keys;
        EXPECT_EQ(parse_key_option(row.text, keys), row.error) << row.text;
    }
}

TEST(KeySchedule, KeysFileSkipsCommentsAndBlankLines) {
    room::TempDir dir;
    std::ofstream(dir.file("keys")) << "# warm up first\n"
                                       "\n"
                                       "40 xx\n"
                                       "   # indented comment\n"
                                       "80\t{space}j  \r\n"
                                       "80 a b\n"
                                       "90 x # a comment after the keys\n"
                                       "95 z#{35}\t# '#' within the keys is one\n"
                                       "99 m";
    std::vector<KeyPress> keys;
    ASSERT_EQ(parse_keys_file(dir.file("keys"), keys), "");
    EXPECT_EQ(codes(keys),
              (std::vector<int>{'x', 'x', ' ', 'j', 'a', ' ', 'b', 'x', 'z', '#', '#', 'm'}));
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys[1].block, 40);
    EXPECT_EQ(keys[2].block, 80);
    EXPECT_EQ(keys[6].block, 80);
    EXPECT_EQ(keys[7].block, 90);
    EXPECT_EQ(keys[11].block, 99); // the last line needs no line end
}

TEST(KeySchedule, KeysFileErrorsNameTheLine) {
    room::TempDir dir;
    std::ofstream(dir.file("keys")) << "1 x\n# fine\nx 2\n";
    std::ofstream(dir.file("nokeys")) << "5\n";
    std::ofstream(dir.file("badname")) << "5 {f1}\n";
    std::vector<KeyPress> keys;
    EXPECT_EQ(parse_keys_file(dir.file("keys"), keys),
              "--keys-file: " + dir.file("keys") +
                  " line 3: want 'B KEYS' with B a block number, got 'x 2'");
    EXPECT_EQ(parse_keys_file(dir.file("nokeys"), keys),
              "--keys-file: " + dir.file("nokeys") +
                  " line 1: want 'B KEYS' with B a block number, got '5'");
    EXPECT_EQ(parse_keys_file(dir.file("badname"), keys),
              "--keys-file: " + dir.file("badname") +
                  " line 1: unknown key '{f1}' in keys '{f1}' (use {space}, {enter} or a code {0} "
                  "to {255})");
    EXPECT_EQ(parse_keys_file(dir.file("missing"), keys),
              "--keys-file: cannot read " + dir.file("missing"));
    // Only a comment after the block number: no keys.
    std::ofstream(dir.file("comment")) << "5 # nothing\n";
    EXPECT_EQ(parse_keys_file(dir.file("comment"), keys),
              "--keys-file: " + dir.file("comment") +
                  " line 1: want 'B KEYS' with B a block number, got '5'");
    // Devices and FIFOs are not read at all (a FIFO would block the open); a regular file
    // without line ends is refused at its first long line, not read whole.
    EXPECT_EQ(parse_keys_file("/dev/zero", keys), "--keys-file: /dev/zero: not a regular file");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(parse_keys_file(dir.file("fifo"), keys),
              "--keys-file: " + dir.file("fifo") + ": not a regular file");
    std::ofstream(dir.file("long"))
        << "1 x\n2 " << std::string(65534, 'x') << "\n3 " << std::string(65535, 'x') << "\n";
    EXPECT_EQ(parse_keys_file(dir.file("long"), keys),
              "--keys-file: " + dir.file("long") + " line 3 is longer than 65536 characters");
}

TEST(KeySchedule, SortingKeepsTheGivenOrderWithinABlock) {
    std::vector<KeyPress> keys;
    ASSERT_EQ(parse_key_option("9:ab", keys), "");
    ASSERT_EQ(parse_key_option("2:c", keys), "");
    ASSERT_EQ(parse_key_option("9:d", keys), "");
    sort_schedule(keys);
    EXPECT_EQ(codes(keys), (std::vector<int>{'c', 'a', 'b', 'd'}));
}

} // namespace
} // namespace anc::lab
