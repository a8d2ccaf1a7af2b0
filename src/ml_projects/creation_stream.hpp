#pragma once
// The answer body of POST /create_project: the creation runs on a thread of its own and each of its events is
// written as "data: <text>\n\n" the moment it happens. A client that goes away does not stop the creation.

#include "http/response.hpp"
#include "ml_projects/module.hpp"
#include "ml_projects/records.hpp"

namespace rigd::ml_projects {

http::BodyProducer creation_stream(MlProjectsModule& module, ProjectInfo info);

}  // namespace rigd::ml_projects
