// ConsoleText: a console stream for the code under test (KeyCommands, the program, the lab's
// runs) that keeps every byte written to it in a file of its own until take() returns them.
//
// The file is named rather than made by tmpfile(): on Windows tmpfile() may fail (it has put
// its files in the drive's root, and wine's has failed now and then with many tests running at
// once), and a stream that failed to open must stop the test instead of reading as no text.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace anc::test {

class ConsoleText {
public:
    ConsoleText() {
        static std::atomic<unsigned> made{0};
        path_ = std::filesystem::temp_directory_path() /
                ("anc-console-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        file_ = std::fopen(path_.string().c_str(), "w+b");
        if (file_ == nullptr) {
            throw std::runtime_error("cannot make the console file " + path_.string());
        }
    }
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;
    ~ConsoleText() { close(); }

    // The stream to give the code under test.
    std::FILE* file() const { return file_; }

    // Bytes that have reached the file itself so far: what the stream still holds in its
    // buffer does not count, so this tells whether every text was flushed.
    long bytes_flushed() const {
        return file_ == nullptr ? 0 : static_cast<long>(lseek(fileno(file_), 0, SEEK_END));
    }

    // Everything written so far; the stream is closed and its file removed afterwards.
    std::string take() {
        std::string text;
        if (file_ != nullptr) {
            std::rewind(file_);
            char chunk[4096];
            std::size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
                text.append(chunk, got);
            }
            close();
        }
        return text;
    }

private:
    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

} // namespace anc::test
