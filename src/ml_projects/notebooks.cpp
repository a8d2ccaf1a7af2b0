/*
 * Walks a folder tree and rewrites each .ipynb file so its metadata.kernelspec names the given
 * kernel, writing each file back atomically. A file that does not parse as a JSON object throws
 * and stops the walk. Files rewritten before it stay rewritten.
 */
#include "ml_projects/notebooks.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/text_file.hpp"
#include "json/json_text.hpp"

namespace rigd::ml_projects {
namespace bj = boost::json;
namespace fs = std::filesystem;

void bind_notebooks(const fs::path& folder, const std::string& kernel_name) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".ipynb" || !entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        boost::system::error_code ec;
        bj::value notebook = bj::parse(text.str(), ec);
        if (ec || !notebook.is_object()) throw std::runtime_error("Not a notebook: " + entry.path().string());
        // operator[] inserts a null metadata when it is absent, and the next line turns that into
        // an object. An existing kernelspec is replaced whole; for example, kernel "proj" gives
        // display_name "Python (proj)".
        bj::value& metadata = notebook.as_object()["metadata"];
        if (!metadata.is_object()) metadata = bj::object{};
        metadata.as_object()["kernelspec"] =
            bj::object{{"display_name", "Python (" + kernel_name + ")"}, {"language", "python"}, {"name", kernel_name}};
        // Jupyter's own layout: one-space indent, UTF-8 text kept as it is.
        replace_file_atomically(entry.path(), json::dump(notebook, json::TextForm::indented(1, false)) + "\n");
    }
}

}  // namespace rigd::ml_projects
