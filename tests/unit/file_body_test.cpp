// File bodies: ranges read from disk piece by piece, and static files kept inside their root.

#include "http/file_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace rigd::http {
namespace {

namespace asio = boost::asio;
using test_support::TempDir;

// Stands in for the connection: it keeps each accepted piece in body and counts every call in
// writes. With accept set to n (n >= 0), calls after the n-th are refused and client_gone turns
// true. The default -1 accepts everything.
class CollectingWriter final : public BodyWriter {
public:
    explicit CollectingWriter(int accept = -1) : accept_(accept) {}
    asio::awaitable<bool> write(std::string_view piece) override {
        ++writes;
        // writes is counted before the check, so a refused call still shows in the count.
        if (accept_ >= 0 && writes > accept_) co_return false;
        body.append(piece);
        co_return true;
    }
    bool client_gone() const override { return accept_ >= 0 && writes > accept_; }

    std::string body;
    int writes = 0;

private:
    int accept_;
};

// Runs a producer against a writer that keeps what it is given.
std::string produce(Response& response, CollectingWriter& writer) {
    test_support::run_to_completion(response.producer(writer));
    return writer.body;
}

TEST(FileResponses, ServesTheRequestedRange) {
    TempDir dir;
    std::string content;
    // Decimal numbers with separators until the text reaches 700 KiB, so reading it spans pieces
    // and each offset holds text that differs from its neighbours, letting a shifted range show.
    for (int i = 0; content.size() < 700 * 1024; ++i) content += std::to_string(i) + ";";
    const auto file = dir.write("data.bin", content);

    // A missing file yields an empty result rather than a response.
    EXPECT_FALSE(file_response(dir.path() / "missing.bin", 0, 10, "application/octet-stream"));

    auto whole = file_response(file, 0, content.size(), "application/octet-stream");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->content_length, content.size());
    EXPECT_EQ(whole->header("content-type"), "application/octet-stream");
    CollectingWriter all;
    EXPECT_TRUE(produce(*whole, all) == content);

    // An unaligned start and length: the body must be exactly bytes 300000 through 312344 of the
    // file.
    auto part = file_response(file, 300000, 12345, "text/plain");
    ASSERT_TRUE(part);
    CollectingWriter some;
    EXPECT_EQ(produce(*part, some), content.substr(300000, 12345));

    // A writer whose client has gone stops the reading.
    auto stopped = file_response(file, 0, content.size(), "application/octet-stream");
    // Accepting one write means the first piece is kept and the second is refused. A count of
    // exactly 2 shows the producer stopped after the refusal instead of reading to the end.
    CollectingWriter refusing(1);
    produce(*stopped, refusing);
    EXPECT_EQ(refusing.writes, 2);
}

TEST(FileResponses, StaticFilesStayInsideTheirRoot) {
    TempDir dir;
    const auto root = dir.path() / "www";
    dir.write("www/index.html", "<h1>home</h1>");
    dir.write("www/app.js", "run()");
    dir.write("www/style.css", "p{}");
    dir.write("www/data.bin", "01");
    dir.write("www/sub/index.html", "<h1>sub</h1>");
    dir.write("secret.txt", "secret");
    dir.write("www2/file.txt", "sibling");
    // link.txt points outside the root and must be refused, while inner points to a folder inside
    // it and must be served.
    std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
    std::filesystem::create_symlink(root / "sub", root / "inner");

    struct Case {
        std::string relative;
        std::optional<std::string> body;  // nullopt: not found
        std::string type;
    };
    // An empty path, "/" and a folder name serve that folder's index.html, and ".." steps are
    // accepted while they stay inside. Leaving the root, reaching the sibling www2 whose name
    // starts with the root's name, or following an outward link all read as not found.
    const std::vector<Case> cases = {
        {"", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"app.js", "run()", "text/javascript; charset=utf-8"},
        {"sub", "<h1>sub</h1>", "text/html; charset=utf-8"},
        {"sub/../style.css", "p{}", "text/css; charset=utf-8"},
        {"inner/index.html", "<h1>sub</h1>", "text/html; charset=utf-8"},
        {"data.bin", "01", "application/octet-stream"},
        {"../secret.txt", std::nullopt, ""},
        {"sub/../../secret.txt", std::nullopt, ""},
        {"../www2/file.txt", std::nullopt, ""},
        {"link.txt", std::nullopt, ""},
        {"missing.js", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.relative + "'");
        auto response = static_file_response(root, c.relative);
        // Presence must match before any body is read. On a mismatch ASSERT ends the whole test,
        // not just this case.
        ASSERT_EQ(response.has_value(), c.body.has_value());
        if (!response) continue;
        EXPECT_EQ(response->header("content-type"), c.type);
        CollectingWriter writer;
        EXPECT_EQ(produce(*response, writer), *c.body);
    }
}

}  // namespace
}  // namespace rigd::http
