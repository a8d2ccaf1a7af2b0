#pragma once
// The training resource log: one CSV row per dashboard tick while a training runs on this machine, in
// <output folder>/<train_time>.csv, which the application fetches through the file routes. Records end in
// CR LF; a field is quoted only when it holds a comma, a quote or a line break. Appends from any thread are
// serialised, so the header is written exactly once per file.

#include <filesystem>
#include <string>
#include <vector>

namespace rigd::dashboard {

struct ResourceRow {
    std::string timestamp;              // ISO 8601 local time of the tick
    std::vector<double> dram_used_gb;   // per machine
    std::vector<double> vram_used_gb;   // per GPU
    std::vector<double> ssd_used_gb;    // scratch SSD, per machine
    double tokens_per_second = 0;
    double energy_wh = 0;  // the run's energy so far
};

// "Timestamp,DRAM_used_list,VRAM_used_list,SSD_used_list,token_per_second,energy_wh\r\n"
std::string resource_log_header();
// One record; each list is JSON array text with ", " between elements, the energy a number:
// 2025-...,[12.5],"[0.5, 20.0]",[0.0],[0.0],1.25
std::string resource_log_record(const ResourceRow& row);

std::filesystem::path resource_log_path(const std::filesystem::path& output_dir, const std::string& train_time);

// Appends the row, writing the header first when the file does not exist; creates the folder if need be.
// Throws std::runtime_error when the file cannot be written.
void append_resource_row(const std::filesystem::path& file, const ResourceRow& row);

}  // namespace rigd::dashboard
