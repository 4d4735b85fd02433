/*
 * Tests WebRoutes, which answers GET targets from a table of embedded files plus a generated
 * /config.json. Each test builds a WebRoutes from a file table and a list of STUN URLs, calls get
 * with a request target, and checks the status, content type and body of the HttpReply. The cases
 * show that a query string and fragment are dropped before lookup, that "/" serves index.html,
 * that the type follows the extension, and that a target not naming an embedded file exactly gets
 * 404.
 */
#include "server/web_routes.h"

#include <gtest/gtest.h>

#include <array>

namespace vorrelin::server {
namespace {

// Three files with distinct bodies, so each reply's body shows which file was served.
constexpr std::array<EmbeddedFile, 3> kFiles{{
    {"index.html", "<!doctype html>"},
    {"main.js", "export {};"},
    {"style.css", "body{}"},
}};

TEST(WebRoutes, ServesEmbeddedFilesWithTheirTypes) {
    WebRoutes routes(kFiles, {});
    struct Case {
        std::string target;
        std::string type;
        std::string body;
    };
    // "/style.css?v=2#x" shows that both the query and the fragment are removed before the name is
    // looked up.
    for (const Case& c : std::vector<Case>{
             {"/", "text/html; charset=utf-8", "<!doctype html>"},
             {"/index.html", "text/html; charset=utf-8", "<!doctype html>"},
             {"/?id=123", "text/html; charset=utf-8", "<!doctype html>"},
             {"/main.js", "text/javascript; charset=utf-8", "export {};"},
             {"/style.css?v=2#x", "text/css; charset=utf-8", "body{}"},
         }) {
        SCOPED_TRACE(c.target);
        HttpReply reply = routes.get(c.target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.contentType, c.type);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(WebRoutes, NothingButTheEmbeddedNamesIsReachable) {
    WebRoutes routes(kFiles, {});
    // Each target is a near miss of an embedded name: traversal, encoded slash, doubled or dot
    // segment, no leading slash, other case, trailing slash or encoded NUL. "/ws", the path the
    // WebSocket clients dial, is not served here either.
    for (std::string target :
         {"/../server.cpp", "/..%2fmain.js", "//main.js", "/./main.js", "main.js", "/MAIN.JS",
          "/main.js/", "/etc/passwd", "", "/index.html%00", "/ws"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(routes.get(target).status, 404u);
    }
}

TEST(WebRoutes, ConfigCarriesTheStunURLs) {
    WebRoutes none(kFiles, {});
    // With no STUN URLs the iceServers array is still present, just empty.
    EXPECT_EQ(none.get("/config.json").body, R"({"iceServers":[]})");
    // Each URL becomes its own object with a one-element urls array, in the order given.
    WebRoutes two(kFiles, {"stun:a.example:3478", "stun:b.example"});
    HttpReply reply = two.get("/config.json");
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body,
              R"({"iceServers":[{"urls":["stun:a.example:3478"]},{"urls":["stun:b.example"]}]})");
}

TEST(WebRoutes, TheBuiltInPageIsEmbedded) {
    // embeddedWebFiles() is the built-in table rather than kFiles, so this checks the page
    // actually compiled in.
    WebRoutes routes(embeddedWebFiles(), {});
    HttpReply index = routes.get("/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
    EXPECT_EQ(routes.get("/main.js").status, 200u);
}

}  // namespace
}  // namespace vorrelin::server
