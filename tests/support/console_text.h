// ConsoleText: a console stream for the code under test (KeyCommands, the program, the lab's
// runs) that keeps every byte written to it in a temporary file until take() returns them.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace anc::test {

class ConsoleText {
public:
    ConsoleText() : file_(std::tmpfile()) {}
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;
    ~ConsoleText() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    // The stream to give the code under test.
    std::FILE* file() const { return file_; }

    // Bytes that have reached the file itself so far: what the stream still holds in its
    // buffer does not count, so this tells whether every text was flushed.
    long bytes_flushed() const {
        return file_ == nullptr ? 0 : static_cast<long>(lseek(fileno(file_), 0, SEEK_END));
    }

    // Everything written so far; the stream is closed afterwards.
    std::string take() {
        std::string text;
        if (file_ != nullptr) {
            std::rewind(file_);
            char chunk[4096];
            std::size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
                text.append(chunk, got);
            }
            std::fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

private:
    std::FILE* file_;
};

} // namespace anc::test
