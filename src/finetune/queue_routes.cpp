/*
 * Registers the queue's HTTP routes over the module's RunQueue, and provides `queue_request`,
 * which the multimodal router's queueing route also uses. POST and DELETE change the queue file
 * and run on the worker pool through `blocking_handler`; GET uses `sync_handler`. A failure to
 * write the queue becomes a 500 carrying the error's text, and removing an unknown id becomes a
 * 404.
 */
#include "finetune/queue_routes.hpp"

#include <boost/json.hpp>

#include "finetune/module.hpp"
#include "finetune/records.hpp"
#include "finetune/route_records.hpp"
#include "http/http_error.hpp"
#include "service/services.hpp"

namespace rigd::finetune {

QueuedAnswer queue_request(RunQueue& queue, const std::string& kind, boost::json::object request) {
    try {
        // `position` is the entry's place in line as reported by `add`.
        auto [entry, position] = queue.add(kind, std::move(request));
        return {"Finetune process has been queued", entry.id, position};
    } catch (const std::exception& error) {
        // Every exception from `add` is reported as a write failure with status 500.
        throw http::HttpError(500, boost::json::string("The run queue cannot be written: " + std::string(error.what())));
    }
}

void register_queue_routes(http::RouteGroup& group, service::Services& services) {
    // Handlers capture this reference, so `services.finetune` must be initialised before the
    // routes are registered.
    RunQueue& queue = *services.finetune->queue;

    group.post("/finetune_queue", http::blocking_handler(services.workers, [&queue](http::Request& request) {
        const auto& body = request.body_as<FinetuneConfigDTO>();
        // The request is stored as the DTO's JSON form rather than the raw body, so the stored
        // copy has exactly the DTO's fields.
        return http::Response::json(http::to_json(queue_request(queue, "llm", http::to_json(body).as_object())));
    }))
        .body<FinetuneConfigDTO>()
        .answers<QueuedAnswer>(200)
        .answers<http::ErrorDetail>(500)
        .describe("Queue a fine-tuning run: it starts once no run goes and no booked schedule window is open, after "
                  "the runs queued before it");

    group.get("/finetune_queue", http::sync_handler([&queue](http::Request&) {
        QueueListing listing;
        // Only a summary of each entry is listed, in queue order.
        for (const QueuedRun& entry : queue.entries()) listing.queue.push_back(summarise(entry));
        return http::Response::json(http::to_json(listing));
    }))
        .answers<QueueListing>(200)
        .describe("The queued fine-tuning runs of both kinds, the next to start first");

    group.del("/finetune_queue/{id}", http::blocking_handler(services.workers, [&queue](http::Request& request) {
        const std::string& id = request.path_params.at("id");
        bool removed = false;
        try {
            removed = queue.remove(id);
        } catch (const std::exception& error) {
            throw http::HttpError(500, boost::json::string("The run queue cannot be written: " + std::string(error.what())));
        }
        // False means no entry had that id, such as one already taken off by the dispatcher.
        if (!removed) throw http::HttpError(404, boost::json::string("No queued run " + id + " (it may have started already)"));
        return http::Response::json(boost::json::object{{"message", "Queued run " + id + " has been removed"}});
    }))
        .answers<FinetuneMessage>(200)
        .answers<http::ErrorDetail>(404)
        .answers<http::ErrorDetail>(500)
        .describe("Take a queued fine-tuning run out of the queue");
}

}  // namespace rigd::finetune
