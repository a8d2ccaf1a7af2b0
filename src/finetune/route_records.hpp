#pragma once
// Queries and answers the routes of both fine-tuning routers share, declared once so the published schema
// names each once.

#include <boost/describe.hpp>
#include <string>

#include "http/records.hpp"

namespace rigd::finetune {

struct LicenseQuery {
    http::Defaulted<std::string> lang{"en"};
};
BOOST_DESCRIBE_STRUCT(LicenseQuery, (), (lang))

struct ResumeParametersQuery {
    std::string checkpoint_path;
};
BOOST_DESCRIBE_STRUCT(ResumeParametersQuery, (), (checkpoint_path))

struct FinetuneMessage {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(FinetuneMessage, (), (message))

// Query of GET /runs: which page of the run history.
struct RunsQuery {
    http::Defaulted<long long> page{1};
    http::Defaulted<long long> per_page{20};
};
BOOST_DESCRIBE_STRUCT(RunsQuery, (), (page, per_page))

struct FinetuneStatus {
    bool is_training_running = false;
};
BOOST_DESCRIBE_STRUCT(FinetuneStatus, (), (is_training_running))

}  // namespace rigd::finetune
