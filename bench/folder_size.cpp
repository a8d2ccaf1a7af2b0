// The download progress walk: rigd's folder_size (the sum of the regular files under the clone folder, read once a
// second while a model downloads) against `du -sb` over the same tree, taking turns, the page cache warm for both.
//
//   rigd_bench_folder_size [--files N] [--per-folder K] [--rounds R] [--dir DIR]
//
// --files       small files in the tree (default 100000), K to a folder (default 100), each 1 to 4096 bytes
// --rounds      timed walks per side (default 7), after one untimed walk each
// --dir         where the tree goes (default the system's temporary folder); removed on every exit
//
// Aim: the walk no slower than du (median). Exit status: 0 aim met, 1 missed, 2 setup failure.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "downloads/sizes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double run_du(const fs::path& tree, unsigned long long& bytes) {
    const std::string command = "du -sb '" + tree.string() + "'";
    const auto started = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[4096] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) bytes = std::strtoull(line, nullptr, 10);
    ::pclose(pipe);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    long files = 100000;
    long per_folder = 100;
    int rounds = 7;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--files") files = std::atol(argv[i + 1]);
        else if (option == "--per-folder") per_folder = std::atol(argv[i + 1]);
        else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (option == "--dir") base = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::string pattern = (base / "rigd-folder-size-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path tree = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{tree};

    std::mt19937 random(42);
    std::uniform_int_distribution<int> size(1, 4096);
    const std::string filler(4096, 'x');
    unsigned long long expected = 0;
    for (long n = 0; n < files; ++n) {
        const fs::path folder = tree / ("d" + std::to_string(n / per_folder / 100)) / ("e" + std::to_string(n / per_folder));
        if (n % per_folder == 0) fs::create_directories(folder);
        const int bytes = size(random);
        std::ofstream(folder / ("f" + std::to_string(n))).write(filler.data(), bytes);
        expected += static_cast<unsigned long long>(bytes);
    }
    std::printf("tree: %ld files, %ld to a folder, %llu bytes in them\n", files, per_folder, expected);

    unsigned long long du_bytes = 0;
    std::uint64_t walked = rigd::downloads::folder_size(tree);  // warms the cache for both
    run_du(tree, du_bytes);
    if (walked != expected) {
        std::fprintf(stderr, "the walk counted %llu bytes, not %llu\n", static_cast<unsigned long long>(walked), expected);
        return 2;
    }
    std::vector<double> walk_ms, du_ms;
    for (int round = 0; round < rounds; ++round) {
        const auto started = Clock::now();
        walked = rigd::downloads::folder_size(tree);
        walk_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        du_ms.push_back(run_du(tree, du_bytes));
    }
    const double walk = median(walk_ms);
    const double du = median(du_ms);
    std::printf("%-22s %10s %10s %10s\n", "", "median ms", "min ms", "max ms");
    std::printf("%-22s %10.1f %10.1f %10.1f\n", "rigd folder_size", walk, *std::min_element(walk_ms.begin(), walk_ms.end()),
                *std::max_element(walk_ms.begin(), walk_ms.end()));
    std::printf("%-22s %10.1f %10.1f %10.1f   (du counts the folders too: %llu bytes)\n", "du -sb", du,
                *std::min_element(du_ms.begin(), du_ms.end()), *std::max_element(du_ms.begin(), du_ms.end()), du_bytes);
    const bool met = walk <= du;
    std::printf("walk / du: %.2f  aim (no slower than du): %s\n", walk / du, met ? "met" : "missed");
    return met ? 0 : 1;
}
