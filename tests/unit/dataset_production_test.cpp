/*
 * Tests the helpers behind dataset production: progress read from a possibly half-written JSON
 * records file, stream lines formatted as Python's json.dumps writes them, the worker's argument
 * vector, and the order of conda Python lookup. Files live in a TempDir. Fake executable shell
 * scripts stand in for conda and for Python interpreters.
 */
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "datasets/conda_python.hpp"
#include "datasets/producing_process.hpp"
#include "datasets/production_file.hpp"
#include "datasets/production_lines.hpp"
#include "test_support.hpp"

namespace rigd::datasets {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;
using test_support::TempDir;

// Builds a JSON array of count identical records. Only the record count matters to the progress
// checks.
std::string records_json(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"input": "", "instruction": "q", "output": "a."})";
    return text + "]";
}

TEST(DatasetProduction, ProgressIsTheShareOfTheTargetInTheFile) {
    const TempDir dir;
    struct Case {
        std::string content;
        long long total;
        double percentage;
    };
    // Progress is given to one decimal and capped at 100. For example, 10 of 30 gives 33.3, and 45
    // of 30 gives 100.0.
    const std::vector<Case> cases = {
        {records_json(10), 30, 33.3},   {records_json(45), 30, 100.0}, {records_json(20), 30, 66.7},
        {records_json(1), 400, 0.2},    // 0.25 rounds to even, as Python's round does
        {records_json(3), 10000, 0.0},  // a run without a limit counts against 10000
        {records_json(2), 0, 100.0},    // a target of 0 counts as 1
        {"[]", 5, 0.0},
        {R"([{"input": "", "instru)", 5, 0.0},  // half-written
        {R"({"not": "a list"})", 5, 0.0},
    };
    for (const auto& c : cases) {
        // Every case rewrites the same path, so each check sees only its own content.
        const fs::path file = dir.write("data/run.json", c.content);
        EXPECT_DOUBLE_EQ(calculate_progress(file, c.total), c.percentage) << c.content << " of " << c.total;
    }
    EXPECT_EQ(calculate_progress(dir.path() / "missing.json", 5), 0.0);
    EXPECT_EQ(read_records(dir.write("data/run.json", records_json(2))).size(), 2u);
    EXPECT_TRUE(read_records(dir.path() / "missing.json").empty());
    // A truncated array yields no records rather than an error.
    EXPECT_TRUE(read_records(dir.write("data/run.json", "[1, 2")).empty());
}

TEST(DatasetProduction, StreamLinesAreWrittenAsPythonWritesThem) {
    EXPECT_EQ(progress_line(0.0), "{\"Result\": null, \"percentage\": 0.0, \"status_code\": 200}\n");
    const bj::array records = {bj::object{{"input", ""}, {"instruction", "問題？"}, {"output", "答案。"}}};
    EXPECT_EQ(final_line(records, 33.3),
              "{\"Result\": [{\"input\": \"\", \"instruction\": \"\\u554f\\u984c\\uff1f\", \"output\": "
              "\"\\u7b54\\u6848\\u3002\"}], \"percentage\": 33.3, \"status_code\": 200}\n");
    // An error line keeps the records, replaces percentage with error, and carries status 500.
    EXPECT_EQ(error_line({}, "子進程出錯，returncode = 1"),
              "{\"Result\": [], \"error\": \"\\u5b50\\u9032\\u7a0b\\u51fa\\u932f\\uff0creturncode = 1\", "
              "\"status_code\": 500}\n");
}

TEST(DatasetProduction, WorkerArgumentsCarryEachValueApart) {
    // The values contain spaces, commas and shell characters to show that none of them is split or
    // interpreted.
    LlmProductDatasetDTO request{.FileFolder = "~/data",
                                 .UploadFile = {"/docs/a b.txt", "/docs/one,two.pdf"},
                                 .Name = "my set",
                                 .Chosen_Model = "/models/m; rm -rf /",
                                 .num_QandA = 30,
                                 .NoLimit_QandA = false};
    // Each value is its own argument. The upload files are joined with commas even when a name
    // contains one. Chunk size 700 and overlap 300 are always added. Without NoLimit there is no
    // NoLimit flag.
    const std::vector<std::string> limited = {
        "/lib/worker.py", "--Name", "my set", "--UploadFile", "/docs/a b.txt,/docs/one,two.pdf", "--Chosen_Model",
        "/models/m; rm -rf /", "--num_QandA", "30", "--chunk_size", "700", "--chunk_overlap", "300"};
    EXPECT_EQ(ProducingProcess::worker_arguments("/lib/worker.py", request), limited);
    request.NoLimit_QandA = true;
    const auto unlimited = ProducingProcess::worker_arguments("/lib/worker.py", request);
    // With NoLimit set, the flag appears exactly once.
    EXPECT_EQ(std::count(unlimited.begin(), unlimited.end(), "--NoLimit_QandA"), 1);
}

// Marks the script executable, because the lookup skips a python that cannot be run.
fs::path make_python(const TempDir& dir, const fs::path& environment) {
    const fs::path python = dir.write(environment / "bin" / "python", "#!/bin/sh\n");
    ::chmod(python.c_str(), 0755);
    return python;
}

TEST(DatasetProduction, CondaPythonIsFoundInItsOrder) {
    const TempDir dir;
    const fs::path listed = make_python(dir, "listed/validation");
    make_python(dir, "other/envs/validation");
    make_python(dir, "prefix/envs/validation");
    const fs::path from_env = make_python(dir, "env-prefix/envs/validation");
    const fs::path in_home = make_python(dir, "home/.conda/envs/validation");
    dir.write("listed/notexec/bin/python", "not executable");
    // The fake conda prints the given info text only when called with exactly "info --json".
    const auto conda = [&](const std::string& info) {
        const fs::path program = dir.write("conda", "#!/bin/sh\n[ \"$*\" = 'info --json' ] && cat <<'EOF'\n" + info + "\nEOF\n");
        ::chmod(program.c_str(), 0755);
        return program.string();
    };
    const std::string base = (dir.path()).string();
    // The lookup tries the environments listed by conda info first, then conda_prefix/envs, then
    // the prefix from the environment variable, then home/.conda/envs. The other/ tree is never
    // searched.
    CondaLookup lookup{.conda_program = conda(R"({"envs": [")" + base + R"(/listed/notexec", ")" + base +
                                              R"(/listed/validation"], "conda_prefix": ")" + base + R"(/prefix"})"),
                       .conda_prefix_env = base + "/env-prefix",
                       .home = dir.path() / "home"};
    EXPECT_EQ(find_conda_python("validation", lookup), listed);
    // notexec is listed, but its python is not executable, and no later place has it either.
    EXPECT_EQ(find_conda_python("notexec", lookup), std::nullopt);

    // With an empty env list, the conda_prefix from the info text is used.
    lookup.conda_program = conda(R"({"envs": [], "conda_prefix": ")" + base + R"(/prefix"})");
    EXPECT_EQ(find_conda_python("validation", lookup), dir.path() / "prefix/envs/validation/bin/python");
    // Output that cannot be parsed falls through to conda_prefix_env.
    lookup.conda_program = conda("no json");
    EXPECT_EQ(find_conda_python("validation", lookup), from_env);
    // With no conda program and no prefix variable, only the home directory remains.
    lookup.conda_program = (dir.path() / "no-conda").string();
    lookup.conda_prefix_env.reset();
    EXPECT_EQ(find_conda_python("validation", lookup), in_home);
    EXPECT_EQ(find_conda_python("missing", lookup), std::nullopt);
}

}  // namespace
}  // namespace rigd::datasets
