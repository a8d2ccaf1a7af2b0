#pragma once
// The requests of dataset saving and preview, declared once: parsing, JSON form and schema come from these.

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "http/records.hpp"

namespace rigd::datasets {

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
