/*
 * Checks console_file, which serves files from a built console folder. The page itself is served
 * with no-cache and the hashed files under assets with a long immutable cache. A missing file or a
 * path that leaves the folder gets a 404, and so does a folder without index.html, whose 404
 * carries a hint on how to build the console.
 */
#include "console/console_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace rigd::console {
namespace {

using test_support::TempDir;

// Pulls the detail text out of a JSON error body so its wording can be compared.
std::string detail(const http::Response& response) {
    return test_support::parse_json(response.body).at("detail").as_string().c_str();
}

TEST(ConsoleFiles, ThePageIsCheckedAgainTheHashedBundlesAreKept) {
    TempDir dir;
    dir.write("dist/index.html", "<div id=\"app\"></div>");
    dir.write("dist/assets/index-3f2a.js", "start()");
    dir.write("source.ts", "secret()");
    struct Case {
        std::string relative;
        int status;
        std::string cache;  // "" when the answer has no cache-control
    };
    // An empty relative path serves index.html; ../source.ts exists on disk but lies outside dist,
    // so it gets the same 404 as a missing file, with no cache header.
    const Case cases[] = {
        {"", 200, "no-cache"},
        {"index.html", 200, "no-cache"},
        {"assets/index-3f2a.js", 200, "public, max-age=31536000, immutable"},
        {"assets/missing.js", 404, ""},
        {"../source.ts", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.relative + "'");
        const http::Response response = console_file(dir.path() / "dist", c.relative);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(std::string(response.header("cache-control").value_or("")), c.cache);
    }
}

TEST(ConsoleFiles, AConsoleNeverBuiltSaysHowToBuildIt) {
    TempDir dir;
    dir.write("dist/assets/index-3f2a.js", "start()");  // a build that did not finish
    // Without index.html even the empty path fails, although an assets file exists.
    const http::Response response = console_file(dir.path() / "dist", "");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(detail(response), "The web console is not built: run scripts/setup");
}

}  // namespace
}  // namespace rigd::console
