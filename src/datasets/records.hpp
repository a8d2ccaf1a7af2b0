#pragma once
// The requests of dataset production, saving and preview, declared once: parsing, JSON form and schema come from these.

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "http/records.hpp"

namespace rigd::datasets {

// Body of POST /llm_produce_dataset_start; every member is required.
struct LlmProductDatasetDTO {
    std::string FileFolder;               // a folder; "~/" stands for the home folder (the production does not use it)
    std::vector<std::string> UploadFile;  // absolute paths of the documents to read
    std::string Name;                     // the worker writes <Name>.json in the datasets folder
    std::string Chosen_Model;             // a local model folder or a model-hub identifier
    long long num_QandA = 0;              // records wanted
    bool NoLimit_QandA = false;           // true: no target (10000)
};
BOOST_DESCRIBE_STRUCT(LlmProductDatasetDTO, (), (FileFolder, UploadFile, Name, Chosen_Model, num_QandA, NoLimit_QandA))

// Body of POST /save_dataset; every member is required.
struct ReturnDatasetDTO {
    std::string Name;        // the dataset's name: file <Name>.json and its key in dataset_info.json
    std::string FileFolder;  // the dataset folder; "~/" stands for the home folder
    std::string ReturnJson;  // the records as JSON text; empty: the production's last result
};
BOOST_DESCRIBE_STRUCT(ReturnDatasetDTO, (), (Name, FileFolder, ReturnJson))

// Query of GET /show_dataset.
struct ShowDatasetQuery {
    http::Defaulted<std::string> dataset_loc{std::string("~/LLaMA-Factory/data")};
};
BOOST_DESCRIBE_STRUCT(ShowDatasetQuery, (), (dataset_loc))

// Body of POST /recommend_language_and_model.
struct Recommend_Language_Model_DTO {
    std::vector<std::string> UploadFile;  // the document paths
};
BOOST_DESCRIBE_STRUCT(Recommend_Language_Model_DTO, (), (UploadFile))

}  // namespace rigd::datasets
