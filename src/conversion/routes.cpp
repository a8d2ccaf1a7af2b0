/*
 * Registers the conversion module's four routes on a route group. The format list, the conversion
 * and the deletion first wait 100 ms. Their disk work then runs on the shared worker pool, and any
 * exception is caught there and turned into an HTTP answer back on the coroutine. The handlers
 * hold the settings and the pool by reference, so the Services object must outlive the routes.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "common/home_relative.hpp"
#include "common/worker_pool.hpp"
#include "conversion/conversion.hpp"
#include "conversion/model_deletion.hpp"
#include "conversion/model_format.hpp"
#include "conversion/records.hpp"
#include "conversion/register.hpp"
#include "http/http_error.hpp"
#include "service/services.hpp"

namespace rigd::conversion {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The answers keep their text under "message", and the route descriptions publish these shapes.
struct MessageAnswer {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(MessageAnswer, (), (message))

struct FormatList {
    std::vector<FormatListEntry> message;
};
BOOST_DESCRIBE_STRUCT(FormatList, (), (message))

struct ConversionFailure {
    // This is the 500 body of a failed conversion: "detail" is sent empty and "message" carries
    // the cause.
    std::string detail;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(ConversionFailure, (), (detail, message))

// The application's dialog offers these; the conversion itself takes any type its converter knows.
const ConversionOptions& conversion_options() {
    // A function-local static is built once, on the first call. "tq1_0" and "tq2_0" are offered,
    // yet converter_output_type turns them into "q8_0" for LoRA and "f16" for pth or bin.
    static const ConversionOptions options{
        {"Input Format",
         "select-one",
         "Input format of the model.",
         "input_format",
         {"hf (safetensor/bin)", "ggmlv3", "pt", "pth", "bin", "lora"}},
        {"Output Format", "select-one", "Output format of the model.", "output_format", {"gguf"}},
        {"Quantization Type",
         "select-one",
         "Quantization type of conversion",
         "bit_type",
         {"f16", "f32", "bf16", "q8_0", "tq1_0", "tq2_0", "auto"}},
    };
    return options;
}

// The application expects these routes to take a moment before they work.
asio::awaitable<void> settle() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The timer runs on the awaiting coroutine's executor, so the wait blocks no thread; the
    // options route skips it.
    asio::steady_timer timer(executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void register_conversion(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;
    asio::thread_pool& workers = services.workers;

    group
        .get("/show_model_format",
             [&settings, &workers](http::Request& request) -> asio::awaitable<http::Response> {
                 co_await settle();
                 const ShowModelFormatQuery& query = request.query_as<ShowModelFormatQuery>();
                 const std::filesystem::path folder = home_relative(query.input_model_path, settings.home());
                 std::optional<std::vector<FormatListEntry>> entries;
                 std::string failure;
                 // The exception is caught inside the pool task and carried back as text. The
                 // by-reference captures stay valid because the coroutine awaits the task to its
                 // end.
                 co_await run_blocking(workers, [&] {
                     try {
                         entries = list_model_formats(folder, query.show_type);
                     } catch (const std::exception& error) {
                         failure = error.what();
                     }
                 });
                 // The error body reads "500: " followed by the exception's text.
                 if (!entries) throw http::HttpError(500, bj::string("500: " + failure));
                 co_return http::Response::json(http::to_json(FormatList{std::move(*entries)}));
             })
        .query<ShowModelFormatQuery>()
        .answers<FormatList>(200)
        .answers<http::ErrorDetail>(500)
        .describe("The models in a folder with the format each is recognised as");

    group
        .post("/model_conversion",
              [&settings, &workers](http::Request& request) -> asio::awaitable<http::Response> {
                  co_await settle();
                  const ModelConversionDTO& conversion = request.body_as<ModelConversionDTO>();
                  // Every failure of convert_model comes back as a 500 whose message starts with
                  // "Conversion failed: "; the outcome text holds the cause.
                  const ConversionOutcome outcome = co_await convert_model(settings, workers, conversion);
                  if (outcome.succeeded) co_return http::Response::json(bj::object{{"message", outcome.text}});
                  co_return http::Response::json(
                      bj::object{{"detail", ""}, {"message", "Conversion failed: " + outcome.text}}, 500);
              })
        .body<ModelConversionDTO>()
        .answers<MessageAnswer>(200)
        .answers<ConversionFailure>(500)
        .describe("Convert a model folder to GGUF with the llama.cpp checkout's converter; answers when it ended");

    group
        .post("/delete_model",
              [&workers](http::Request& request) -> asio::awaitable<http::Response> {
                  co_await settle();
                  const DeleteModelDTO& model = request.body_as<DeleteModelDTO>();
                  std::string message;
                  std::optional<http::HttpError> refusal;
                  co_await run_blocking(workers, [&] {
                      try {
                          message = delete_model_folder(model.model_path, model.model_name);
                      } catch (const UnfitModelName& error) {
                          refusal.emplace(400, bj::string(error.what()));
                      } catch (const std::exception& error) {
                          refusal.emplace(500, bj::string(error.what()));
                      }
                  });
                  // The error is thrown on the coroutine, after the pool task has ended.
                  if (refusal) throw *refusal;
                  co_return http::Response::json(bj::object{{"message", message}});
              })
        .body<DeleteModelDTO>()
        .answers<MessageAnswer>(200)
        .answers<http::ErrorDetail>(400)
        .answers<http::ErrorDetail>(500)
        .describe("Delete a model folder with everything in it");

    group
        .get("/get_conversion_options", http::sync_handler([](http::Request&) {
                 return http::Response::json(http::to_json(conversion_options()));
             }))
        .answers<ConversionOptions>(200)
        .describe("The choices of the conversion dialog");
}

}  // namespace rigd::conversion
