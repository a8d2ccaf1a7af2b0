#pragma once
// What start-up hands to each subsystem: the settings, the event loop, the worker pool for blocking work,
// and the process-wide objects that subsystems create while they initialise. Owned by main(); lives for the
// life of the process.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "chat/module.hpp"
#include "common/settings.hpp"
#include "datasets/module.hpp"
#include "downloads/module.hpp"
#include "dashboard/dashboard_sources.hpp"
#include "dashboard/websocket_manager.hpp"
#include "files/permitted_folders.hpp"
#include "finetune/module.hpp"
#include "inference/module.hpp"
#include "ml_projects/module.hpp"
#include "metrics/module.hpp"
#include "multimodal/module.hpp"
#include "rag/module.hpp"

namespace rigd::service {

struct Services {
    const Settings& settings;
    boost::asio::io_context& loop;
    boost::asio::thread_pool& workers;

    // Folders whose files the file routes may serve; inference backends add their output folders.
    files::PermittedFolders permitted_folders;

    // Created by the WebSocket module when it initialises.
    std::unique_ptr<dashboard::WebSocketManager> websockets;
    // This machine's readings (one power meter for the whole process), made by the WebSocket module; the
    // dashboard flows and the metrics read through them.
    std::shared_ptr<const dashboard::DashboardSources> machine_sources;
    // Created by the multimodal fine-tuning module when it initialises (before the LLM one).
    std::unique_ptr<multimodal::MultimodalModule> multimodal;
    // Created by the fine-tuning module when it initialises.
    std::unique_ptr<finetune::FinetuneModule> finetune;
    // Created by the chat module when it initialises.
    std::unique_ptr<chat::ChatModule> chat;
    // Created by the dataset production module when it initialises.
    std::unique_ptr<datasets::DatasetsModule> datasets;
    // Created by the model library when it initialises.
    std::unique_ptr<downloads::DownloadsModule> downloads;
    // Created by the RAG module when it initialises.
    std::unique_ptr<rag::RagModule> rag;
    // Created by the metrics module when it initialises.
    std::unique_ptr<metrics::MetricsModule> metrics;
    // Created by the inference module when it initialises.
    std::unique_ptr<inference::InferenceModule> inference;
    // Created by the machine-learning projects module when it initialises.
    std::unique_ptr<ml_projects::MlProjectsModule> ml_projects;
};

}  // namespace rigd::service
