#pragma once
// The models the library offers for download, in the order the application lists them: the text models, then
// text-to-image, text-to-video and image-to-text.

#include <string>
#include <string_view>
#include <vector>

namespace rigd::downloads {

struct CatalogueModel {
    std::string type;        // "text-to-text", "text-to-image", "text-to-video" or "image-to-text"
    std::string identifier;  // the model hub's "<owner>/<name>"
    std::string size;        // a decimal number and its unit, "3.03612GB" (a few have a blank before the unit)
};

const std::vector<CatalogueModel>& catalogue();
// The catalogue's model of that identifier; none for any other text.
const CatalogueModel* find_model(std::string_view identifier);

}  // namespace rigd::downloads
