// StdoutCapture: sends everything written to standard output (the file descriptor itself,
// so unbuffered writes and printf alike) into a temporary file until take() returns it.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace anc::test {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { restore(); }

    // Bytes that have reached the file descriptor so far; what stdout still holds in its
    // buffer does not count.
    long bytes_written() const {
        return file_ == nullptr ? 0 : static_cast<long>(lseek(1, 0, SEEK_END));
    }

    // Everything written since construction; standard output is back where it was.
    std::string take() {
        restore();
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
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

} // namespace anc::test
