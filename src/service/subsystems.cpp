/*
 * Keeps one static table with a row for each subsystem: its router key, its tag, an optional
 * start-up function and its route-mounting function. Callers walk the rows in order for both
 * start-up and mounting. Moving a row therefore changes when its start-up work runs and which
 * group answers a route that is declared twice.
 */
#include "service/subsystems.hpp"

#include "chat/register.hpp"
#include "console/register.hpp"
#include "conversion/register.hpp"
#include "dashboard/register.hpp"
#include "datasets/register.hpp"
#include "downloads/register.hpp"
#include "finetune/register.hpp"
#include "inference/register.hpp"
#include "ml_projects/register.hpp"
#include "metrics/register.hpp"
#include "multimodal/register.hpp"
#include "multinode/register.hpp"
#include "openai/register.hpp"
#include "rag/register.hpp"
#include "storage/register.hpp"

namespace rigd::service {

const std::vector<Subsystem>& subsystems() {
    // A function-local static is built once on the first call, with thread-safe initialisation
    // since C++11, and returned by reference, so every caller sees the same fifteen rows; the rows
    // SSDs_setting_router, Model_conversion_router, openai_router and console_router have a null
    // initialise and only register routes.
    static const std::vector<Subsystem> table = {
        {"LMM_finetune_router", "LMM Finetune Router", multimodal::initialise_multimodal,
         multimodal::register_multimodal},
        {"finetune_router", "Finetune Router", finetune::initialise_finetune, finetune::register_finetune},
        {"websocket_router", "WebSocket Router", dashboard::initialise_websocket, dashboard::register_websocket},
        {"llm_produce_dataset_router", "LLM Produce Dataset Router", datasets::initialise_datasets,
         datasets::register_datasets},
        {"rag_router", "RAG_router", rag::initialise_rag, rag::register_rag},
        {"chat_router", "Chat_router", chat::initialise_chat, chat::register_chat},
        {"multinode_router", "Multinode_router", multinode::initialise_multinode, multinode::register_multinode},
        {"download_model_router", "Download_model_router", downloads::initialise_downloads,
         downloads::register_downloads},
        {"SSDs_setting_router", "SSDs_setting_router", nullptr, storage::register_storage},
        {"Model_conversion_router", "Model_conversion_router", nullptr, conversion::register_conversion},
        {"ML_router", "ML_router", ml_projects::initialise_ml_projects, ml_projects::register_ml_projects},
        {"inference_router", "Inference_router", inference::initialise_inference, inference::register_inference},
        {"openai_router", "OpenAI-compatible", nullptr, openai::register_openai},
        {"metrics_router", "Metrics", metrics::initialise_metrics, metrics::register_metrics},
        {"console_router", "Web console", nullptr, console::register_console},
    };
    return table;
}

}  // namespace rigd::service
