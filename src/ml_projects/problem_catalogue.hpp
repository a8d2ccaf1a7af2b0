#pragma once
// The fixed catalogue of machine-learning problems that projects are made for: four categories, each with the
// packages and algorithms for which examples exist, and the annotation tool each category needs.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace rigd::ml_projects {

// The category list in category order: problem_name, problem_category, description, badge, annotation, icon_url.
boost::json::array problem_categories();

// The packages record of a category ({"packages": [...]}), or nothing for a category without an entry.
std::optional<boost::json::value> problem_details(int category);

// 0 none, 1 labelImg, 2 labelme: what a project of this category stores as its annotation value.
int annotation_kind(int category);

// The annotation tool of a category: its conda environment and the keys of its scripts on the file-list server.
struct AnnotationTool {
    std::string environment;
    std::string run_script_key;
    std::string install_script_key;
};
std::optional<AnnotationTool> annotation_tool(int category);

}  // namespace rigd::ml_projects
