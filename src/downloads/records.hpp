#pragma once
// The model library's requests, declared once: parsing with field errors, the JSON form and the schema come from
// these.

#include <boost/describe.hpp>
#include <string>

#include "http/records.hpp"

namespace rigd::downloads {

// Body of POST /save_default_path.
struct SaveModelPathDTO {
    std::string new_save_path;
};
BOOST_DESCRIBE_STRUCT(SaveModelPathDTO, (), (new_save_path))

// Body of POST /download. The token is a secret: it reaches git and the hub client only through their credential
// channels, never an argument, a log line or an error text.
struct DownloadModelDTO {
    std::string HF_access_token;
    std::string choose_model;  // a catalogue identifier, "<owner>/<name>"
};
BOOST_DESCRIBE_STRUCT(DownloadModelDTO, (), (HF_access_token, choose_model))

// Body of POST /delete.
struct DeleteModelDTO {
    std::string model_name_str;  // a catalogue identifier or a folder name of the download folder
};
BOOST_DESCRIBE_STRUCT(DeleteModelDTO, (), (model_name_str))

}  // namespace rigd::downloads
