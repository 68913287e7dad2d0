// Downloads through the HTTP client: the body's bytes kept as they came, progress
// reported as they arrive, the size cap held.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/run_coro.hpp"
#include "support/test_http_server.hpp"

namespace zelbra::net {
namespace {

using testing::run_coro;

// Because 131 is odd, any 256 consecutive values of i produce all 256 byte values: 0, 131, 6, 137
// and so on. The text starts with 00 83, and a lone 83 is already invalid UTF-8, so a client that
// repaired text would change the payload.
std::string binary_payload() {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 131) & 0xff));  // not UTF-8
  return bytes;
}

TEST(HttpDownload, KeepsBytesAndReportsProgressWithAndWithoutALength) {
  const std::string payload = binary_payload();
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    testing::TestHttpServer server([&](const testing::Request&) {
      return testing::Reply{.body = payload, .chunked = chunked};
    });
    boost::asio::io_context ctx;
    auto client = HttpClient::create(ctx.get_executor()).value();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    HttpRequest request{.url = server.origin() + "/a.tar.gz", .binary_body = true};
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress.emplace_back(received, total);
    };
    auto response = run_coro(ctx, client->send(std::move(request)));
    ASSERT_TRUE(response.ok()) << response.error();
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300000 bytes.
    EXPECT_TRUE(response->body == payload) << "the bytes changed on the way";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, payload.size());
    // Strictly greater: a report without new bytes counts as an error.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    // The total must be the same in all reports, or absent in all of them when the body is chunked
    // and its length is unknown in advance.
    for (const auto& [received, total] : progress) {
      if (chunked) {
        EXPECT_FALSE(total.has_value());
      } else {
        EXPECT_EQ(total, payload.size());
      }
    }
  }
}

TEST(HttpDownload, TextBodiesStayTextAndTheCapHoldsWhileFollowingProgress) {
  testing::TestHttpServer server([](const testing::Request&) {
    // Four bytes, the last of them invalid on its own in UTF-8.
    return testing::Reply{.body = std::string("ok \xff", 4), .chunked = true};
  });
  boost::asio::io_context ctx;
  auto client = HttpClient::create(ctx.get_executor()).value();
  auto text = run_coro(ctx, client->get(server.origin() + "/t"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->body, "ok \xEF\xBF\xBD");  // invalid UTF-8 replaced, as before

  // The chunked body of 4 bytes declares no length, so the cap of 2 can only be noticed while
  // counting received bytes.
  auto capped = HttpClient::create(ctx.get_executor(), HttpClientOptions{.max_body_bytes = 2}).value();
  HttpRequest request{.url = server.origin() + "/t", .binary_body = true};
  // Does nothing, but a callback has to be set for the request to report progress.
  request.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto refused = run_coro(ctx, capped->send(std::move(request)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "response body exceeds 2 bytes");
}

}  // namespace
}  // namespace zelbra::net
