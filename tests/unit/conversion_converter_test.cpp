/*
 * Tests how a ConversionJob becomes a converter call, which output types each converter is given,
 * how model names are derived, and how a converter's status and output are judged. converter_call
 * returns either a ConverterCall (script and argument list) or a NoConverter with a cause; call_of
 * unwraps the first and records the second as a failure. A fixture then starts a call through
 * converter_process under bash, using the conda root under tests/fakes and a python on PATH that
 * prints its working folder and arguments, so the test sees exactly what arrives.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/text.hpp"
#include "conversion/conversion.hpp"
#include "conversion/converter.hpp"
#include "test_support.hpp"

namespace rigd::conversion {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

// RIGD_SOURCE_DIR must be defined at compile time as the source tree, so the conda root under
// tests/fakes can be found from any build folder.
const fs::path kFakes = fs::path(RIGD_SOURCE_DIR) / "tests" / "fakes";

// Example: the default input /models/my_model with type f16 gives model_name my_model, result
// folder /out/my_model_f16 and input file /models/my_model/model.ggmlv3.q4_0.bin.
ConversionJob job_for(const std::string& format, const std::string& type, const fs::path& input = "/models/my_model") {
    ConversionJob job;
    job.input = {format, input / "model.ggmlv3.q4_0.bin"};
    job.input_folder = input;
    job.model_name = input.filename().string();
    job.result_folder = "/out/" + job.model_name + "_" + type;
    job.requested_type = type;
    job.base_model_path = "/models/base";
    return job;
}

// ADD_FAILURE records the refusal's cause and lets the test go on; the std::get that follows then
// throws bad_variant_access, and gtest reports that throw as a failure.
ConverterCall call_of(const ConversionJob& job) {
    auto call = converter_call(job);
    if (auto* refusal = std::get_if<NoConverter>(&call)) ADD_FAILURE() << refusal->cause;
    return std::get<ConverterCall>(call);
}

TEST(ConversionConverter, ScriptAndArgumentsByFormat) {
    struct Case {
        std::string format, type;
        fs::path script;
        Args arguments;
    };
    // Each converter lays out its arguments differently: hf puts the folder first and passes the
    // type as asked; lora puts options first and the folder last, turning tq1_0 into q8_0; the
    // legacy converter writes <result>/<name>_<type>.gguf with the type it actually uses, so q8_0
    // becomes f16 in both the path and the name; ggmlv3 names the input file itself.
    const std::vector<Case> cases = {
        {"hf (safetensor/bin)",
         "tq2_0",
         "convert_hf_to_gguf.py",
         {"/models/my_model", "--outfile", "/out/my_model_tq2_0", "--outtype", "tq2_0", "--model-name",
          "my_model_tq2_0", "--verbose"}},
        {"lora",
         "tq1_0",
         "convert_lora_to_gguf.py",
         {"--base", "/models/base", "--outfile", "/out/my_model_tq1_0", "--outtype", "q8_0", "--verbose",
          "/models/my_model"}},
        {"lora",
         "bf16",
         "convert_lora_to_gguf.py",
         {"--base", "/models/base", "--outfile", "/out/my_model_bf16", "--outtype", "bf16", "--verbose",
          "/models/my_model"}},
        // The legacy converter writes the file it is given, named with the type it was given.
        {"pth",
         "q8_0",
         "examples/convert_legacy_llama.py",
         {"/models/my_model", "--outfile", "/out/my_model_q8_0/my_model_f16.gguf", "--outtype", "f16", "--model-name",
          "my_model_f16", "--concurrency", "4", "--skip-unknown", "--verbose"}},
        {"bin",
         "f32",
         "examples/convert_legacy_llama.py",
         {"/models/my_model", "--outfile", "/out/my_model_f32/my_model_f32.gguf", "--outtype", "f32", "--model-name",
          "my_model_f32", "--concurrency", "4", "--skip-unknown", "--verbose"}},
        {"ggmlv3",
         "f16",
         "convert_llama_ggml_to_gguf.py",
         {"--input", "/models/my_model/model.ggmlv3.q4_0.bin", "--output", "/out/my_model_f16/my_model_f16.gguf",
          "--name", "my_model_f16", "--eps", "5.0e-06", "--context-length", "2048", "--verbose"}},
    };
    for (const auto& c : cases) {
        const ConverterCall call = call_of(job_for(c.format, c.type));
        EXPECT_EQ(call.script, c.script) << c.format << " " << c.type;
        EXPECT_EQ(call.arguments, c.arguments) << c.format << " " << c.type;
    }

    // A GGML conversion of a Hugging Face model reads its configuration and vocabulary from the folder.
    const Args ggml_hf = call_of(job_for("ggmlv3", "f16", "/models/Llama-HF")).arguments;
    // Only the tail is compared; the rest follows the ggmlv3 layout above with this folder's
    // paths.
    EXPECT_EQ(Args(ggml_hf.end() - 3, ggml_hf.end()), (Args{"--model-metadata-dir", "/models/Llama-HF", "--verbose"}));
}

TEST(ConversionConverter, OutputTypesTheConvertersKnow) {
    for (const auto& [format, requested, given] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"lora", "f32", "f32"},
                                                                        {"lora", "auto", "auto"},
                                                                        {"lora", "tq1_0", "q8_0"},
                                                                        {"lora", "f64", "q8_0"},
                                                                        {"pth", "f32", "f32"},
                                                                        {"pth", "bf16", "f16"},
                                                                        {"bin", "auto", "f16"},
                                                                        {"hf (safetensor/bin)", "tq1_0", "tq1_0"},
                                                                        {"ggmlv3", "q8_0", "q8_0"}}) {
        // For the cases shown, lora keeps f32 and auto but gets q8_0 for tq1_0 and f64; pth and
        // bin keep f32 but get f16 for bf16 and auto; hf and ggmlv3 receive the requested type
        // unchanged.
        EXPECT_EQ(converter_output_type(format, requested), given) << format << " " << requested;
    }
}

TEST(ConversionConverter, TheWeightsOfARunAreInItsOutputFolder) {
    TempDir dir;
    const fs::path run = dir.path() / "run";
    // When the input folder has an output subfolder, hf reads that subfolder as its first argument
    // and lora as its last.
    fs::create_directories(run / "output");
    EXPECT_EQ(call_of(job_for("hf (safetensor/bin)", "f16", run)).arguments.front(), (run / "output").string());
    EXPECT_EQ(call_of(job_for("lora", "f16", run)).arguments.back(), (run / "output").string());
    // The legacy converter always reads the folder itself.
    EXPECT_EQ(call_of(job_for("pth", "f16", run)).arguments.front(), run.string());
}

TEST(ConversionConverter, JobsWithoutAConverter) {
    // Each refusal's cause names the format it could not handle, so the message points at the
    // job's input.
    for (const std::string format : {"llava", "pt", "gguf", "Unknown"}) {
        auto call = converter_call(job_for(format, "f16"));
        ASSERT_TRUE(std::holds_alternative<NoConverter>(call)) << format;
        EXPECT_NE(std::get<NoConverter>(call).cause.find(format), std::string::npos);
    }
    // A lora job without a base model is refused, since its call needs --base.
    ConversionJob baseless = job_for("lora", "f16");
    baseless.base_model_path.reset();
    EXPECT_TRUE(std::holds_alternative<NoConverter>(converter_call(baseless)));
    // A positional argument that would read as an option.
    EXPECT_TRUE(
        std::holds_alternative<NoConverter>(converter_call(job_for("hf (safetensor/bin)", "f16", "--outfile=x"))));
}

TEST(ConversionConverter, ModelNames) {
    // Spaces become underscores and only the last path part is kept; a trailing slash leaves an
    // empty last part, so the name is empty.
    EXPECT_EQ(conversion_model_name("/home/me/models/my model 2"), "my_model_2");
    EXPECT_EQ(conversion_model_name("relative"), "relative");
    EXPECT_EQ(conversion_model_name("/home/me/models/"), "");
}

TEST(ConversionConverter, OutputJudgement) {
    struct Case {
        int status;
        std::string output;
        std::optional<std::string> failure;
    };
    // A zero status passes only when the output shows no sign of error: an ERROR line, a
    // traceback, and even a path containing MyErrorModel all count as failures that return the
    // whole output. A non-zero status fails with its output, or with a sentence naming the status
    // when nothing was printed.
    const std::vector<Case> cases = {
        {0, "INFO:hf-to-gguf:Model successfully exported\n", std::nullopt},
        {0, "INFO: loading\nERROR: tensor missing\n", "INFO: loading\nERROR: tensor missing\n"},
        {0, "Traceback (most recent call last):\n  ...\n", "Traceback (most recent call last):\n  ...\n"},
        {0, "exported to /models/MyErrorModel_f16\n", "exported to /models/MyErrorModel_f16\n"},
        {1, "usage: convert_hf_to_gguf.py\n", "usage: convert_hf_to_gguf.py\n"},
        {-9, "", "the converter ended with status -9 and printed nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(conversion_failure(c.status, c.output), c.failure) << c.output;
}

// The converter started for real through bash and the conda stand-in's hook, with a `python` that prints the
// folder it runs in and then its arguments, one a line.
class ConversionConverterProcess : public ::testing::Test {
protected:
    // The python written here prints pwd and then one argument a line, and the owner-only
    // permissions make it executable.
    void SetUp() override {
        fs::create_directories(checkout_);
        dir_.write("bin/python", "#!/bin/bash\npwd\nprintf '%s\\n' \"$@\"\n");
        fs::permissions(dir_.path() / "bin" / "python", fs::perms::owner_all);
        machine_.conda_root = kFakes / "conda-root";
    }

    // Prefixing PATH makes this python win over any other; RIGD_FAKE_CONDA_LOG names the file the
    // tests later read for the activate command. The 30-second limit keeps a hung run from
    // stalling the suite.
    CapturedRun run(const ConverterCall& call) {
        ProcessOptions options = converter_process(checkout_, machine_, "validation", call);
        options.env.emplace_back("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
        options.env.emplace_back("RIGD_FAKE_CONDA_LOG", conda_log_.string());
        auto [result, ec] = run_and_capture(options, std::chrono::seconds(30));
        EXPECT_FALSE(ec) << ec.message();
        return result;
    }

    TempDir dir_;
    fs::path checkout_ = dir_.path() / "llama.cpp";
    fs::path conda_log_ = dir_.path() / "conda.log";
    MachinePaths machine_;
};

TEST_F(ConversionConverterProcess, ArgumentsReachTheConverterAsSent) {
    // Spaces, command substitution, backticks and quotes: if the shell parsed any argument again,
    // the printed lines would differ or a pwned file would appear.
    const Args arguments = {"/models/a b", "$(touch pwned)", "`id`", "it's \"quoted\"", "--outtype", "f16"};
    const CapturedRun result = run({"convert_hf_to_gguf.py", arguments});
    EXPECT_EQ(result.status, 0) << result.out;
    // The first printed line is pwd, showing that the process runs inside the checkout; the second
    // is the script path under it.
    Args expected = {checkout_.string(), (checkout_ / "convert_hf_to_gguf.py").string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(lines(result.out), expected);
    EXPECT_FALSE(fs::exists(checkout_ / "pwned"));
    std::ifstream log(conda_log_);
    // The log holds a single activate line, naming the environment passed to converter_process.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "conda activate validation\n");
}

TEST_F(ConversionConverterProcess, NoConverterRunsWithoutItsEnvironment) {
    // With a conda root that does not exist, activation fails, and python must not run anyway: the
    // argument never reaches the output, and the run is judged a failure.
    machine_.conda_root = dir_.path() / "no-conda";
    const CapturedRun result = run({"convert_hf_to_gguf.py", {"/models/m"}});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out.find("/models/m"), std::string::npos) << result.out;
    EXPECT_TRUE(conversion_failure(result.status, result.out));
}

}  // namespace
}  // namespace rigd::conversion
