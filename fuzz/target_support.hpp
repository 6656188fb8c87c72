// What every fuzz target does the same way: report a broken rule, and keep a scratch file of its
// own for writes, removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvale::target_support {

// Prints the broken rule and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void report(const std::string& broken) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
}

// A path under TMPDIR (else /tmp) named after `name` and this process, so that targets and
// parallel jobs never share one; every such file is removed at exit.
inline std::string scratch_file(const std::string& name) {
    static std::vector<std::string> paths;
    if (paths.empty()) {
        std::atexit([] {
            for (const std::string& path : paths) std::remove(path.c_str());
        });
    }
    const char* directory = std::getenv("TMPDIR");
    paths.push_back(std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                    "/" + name + "-" + std::to_string(::getpid()) + ".net");
    return paths.back();
}

}  // namespace quorvale::target_support
