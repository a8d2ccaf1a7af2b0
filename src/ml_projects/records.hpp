#pragma once
// The machine-learning projects' requests, declared once: parsing with field errors, the JSON form and the schema
// come from these.

#include <boost/describe.hpp>
#include <string>

#include "http/records.hpp"

namespace rigd::ml_projects {

// Body of POST /create_project.
struct ProjectInfo {
    std::string project_name;
    int problem_category = 0;  // 1 to 4
    std::string package_name;
    std::string algorithm_name;
};
BOOST_DESCRIBE_STRUCT(ProjectInfo, (), (project_name, problem_category, package_name, algorithm_name))

// Body of the routes that name one project.
struct ProjectNameRequest {
    std::string project_name;
};
BOOST_DESCRIBE_STRUCT(ProjectNameRequest, (), (project_name))

// Query of POST /modify_project.
struct NewNameQuery {
    std::string new_name;
};
BOOST_DESCRIBE_STRUCT(NewNameQuery, (), (new_name))

// Body of the catalogue and annotation routes.
struct ProblemCategoryRequestest {
    int problem_category = 0;
};
BOOST_DESCRIBE_STRUCT(ProblemCategoryRequestest, (), (problem_category))

}  // namespace rigd::ml_projects
